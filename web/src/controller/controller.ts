// The main window's cloud logic: holds the signed-in session, runs the account's cloud work one
// operation at a time, checks the session while the window lives, and owns the canvas list, the
// sync status of the active canvas and the flows that put canvases into the cloud, open them live,
// delete them and restore them from history. Every workspace change goes through one transition of
// the workspace store, so the window never shows a half-switched state.
import { currentShell } from '../bridge/flag';
import { failureText, pageBridge, type NativeBridge } from '../bridge/nativeBridge';
import { GUARD_ERRORS, scopeKeyOf } from '../bridge/generationGuard';
import { CloudClient, type AccountProfile, type AccountQuota, type CanvasListEntry, type ClientSession, type Collaboration, type OutboxCanvas } from '../cloud/client';
import { pageSignals, systemClock, type Clock, type PageSignals } from '../cloud/clock';
import { recordDiagnostic, recordOperationFailure } from '../cloud/diagnostics';
import type { SyncState } from '../cloud/engine';
import { SyncTransportError } from '../cloud/errors';
import { AccountSessionScope } from '../cloud/session';
import { currentLanguage } from '../i18n';
import { sourceText, translate } from '../i18n/translate';
import { combinedSignal, type OperationContext } from '../live/cloudPort';
import { readLiveSummary, resetLiveJournal } from '../live/journal';
import { diffCanvas } from '../live/operations';
import { bindingText, markLiveBinding, parseBinding, readLiveBindings, type LiveBindingBridge } from '../live/protocol';
import { recoveryCopy, recoveryCopyName } from '../live/recovery';
import { LiveRegistry, mergeLiveCanvas, type LiveCanvasRow } from '../live/registry';
import type { LiveOpening } from '../live/types';
import { createCanvas, cutToCodePoints, isUntouchedCanvas, normalizeWorkspace, parseWorkspace, type Canvas, type Workspace } from '../model/document';
import { emergencyKey, type LoadedWorkspace, type MadeCanvas, type WorkspaceStore } from '../workspace/store';
import { CancellationError, codedFailure, failureNotice, credentialNotice } from './messages';
import { buildLegacyRows, buildRows, currentCanvasStatus, isDefaultEmptyCanvas, type CanvasSummary } from './rows';
import {
  copyLocalCanvas,
  describeCanvas,
  inactiveCatalogue,
  readDeviceCopy,
  readLiveSource,
  selectWorkspace,
  writeLiveSource,
  type SelectReply,
} from './switching';
import type {
  Activity,
  CanvasMaker,
  CanvasOrigin,
  CloudController,
  CloudControllerOptions,
  CloudControllerState,
  ControllerNotice,
  WelcomeView,
} from './types';

export const FIRST_CHECK_MS = 5_000;
export const CHECK_INTERVAL_MS = 21_600_000;
export const SIGNAL_CHECK_GAP_MS = 30_000;
export const DOWNLOAD_RETRY_MS = 60_000;
/** The longest delay one platform timer takes. */
export const LONGEST_TIMER_MS = 2 ** 31 - 1;
const HISTORY_NAME_CHARACTERS = 100;

const LOCAL_WORK_RUNNING = 'Local media work is still running.';

type WelcomeState = 'idle' | 'preparing' | 'failed' | 'skipped';

interface Owned<T> {
  owner: string;
  value: T;
}

interface Slot {
  id: number;
  controller: AbortController;
  kind: Activity;
}

const noop = () => undefined;

/** How many times an account read cut short by workspace switches is tried in all. */
const SWITCH_RETRIES = 3;
/** The failures of a call whose native generation moved on while it ran (a workspace switch). */
const SWITCH_FAILURES = new Set<string>(['cloud_stale_session', GUARD_ERRORS.changed, GUARD_ERRORS.changing, GUARD_ERRORS.stale]);

function cutBySwitch(error: unknown): boolean {
  return SWITCH_FAILURES.has(failureText(error));
}

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function generationOf(entry: { generation?: unknown } | undefined): number {
  const value = entry?.generation;
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : 0;
}

/** A canvas that already counts against the live canvas limit. */
function occupiesSlot(entry: CanvasListEntry | undefined): boolean {
  return entry !== undefined && (entry.slotOccupied === true || entry.live === true);
}

/** The quota rule: a live slot is free. */
export function liveSlotFree(quota: Pick<AccountQuota, 'liveCanvasLimit' | 'liveCanvasCount'> | null | undefined): boolean {
  const limit = quota?.liveCanvasLimit;
  return limit === null || limit === undefined || (quota?.liveCanvasCount ?? 0) < limit;
}

function limitError(): Error & { code: string } {
  return codedFailure(translate('云画布数量已达上限。可以删除不再需要的云画布后再试。'), 'live_canvas_limit');
}

/** `schemaVersion` 3 at least; the content may need more. */
function atLeastThree(workspace: Workspace): Workspace {
  const normalized = normalizeWorkspace(workspace);
  return normalized.schemaVersion >= 3 ? normalized : { ...normalized, schemaVersion: 3 };
}

function summaryOf(canvas: Canvas, pristineWelcome: boolean, binding?: string): CanvasSummary {
  const summary: CanvasSummary = { id: canvas.id, name: canvas.name, updatedAt: canvas.updatedAt, itemCount: canvas.items.length, pristineWelcome };
  if (binding !== undefined) summary.binding = binding;
  return summary;
}

export class CloudControllerCore {
  readonly bridge: NativeBridge;
  readonly client: CloudClient;
  readonly scope = new AccountSessionScope();
  readonly registry: LiveRegistry;
  private readonly enabled: boolean;
  private readonly storage: Storage | undefined;
  private readonly page: PageSignals;
  private readonly clock: Clock;
  private readonly newId: () => string;

  // State
  private session: ClientSession | null = null;
  private extended: { accountId: string; expiresAt: number } | null = null;
  private activity: Activity | null = null;
  private notice: ControllerNotice | null = null;
  /** The sign-in address shown while the browser sign-in waits without a browser. */
  private signInAddress: string | null = null;
  private online: boolean;
  private quota: Owned<AccountQuota> | null = null;
  private profile: Owned<AccountProfile> | null = null;
  private canvases: CanvasListEntry[] = [];
  private listOwner: string | null = null;
  private collaborations: Owned<Collaboration[]> | null = null;
  private catalogue: { owner: string; local?: CanvasSummary[]; account?: CanvasSummary[] } | null = null;
  private history: { id: string; scope: string; points: { seq: number; createdAt: number }[] } | null = null;
  private activeRecord: { scope: string; canvasId: string; record: OutboxCanvas | undefined } | null = null;
  private syncState: SyncState | null = null;
  private syncPaused = false;
  private readonly conflicts = new Set<string>();
  private readonly downloadAttempts = new Map<string, number>();
  private slot: Slot | null = null;
  private operationCounter = 0;

  // Life and effects
  private gone = true;
  private version = 0;
  private cachedView: { version: number; view: CloudController } | null = null;
  private readonly listeners = new Set<() => void>();
  private removals: (() => void)[] = [];
  private background = new AbortController();
  private watchHandle: { abort: AbortController; stop: () => void } | null = null;
  private checkTimers: unknown[] = [];
  private expiryTimer: unknown = undefined;
  private lastSignalCheck = -Infinity;
  private sessionChecking = false;
  private retryCheckOnline = false;
  private onlineDuringCheck = false;
  private startupRunning = false;
  private refreshingData = false;
  private recordKey = '';
  private lastSaveStatus: string = 'saved';
  private catalogueKey = '';
  private readonly followed = new Set<string>();
  private welcomeState: WelcomeState = 'idle';
  private readonly welcomeAttempts = new Set<string>();
  private effectsQueued = false;
  private signingOut = false;

  constructor(
    readonly store: WorkspaceStore,
    private options: CloudControllerOptions = {},
  ) {
    this.bridge = options.bridge ?? pageBridge();
    this.page = options.page ?? pageSignals;
    this.clock = options.clock ?? systemClock;
    this.storage = options.storage ?? pageStorage();
    this.newId = options.randomUUID ?? (() => crypto.randomUUID());
    this.client = options.client ?? new CloudClient({ bridge: this.bridge, page: this.page, clock: this.clock });
    this.enabled = options.enabled ?? currentShell() !== undefined;
    // An enabled controller is checking the session from its first render: a view must not take
    // the moments before the check starts for a finished check without a session.
    this.activity = this.enabled ? 'checking' : null;
    this.online = this.page.online();
    this.registry = new LiveRegistry({
      store,
      client: this.client,
      lease: (lifetime) => this.lease(lifetime),
      readBindings: (context) => readLiveBindings(context, this.bindingBridge),
      rows: () => this.liveRows(),
      rowsKnown: () => this.session !== null && this.listOwner === this.session.accountId,
      createSession: options.live?.createSession,
      sessionDefaults: options.live?.sessionDefaults,
      environment: options.live?.environment,
    });
    this.registry.modeChange = () => this.refreshInBackground();
  }

  /** Takes the latest of the options a view may change while it lives (hint, welcome, export, language). */
  updateOptions(next: CloudControllerOptions): void {
    const { deviceHint, buildWelcomeCanvas, isPristineWelcome, exportPackage, language } = next;
    const current = this.options;
    if (
      current.deviceHint === deviceHint &&
      current.buildWelcomeCanvas === buildWelcomeCanvas &&
      current.isPristineWelcome === isPristineWelcome &&
      current.exportPackage === exportPackage &&
      current.language === language
    ) {
      return;
    }
    this.options = { ...current, deviceHint, buildWelcomeCanvas, isPristineWelcome, exportPackage, language };
  }

  private get bindingBridge(): LiveBindingBridge {
    return {
      assertAccountWorkspace: (context) => this.client.assertAccountWorkspace(context),
      callCloud: (command, args, accountId) => this.bridge.callCloud(command, args, accountId),
    };
  }

  // -------------------------------------------------------------------------------------------
  // Observation

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
    this.queueEffects();
  }

  private setNotice(notice: ControllerNotice | null): void {
    this.notice = notice;
    this.changed();
  }

  private info(message: string): void {
    this.setNotice({ message, error: false });
  }

  private fail(message: string): void {
    this.setNotice({ message, error: true });
  }

  // -------------------------------------------------------------------------------------------
  // Life on the page

  /** Starts the controller on the page; returns its end (the view closing). */
  attach(): () => void {
    if (!this.gone) return () => this.detach();
    this.gone = false;
    this.background = new AbortController();
    this.registry.attach();
    this.removals = [
      this.store.subscribe(() => this.changed()),
      this.registry.subscribe(() => this.changed()),
      this.page.on('online', this.onOnline),
      this.page.on('offline', this.onOffline),
      this.page.on('focus', this.onFocus),
      this.page.on('visibilitychange', this.onFocus),
      this.client.onSessionEnded(this.onSessionEndedSignal),
    ];
    void this.startupCheck();
    return () => this.detach();
  }

  private detach(): void {
    if (this.gone) return;
    this.gone = true;
    this.operationCounter += 1;
    this.startupRunning = false;
    const slot = this.slot;
    this.slot = null;
    this.activity = null;
    slot?.controller.abort();
    this.background.abort();
    this.stopWatch();
    this.clearSessionTimers();
    for (const remove of this.removals.splice(0)) remove();
    this.registry.dispose();
    this.scope.switchAccount(null);
  }

  private onOnline = (): void => {
    this.online = true;
    if (this.startupRunning) this.onlineDuringCheck = true;
    this.changed();
    if (this.retryCheckOnline) {
      this.retryCheckOnline = false;
      void this.startupCheck();
    }
  };

  private onOffline = (): void => {
    this.online = false;
    this.changed();
  };

  private onFocus = (): void => {
    if (!this.page.hidden()) this.refreshInBackground();
  };

  // -------------------------------------------------------------------------------------------
  // Sessions and contexts

  private effectiveExpiry(session: ClientSession): number {
    const extended = this.extended;
    return extended !== null && extended.accountId === session.accountId && extended.expiresAt > session.expiresAt ? extended.expiresAt : session.expiresAt;
  }

  private signedIn(): ClientSession {
    const session = this.session;
    if (session === null || this.effectiveExpiry(session) * 1000 <= this.clock.now()) {
      throw codedFailure('Sign in again', 'needs_login');
    }
    return session;
  }

  /** The context of one account call, tied to the abort controller, the scope's lease and the session. */
  context(abort: AbortController): OperationContext {
    const session = this.signedIn();
    const lease = this.scope.capture();
    if (lease.signal.aborted) abort.abort();
    else {
      const onAbort = () => abort.abort();
      lease.signal.addEventListener('abort', onAbort, { once: true });
      abort.signal.addEventListener('abort', () => lease.signal.removeEventListener('abort', onAbort), { once: true });
    }
    return {
      session: lease,
      signal: abort.signal,
      assertCurrent: () => {
        if (this.gone) throw new CancellationError('view closed');
        if (abort.signal.aborted) throw new CancellationError('operation stopped');
        if (this.session !== session) throw new CancellationError('account session changed');
        this.scope.assertCurrent(lease);
      },
    };
  }

  /** The registry's lease for a session's lifetime; null when nobody is signed in. */
  private lease(lifetime: AbortSignal): OperationContext | null {
    if (this.session === null || this.gone) return null;
    try {
      const lease = this.scope.capture();
      const { signal } = combinedSignal([lifetime, lease.signal]);
      return this.scope.context(signal);
    } catch {
      return null;
    }
  }

  private adopt(session: ClientSession | null): void {
    this.stopWatch();
    this.registry.stop();
    this.scope.switchAccount(session?.accountId ?? null);
    this.session = session;
    this.extended = null;
    this.quota = null;
    this.canvases = [];
    this.listOwner = null;
    this.catalogue = null;
    this.catalogueKey = '';
    this.activeRecord = null;
    this.recordKey = '';
    this.syncState = null;
    this.history = null;
    this.conflicts.clear();
    this.downloadAttempts.clear();
    this.armSessionTimers();
    this.changed();
  }

  private async startupCheck(): Promise<void> {
    if (!this.enabled || this.gone) return;
    const token = this.operationCounter;
    const current = () => !this.gone && this.operationCounter === token;
    this.startupRunning = true;
    this.onlineDuringCheck = false;
    this.activity = 'checking';
    this.changed();
    try {
      const local = await this.client.localSession();
      const stored = local.state === 'stored';
      const session = await this.client.me();
      if (!current()) return;
      this.startupRunning = false;
      this.activity = null;
      this.adopt(session);
      if (session === null) {
        if (this.client.signInUnreadable()) this.fail(sourceText('无法读取这台电脑上保存的登录信息，请重新登录。'));
        else if (this.endedMessage() !== undefined) this.fail(this.endedMessage() as string);
        else if (stored) this.fail(sourceText('登录已过期。请重新登录以打开云画布。'));
        else this.setNotice(null);
      } else {
        this.syncPaused = false;
        this.setNotice(null);
        void this.backgroundAccountData();
      }
    } catch (error) {
      if (!current()) return;
      this.startupRunning = false;
      this.activity = null;
      const networkLike = (error instanceof SyncTransportError && error.reason === 'retryable') || failureText(error).includes('cloud_network_unavailable');
      const credential = credentialNotice(error, this.options.deviceHint);
      if (credential) this.setNotice({ message: credential.message, error: true, detail: credential.detail });
      else if (networkLike) this.fail(sourceText('暂时无法检查登录状态。恢复联网后会自动重试。'));
      else this.fail(sourceText('暂时无法检查登录状态，你可以重新尝试登录。'));
      if (networkLike) {
        if (this.onlineDuringCheck && this.page.online()) void this.startupCheck();
        else this.retryCheckOnline = true;
      }
    }
  }

  private endedMessage(): string | undefined {
    const reason = this.client.signedOutReason();
    if (reason === 'device_limit') return translate('已在其他设备登录，这台已退出，未同步的修改已保留。');
    if (reason === 'remote') return translate('这台设备已被你在其他设备上退出登录，未同步的修改已保留。');
    return undefined;
  }

  private clearSessionTimers(): void {
    for (const timer of this.checkTimers.splice(0)) {
      this.clock.clearTimeout(timer);
      this.clock.clearInterval(timer);
    }
    if (this.expiryTimer !== undefined) this.clock.clearTimeout(this.expiryTimer);
    this.expiryTimer = undefined;
  }

  private armSessionTimers(): void {
    this.clearSessionTimers();
    const session = this.session;
    if (session === null || this.gone) return;
    this.checkTimers.push(
      this.clock.setTimeout(() => {
        void this.checkSession(session);
        this.checkTimers.push(this.clock.setInterval(() => void this.checkSession(session), CHECK_INTERVAL_MS));
      }, FIRST_CHECK_MS),
    );
    this.armExpiry();
  }

  private armExpiry(): void {
    if (this.expiryTimer !== undefined) this.clock.clearTimeout(this.expiryTimer);
    this.expiryTimer = undefined;
    const session = this.session;
    if (session === null || this.gone) return;
    const wait = this.effectiveExpiry(session) * 1000 - this.clock.now();
    if (wait <= 0) {
      void this.forcedSignOut(session, translate('登录已过期。请重新登录以打开云画布。'));
      return;
    }
    this.expiryTimer = this.clock.setTimeout(() => {
      this.expiryTimer = undefined;
      this.armExpiry();
    }, Math.min(wait, LONGEST_TIMER_MS));
  }

  private onSessionEndedSignal = (): void => {
    const session = this.session;
    if (session === null) return;
    const now = this.clock.now();
    if (now - this.lastSignalCheck < SIGNAL_CHECK_GAP_MS) return;
    this.lastSignalCheck = now;
    void this.checkSession(session);
  };

  private async checkSession(session: ClientSession): Promise<void> {
    if (this.sessionChecking || !this.online || this.session !== session || this.gone) return;
    this.sessionChecking = true;
    try {
      const found = await this.client.me();
      if (this.session !== session || this.gone) return;
      if (found === null) {
        await this.forcedSignOut(session, this.endedMessage() ?? translate('登录已过期。请重新登录以打开云画布。'));
      } else if (found.accountId === session.accountId && found.expiresAt > this.effectiveExpiry(session)) {
        this.extended = { accountId: session.accountId, expiresAt: found.expiresAt };
        this.armExpiry();
        this.changed();
      }
    } catch {
      // the next check asks again
    } finally {
      this.sessionChecking = false;
    }
  }

  /** Ends a session the native side has already ended: cancel, back to the local workspace, notice. */
  private async forcedSignOut(session: ClientSession, message: string): Promise<void> {
    if (this.session !== session || this.gone || this.signingOut) return;
    this.stopRunning();
    this.signingOut = true;
    try {
      await this.runOperation('signing_out', async () => {
        try {
          if (this.bridge.guard.workspaceMode === 'cloud') await this.transition(() => selectWorkspace(this.bridge, null, 'local'));
        } finally {
          if (this.session === session) {
            this.syncPaused = true;
            this.adopt(null);
            this.fail(message);
          }
        }
      });
    } finally {
      this.signingOut = false;
    }
  }

  // -------------------------------------------------------------------------------------------
  // The operation runner

  /** `quiet`: a background run that leaves the notice shown (the remote check). */
  private async runOperation<T>(kind: Activity, work: (abort: AbortController) => Promise<T>, rethrow = false, quiet = false): Promise<T | undefined> {
    const running = this.slot;
    if (running !== null || !this.enabled) {
      if (!rethrow) return undefined;
      // Diagnostic notes are plain words: the kind's underscore becomes a space.
      const note = running !== null ? `Busy with ${running.kind.replace('_', ' ')}` : 'Cloud unavailable';
      recordDiagnostic({ outcome: 'error', op: kind, note });
      if (running !== null) this.fail(sourceText('另一项云端操作还在进行，请稍候再试。'));
      throw new CancellationError(running !== null ? `busy with ${running.kind}` : 'cloud unavailable');
    }
    this.operationCounter += 1;
    const id = this.operationCounter;
    const controller = new AbortController();
    this.slot = { id, controller, kind };
    this.activity = kind;
    if (!quiet) this.notice = null;
    this.changed();
    try {
      return await work(controller);
    } catch (error) {
      if (!this.gone && this.slot?.id === id && !controller.signal.aborted) {
        if (kind !== 'signing_in') recordOperationFailure(kind, error);
        this.setNotice(failureNotice(error, this.options.deviceHint));
      }
      if (rethrow) throw error;
      return undefined;
    } finally {
      if (this.slot?.id === id) {
        this.slot = null;
        this.activity = null;
        this.changed();
      }
      controller.abort();
    }
  }

  /** Stops the running operation without a notice; its failure is dropped. */
  private stopRunning(): Slot | null {
    const slot = this.slot;
    this.slot = null;
    this.operationCounter += 1;
    slot?.controller.abort();
    this.activity = null;
    return slot;
  }

  // -------------------------------------------------------------------------------------------
  // Workspace transitions

  private accountScope(): string | null {
    return this.session === null ? null : scopeKeyOf('cloud', this.session.accountId);
  }

  /** The workspace shown is this account's. */
  private accountActive(): boolean {
    const scope = this.accountScope();
    return scope !== null && this.store.getState().scopeKey === scope && this.bridge.guard.currentScopeKey() === scope;
  }

  private localActive(): boolean {
    return this.store.getState().scopeKey === 'local';
  }

  private thisUsers(): boolean {
    return this.localActive() || this.accountActive();
  }

  /** Changes the workspace under the store: the summaries of the one left are cached, live sessions stop. */
  private async transition<R extends LoadedWorkspace>(
    step: () => Promise<R>,
    preferred?: string | null,
    extra?: (document: Workspace) => MadeCanvas | Promise<MadeCanvas>,
  ): Promise<R> {
    if (!this.store.canClose()) throw new Error(LOCAL_WORK_RUNNING);
    this.stopWatch();
    return this.store.transitionScope(
      async () => {
        this.rememberSummaries();
        this.registry.stop();
        const reply = await step();
        await this.loadBindings();
        return reply;
      },
      preferred,
      extra,
    );
  }

  private async loadBindings(): Promise<void> {
    const scope = this.bridge.guard.currentScopeKey();
    if (this.bridge.guard.workspaceMode !== 'cloud' || this.session === null) {
      await this.registry.load(scope, null);
      return;
    }
    const abort = new AbortController();
    try {
      await this.registry.load(scope, this.context(abort));
    } finally {
      abort.abort();
    }
  }

  private selectAccount(preferred?: string | null): Promise<SelectReply> {
    const session = this.session;
    return this.transition(() => selectWorkspace(this.bridge, session, 'cloud'), preferred);
  }

  private async ensureAccount(preferred?: string | null): Promise<void> {
    if (!this.accountActive()) await this.selectAccount(preferred);
  }

  private rememberSummaries(): void {
    const session = this.session;
    const document = this.store.current;
    if (session === null || document === null) return;
    const local = this.localActive();
    if (!local && !this.accountActive()) return;
    const summaries = document.projects.map((canvas) => summaryOf(canvas, this.isPristineWelcome(canvas), local ? undefined : this.registry.getBinding(canvas.id)));
    const cache = this.catalogue?.owner === session.accountId ? { ...this.catalogue } : { owner: session.accountId };
    if (local) cache.local = summaries;
    else cache.account = summaries;
    this.catalogue = cache;
  }

  private isPristineWelcome(canvas: Canvas): boolean {
    try {
      return this.options.isPristineWelcome?.(canvas) === true;
    } catch {
      return false;
    }
  }

  // -------------------------------------------------------------------------------------------
  // Effects after every change

  private queueEffects(): void {
    if (this.effectsQueued || this.gone) return;
    this.effectsQueued = true;
    queueMicrotask(() => {
      this.effectsQueued = false;
      if (!this.gone) this.runEffects();
    });
  }

  private runEffects(): void {
    // The registry follows the canvas list too, not only the store.
    this.registry.reconcile();
    this.reconcileWatch();
    this.reconcileRecord();
    this.reconcileCatalogue();
    this.followServerMode();
    this.welcomeEffect();
  }

  private reconcileRecord(): void {
    const state = this.store.getState();
    const wasSaved = this.lastSaveStatus === 'saved';
    this.lastSaveStatus = state.status;
    if (state.status !== 'saved' || state.switching) return;
    const key = `${state.scopeKey}|${state.workspace?.activeProjectId ?? ''}|${this.session?.accountId ?? ''}`;
    // A finished save may have queued a change of the active canvas.
    if (key === this.recordKey && wasSaved) return;
    this.recordKey = key;
    void this.readActiveRecord();
  }

  private async readActiveRecord(): Promise<void> {
    const state = this.store.getState();
    const canvasId = state.workspace?.activeProjectId;
    if (!this.accountActive() || canvasId === undefined) {
      if (this.activeRecord !== null) {
        this.activeRecord = null;
        this.changed();
      }
      return;
    }
    const abort = new AbortController();
    try {
      const record = await this.client.getCanvasState(canvasId, this.context(abort));
      const now = this.store.getState();
      if (now.scopeKey !== state.scopeKey || now.workspace?.activeProjectId !== canvasId) return;
      this.activeRecord = { scope: state.scopeKey, canvasId, record };
      if (record !== undefined && record.pending == null && record.blocked == null) this.conflicts.delete(canvasId);
      this.changed();
    } catch {
      // read again at the next change
    } finally {
      abort.abort();
    }
  }

  /** The active record when it belongs to the active canvas of the shown workspace. */
  private currentRecord(): OutboxCanvas | undefined {
    const state = this.store.getState();
    const kept = this.activeRecord;
    const canvasId = state.workspace?.activeProjectId;
    if (kept === null || kept.scope !== state.scopeKey || kept.canvasId !== canvasId || kept.record === undefined) return undefined;
    const local = kept.record.localProjectId;
    if (local !== undefined && local !== null && local !== canvasId) return undefined;
    return kept.record;
  }

  private reconcileCatalogue(): void {
    const session = this.session;
    const state = this.store.getState();
    if (session === null || state.switching || state.workspace === null || !this.thisUsers()) return;
    const key = `${session.accountId}|${state.scopeKey}|${state.generation}`;
    if (key === this.catalogueKey) return;
    this.catalogueKey = key;
    void this.cacheInactive(session, state.scopeKey);
  }

  private async cacheInactive(session: ClientSession, scope: string): Promise<void> {
    const abort = new AbortController();
    try {
      const entries = await inactiveCatalogue(this.bridge, this.context(abort));
      if (this.session !== session || this.store.getState().scopeKey !== scope) return;
      const inactiveLocal = scope !== 'local';
      const inactiveScope = inactiveLocal ? 'local' : scopeKeyOf('cloud', session.accountId);
      let summaries: CanvasSummary[] = entries.map((entry) => {
        const summary: CanvasSummary = { id: entry.id, name: entry.name, updatedAt: entry.updatedAt, itemCount: entry.itemCount };
        if (typeof entry.binding === 'string') summary.binding = entry.binding;
        return summary;
      });
      const copy = this.readEmergency(inactiveScope);
      if (copy !== null) {
        const bindings = new Map(summaries.map((summary) => [summary.id, summary.binding]));
        summaries = copy.projects.map((canvas) => summaryOf(canvas, this.isPristineWelcome(canvas), bindings.get(canvas.id) ?? undefined));
      }
      const cache = this.catalogue?.owner === session.accountId ? { ...this.catalogue } : { owner: session.accountId };
      if (inactiveLocal) cache.local = summaries;
      else cache.account = summaries;
      this.catalogue = cache;
      this.changed();
    } catch {
      // tried again after the next workspace change
    } finally {
      abort.abort();
    }
  }

  private readEmergency(scope: string): Workspace | null {
    try {
      const text = this.storage?.getItem(emergencyKey(scope));
      return text == null ? null : parseWorkspace(JSON.parse(text));
    } catch {
      return null;
    }
  }

  // -------------------------------------------------------------------------------------------
  // The sync watch and the remote check

  private reconcileWatch(): void {
    const state = this.store.getState();
    const wanted = this.enabled && this.session !== null && this.accountActive() && !this.syncPaused && !state.switching && !this.gone;
    if (wanted && this.watchHandle === null) this.startWatch();
    else if (!wanted && this.watchHandle !== null) this.stopWatch();
  }

  private startWatch(): void {
    const abort = new AbortController();
    try {
      const context = this.context(abort);
      const accountId = context.session.accountId;
      const stop = this.client.watch(
        context,
        (state) => {
          if (state === this.syncState) return;
          this.syncState = state;
          this.changed();
          void this.readActiveRecord();
        },
        (changedList, all) => {
          if (this.slot === null && this.session?.accountId === accountId) {
            this.canvases = all;
            this.listOwner = accountId;
            this.changed();
          }
          void this.remoteCheck(changedList);
        },
      );
      this.watchHandle = { abort, stop };
    } catch {
      abort.abort();
      this.syncPaused = true;
      this.fail(sourceText('云端同步尚未启动，本机更改会继续保存。'));
    }
  }

  private stopWatch(): void {
    const handle = this.watchHandle;
    this.watchHandle = null;
    if (handle === null) return;
    handle.stop();
    handle.abort.abort();
  }

  private storeIdle(): boolean {
    const state = this.store.getState();
    return !state.switching && state.status === 'saved' && this.store.canClose();
  }

  /** A live entry the server list already shows as it is needs nothing. */
  private knownLiveEntry(entry: CanvasListEntry): boolean {
    if (entry.live !== true && entry.livePaused !== true && this.registry.getBinding(entry.canvasId) === undefined) return false;
    const known = this.canvases.find((item) => item.canvasId === entry.canvasId);
    return known !== undefined && known.live === entry.live && known.generation === entry.generation && known.name === entry.name && known.seq === entry.seq;
  }

  private async remoteCheck(changedList: CanvasListEntry[]): Promise<void> {
    if (changedList.length === 0 || this.slot !== null || this.localActive() || !this.storeIdle()) return;
    if (changedList.every((entry) => this.knownLiveEntry(entry))) return;
    await this.runOperation('refreshing', async (abort) => {
      const context = this.context(abort);
      const session = this.session as ClientSession;
      const accountId = session.accountId;
      const toDownload: CanvasListEntry[] = [];
      for (const entry of changedList) {
        const id = entry.canvasId;
        if (entry.live === true || entry.livePaused === true || this.registry.getBinding(id) !== undefined) {
          this.replaceEntry(entry);
          continue;
        }
        const key = `${accountId}:${id}:${entry.revision}`;
        const tried = this.downloadAttempts.get(key);
        if (tried !== undefined && this.clock.now() - tried < DOWNLOAD_RETRY_MS) continue;
        const record = await this.client.getCanvasState(id, context);
        if (record?.pending != null) {
          this.conflicts.add(id);
          continue;
        }
        toDownload.push(entry);
      }
      let failure: unknown;
      if (toDownload.length > 0 && this.storeIdle()) {
        // Each adoption makes its canvas the stored active one; the canvas on screen stays.
        const shown = this.store.current?.activeProjectId ?? null;
        await this.transition(async () => {
          for (const entry of toDownload) {
            this.downloadAttempts.set(`${accountId}:${entry.canvasId}:${entry.revision}`, this.clock.now());
            try {
              await this.client.downloadCanvas(entry.canvasId, context);
            } catch (error) {
              failure = error;
              break;
            }
          }
          if (this.session !== session) throw new CancellationError('account session changed');
          return selectWorkspace(this.bridge, session, 'cloud');
        }, shown);
      }
      await this.readActiveRecord();
      this.changed();
      if (failure !== undefined) this.fail(sourceText('部分云端更改尚未下载，本机内容已保留。稍后会再次检查。'));
    }, false, true);
  }

  /** Puts a changed live entry into the server list unless it already says the same. */
  private replaceEntry(entry: CanvasListEntry): void {
    const index = this.canvases.findIndex((known) => known.canvasId === entry.canvasId);
    const known = index >= 0 ? this.canvases[index] : undefined;
    if (known && known.live === entry.live && known.generation === entry.generation && known.name === entry.name && known.seq === entry.seq) return;
    this.canvases = index >= 0 ? this.canvases.map((item, at) => (at === index ? entry : item)) : [...this.canvases, entry];
  }

  private patchEntry(canvasId: string, patch: Partial<CanvasListEntry>, revision?: string): void {
    const index = this.canvases.findIndex((entry) => entry.canvasId === canvasId);
    if (index >= 0) {
      this.canvases = this.canvases.map((entry, at) => (at === index ? { ...entry, ...patch } : entry));
    } else if (revision !== undefined) {
      this.canvases = [...this.canvases, { canvasId, revision, updatedAt: Math.floor(this.clock.now() / 1000), ...patch }];
    }
    this.changed();
  }

  // -------------------------------------------------------------------------------------------
  // Account data

  private async refreshAccountData(context: OperationContext): Promise<void> {
    const accountId = context.session.accountId;
    await this.acrossSwitch(context, () => this.loadQuotaAndList(context));
    const [profile, collaborations] = await Promise.allSettled([
      this.acrossSwitch(context, () => this.client.profile(context)),
      this.acrossSwitch(context, () => this.client.collaborations(context)),
    ]);
    context.assertCurrent();
    if (profile.status === 'fulfilled' && profile.value !== null) this.profile = { owner: accountId, value: profile.value };
    if (collaborations.status === 'fulfilled') this.collaborations = { owner: accountId, value: collaborations.value };
    this.changed();
  }

  /**
   * Runs an account read again once a workspace switch that cut it short has ended. A switch moves
   * the native generation under requests already sent (the list arriving can start one: opening
   * the first canvas), and the account itself has not changed, so asking again is safe. Reads only.
   */
  private async acrossSwitch<T>(context: OperationContext, read: () => Promise<T>): Promise<T> {
    for (let attempt = 1; ; attempt += 1) {
      try {
        return await read();
      } catch (error) {
        if (attempt >= SWITCH_RETRIES || !cutBySwitch(error)) throw error;
        context.assertCurrent();
        await this.switchEnded(context.signal);
        context.assertCurrent();
      }
    }
  }

  /** Resolves once no workspace switch runs (or the signal aborts). */
  private switchEnded(signal: AbortSignal): Promise<void> {
    const running = () => this.store.getState().switching || this.bridge.guard.switching;
    if (!running() || signal.aborted) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const done = () => {
        stop();
        signal.removeEventListener('abort', done);
        resolve();
      };
      const stop = this.store.subscribe(() => {
        if (!running()) done();
      });
      signal.addEventListener('abort', done, { once: true });
    });
  }

  private async loadQuotaAndList(context: OperationContext): Promise<{ quota: AccountQuota; list: CanvasListEntry[] }> {
    const accountId = context.session.accountId;
    const [quota, list] = await Promise.all([this.client.quota(context), this.client.listCanvases(context)]);
    context.assertCurrent();
    this.quota = { owner: accountId, value: quota };
    this.canvases = list;
    this.listOwner = accountId;
    this.changed();
    return { quota, list };
  }

  private async backgroundAccountData(): Promise<void> {
    if (this.refreshingData || this.session === null) return;
    this.refreshingData = true;
    const abort = new AbortController();
    const end = () => abort.abort();
    this.background.signal.addEventListener('abort', end, { once: true });
    try {
      await this.refreshAccountData(this.context(abort));
    } catch {
      // the next focus or refresh asks again
    } finally {
      this.refreshingData = false;
      this.background.signal.removeEventListener('abort', end);
      abort.abort();
    }
  }

  /** The focus and mode-change refresh: only when visible, online and idle, never two at a time. */
  private refreshInBackground(): void {
    if (this.page.hidden() || !this.online || this.slot !== null || this.session === null) return;
    void this.backgroundAccountData();
  }

  private quotaValue(): AccountQuota | null {
    return this.quota !== null && this.quota.owner === this.session?.accountId ? this.quota.value : null;
  }

  private serverList(): CanvasListEntry[] | undefined {
    return this.session !== null && this.listOwner === this.session.accountId ? this.canvases : undefined;
  }

  private entryOf(canvasId: string): CanvasListEntry | undefined {
    return this.serverList()?.find((entry) => entry.canvasId === canvasId);
  }

  private liveRows(): LiveCanvasRow[] {
    return this.canvases.map((entry) => ({
      canvasId: entry.canvasId,
      revision: entry.revision,
      live: entry.live === true,
      livePaused: entry.livePaused === true,
      generation: typeof entry.generation === 'number' ? entry.generation : null,
      seq: typeof entry.seq === 'number' ? entry.seq : null,
    }));
  }

  private requireSlot(entry?: CanvasListEntry): void {
    if (occupiesSlot(entry)) return;
    if (!liveSlotFree(this.quotaValue())) throw limitError();
  }

  // -------------------------------------------------------------------------------------------
  // Session actions

  signInBrowser = async (): Promise<void> => {
    await this.runOperation('signing_in', async (abort) => {
      if (this.session !== null) throw new Error('Browser login unavailable');
      this.signInAddress = null;
      const session = await this.client.signInBrowser((url) => {
        this.signInAddress = url;
        this.changed();
      }, abort.signal);
      if (abort.signal.aborted || this.gone) throw new CancellationError('operation stopped');
      this.adopt(session);
      this.syncPaused = false;
      await this.refreshAccountData(this.context(abort)).catch(noop);
    });
  };

  signOut = async (): Promise<void> => {
    await this.runOperation('signing_out', async (abort) => {
      this.stopWatch();
      this.syncPaused = true;
      if (this.bridge.guard.workspaceMode === 'cloud') await this.transition(() => selectWorkspace(this.bridge, null, 'local'));
      else await this.store.flush();
      await this.client.logout(abort.signal);
      this.adopt(null);
      this.info(sourceText('已退出账号。'));
    });
  };

  cancel = (): void => {
    const slot = this.stopRunning();
    this.stopWatch();
    this.syncPaused = true;
    this.syncState = null;
    if (slot !== null) this.info(sourceText('操作已取消，本机内容已保留。'));
    else this.changed();
  };

  leaveCollaboration = async (token: string): Promise<boolean> => {
    const abort = new AbortController();
    try {
      const context = this.context(abort);
      await this.client.leaveCollaboration(token, context);
      const kept = this.collaborations;
      if (kept !== null && kept.owner === context.session.accountId) {
        this.collaborations = { owner: kept.owner, value: kept.value.filter((row) => row.token !== token) };
        this.changed();
      }
      return true;
    } catch {
      return false;
    } finally {
      abort.abort();
    }
  };

  sharing = async (canvasId: string, body?: unknown): Promise<unknown> => {
    if (typeof this.client.sharing !== 'function') throw new Error('Sharing unavailable');
    const abort = new AbortController();
    try {
      return await this.client.sharing(canvasId, this.context(abort), body);
    } finally {
      abort.abort();
    }
  };

  // -------------------------------------------------------------------------------------------
  // Canvas list and opening

  refresh = async (): Promise<void> => {
    this.forgetWelcomeAttempt();
    await this.runOperation('refreshing', async (abort) => {
      await this.refreshAccountData(this.context(abort));
      await this.readActiveRecord();
    });
  };

  openCanvas = async (rowId: string): Promise<boolean> => {
    const row = this.view().state.canvases.find((entry) => entry.id === rowId);
    if (row === undefined || !this.thisUsers() || this.session === null || this.slot !== null || this.store.getState().switching) return false;
    const document = this.store.current;
    if (this.accountActive() && document?.projects.some((canvas) => canvas.id === rowId)) {
      if (document.activeProjectId !== rowId) this.store.change((workspace) => ({ ...workspace, activeProjectId: rowId }));
      return this.store.current?.activeProjectId === rowId;
    }
    if (row.cached && this.localActive()) {
      await this.runOperation('refreshing', () => this.selectAccount(rowId));
    } else if (!row.cached && this.online) {
      await this.download(rowId);
    }
    return this.accountActive() && this.store.current?.activeProjectId === rowId;
  };

  private async download(canvasId: string): Promise<void> {
    await this.runOperation('downloading', async (abort) => {
      const context = this.context(abort);
      const session = this.session as ClientSession;
      const entry = this.entryOf(canvasId);
      if (entry !== undefined && (entry.livePaused === true || generationOf(entry) > 0)) {
        await this.followOrEnable(entry, 'follow', true, context);
        return;
      }
      if (entry?.live === true) {
        await this.openLive(canvasId, entry.revision, context);
        return;
      }
      let kept: unknown;
      await this.transition(async () => {
        if (this.bridge.guard.workspaceMode !== 'cloud') await selectWorkspace(this.bridge, session, 'cloud');
        try {
          await this.client.downloadCanvas(canvasId, context);
        } catch (error) {
          kept = error;
        }
        if (this.session !== session) throw new CancellationError('account session changed');
        return selectWorkspace(this.bridge, session, 'cloud');
      });
      if (kept !== undefined) throw kept;
      this.syncPaused = false;
      await this.readActiveRecord();
      this.info(sourceText('云画布已在这台设备上打开。'));
    });
  }

  resolveConflict = async (): Promise<void> => {
    await this.runOperation('resolving', async (abort) => {
      const context = this.context(abort);
      const session = this.session as ClientSession;
      const canvasId = this.store.current?.activeProjectId;
      if (!this.accountActive() || canvasId === undefined) return;
      if (this.registry.isBound(canvasId)) {
        const live = this.registry.session;
        if (live === undefined) throw new Error('Live room unavailable');
        const recovery = await live.getRecovery();
        if (recovery === null) throw new Error('No recoverable edit');
        context.assertCurrent();
        const copy = recoveryCopy(recovery);
        this.store.change((workspace) => ({ ...workspace, projects: [...workspace.projects, copy] }));
        await this.store.flush();
        await live.resolveConflict('use-cloud');
      } else {
        const record = await this.client.getCanvasState(canvasId, context);
        if (record?.blocked !== 'conflict') throw new Error('Only a confirmed version conflict can be resolved.');
        let kept: unknown;
        await this.transition(async () => {
          try {
            await this.client.resolveConflict(canvasId, context);
          } catch (error) {
            kept = error;
          }
          if (this.session !== session) throw new CancellationError('account session changed');
          return selectWorkspace(this.bridge, session, 'cloud');
        });
        if (kept !== undefined) throw kept;
        this.conflicts.delete(canvasId);
        this.syncPaused = false;
        await this.readActiveRecord();
      }
      this.info(sourceText('已保留本机冲突副本，并取得云端版本。'));
    });
  };

  resumeSync = async (): Promise<void> => {
    await this.runOperation('refreshing', async () => {
      if (!this.syncPaused || !this.accountActive()) return;
      if (!this.store.canClose()) throw new Error(LOCAL_WORK_RUNNING);
      const scope = this.store.getState().scopeKey;
      await this.store.flush();
      if (this.store.getState().scopeKey !== scope) return;
      this.syncPaused = false;
      this.info(sourceText('已继续云端同步。'));
    });
  };

  isLiveCanvas = (canvasId: string): boolean => {
    if (!this.accountActive()) return false;
    const entry = this.entryOf(canvasId);
    return entry !== undefined ? entry.live === true : this.registry.isBound(canvasId);
  };

  // -------------------------------------------------------------------------------------------
  // Uploading and live mode

  addLocalCanvas = async (make: CanvasMaker): Promise<boolean> => {
    const refusal =
      this.slot !== null
        ? `Busy with ${this.slot.kind.replace('_', ' ')}`
        : this.store.getState().switching
          ? 'Workspace is switching'
          : !this.store.canClose()
            ? 'Local media work is still running'
            : undefined;
    if (refusal !== undefined) {
      recordDiagnostic({ outcome: 'error', op: 'adding_canvas', note: refusal });
      throw new CancellationError(refusal);
    }
    try {
      const session = this.session;
      const quota = this.quotaValue();
      if (session === null || !this.online || quota === null) throw new Error('Cloud canvas quota unavailable');
      if (!liveSlotFree(quota)) throw limitError();
      let made = false;
      await this.transition(
        () => selectWorkspace(this.bridge, session, 'cloud'),
        undefined,
        async (document) => {
          const canvas = await make(document);
          made = canvas !== null && canvas !== undefined;
          return canvas;
        },
      );
      return made;
    } catch (error) {
      recordOperationFailure('adding_canvas', error);
      throw error;
    }
  };

  upload = async (canvasId: string, origin: CanvasOrigin, rethrow = false): Promise<void> => {
    await this.runOperation('uploading', (abort) => this.uploadWork(canvasId, origin, abort), rethrow);
  };

  private async uploadWork(canvasId: string, origin: CanvasOrigin, abort: AbortController): Promise<void> {
    const context = this.context(abort);
    const session = this.session as ClientSession;
    const accountId = session.accountId;
    if ((origin === 'local') !== this.localActive()) {
      await this.transition(() => selectWorkspace(this.bridge, session, origin === 'local' ? 'local' : 'cloud'), canvasId);
    }
    if (!this.store.canClose()) throw new Error(LOCAL_WORK_RUNNING);
    await this.store.flush();
    let canvas = this.store.current?.projects.find((entry) => entry.id === canvasId);
    if (canvas === undefined) throw new Error('No current canvas.');
    const local = this.localActive();
    if (local) await this.client.precheckLocalMedia(canvas, context);
    const { list } = await this.loadQuotaAndList(context);

    let target: CanvasListEntry | undefined;
    let destination: string | undefined;
    if (!local) {
      target = list.find((entry) => entry.canvasId === canvasId);
      this.requireSlot(target);
    } else {
      const { contentFingerprint } = await describeCanvas(canvas);
      const source = readLiveSource(this.storage, accountId, canvas.id);
      if (source !== undefined && source.fingerprint === contentFingerprint) {
        destination = source.destination;
        target = list.find((entry) => entry.canvasId === destination);
      }
      this.requireSlot(target);
      if (destination !== undefined && target === undefined && (await this.client.liveApi(destination, context).wasRemoved())) destination = undefined;
      if (destination === undefined) {
        destination = this.newId();
        writeLiveSource(this.storage, accountId, canvas.id, { destination, fingerprint: contentFingerprint, updatedAt: canvas.updatedAt });
      }
    }

    if (!local && target === undefined && (await this.client.liveApi(canvas.id, context).wasRemoved())) {
      const copy: Canvas = { ...canvas, id: this.newId() };
      this.store.change((workspace) => ({ ...workspace, projects: [...workspace.projects, copy], activeProjectId: copy.id }));
      if (this.store.current?.activeProjectId !== copy.id) throw new CancellationError('copy is not active');
      await this.store.flush();
      canvas = copy;
    }

    if (target !== undefined) {
      await this.ensureAccount(target.canvasId);
      if (target.livePaused === true || generationOf(target) > 0) await this.followOrEnable(target, 'enable', true, context);
      else await this.openLive(target.canvasId, target.revision, context);
      await this.refreshAccountData(context).catch(noop);
      return;
    }

    if (local) {
      const source = canvas;
      let copied: Canvas | undefined;
      await this.transition(async () => {
        const reply = await copyLocalCanvas(this.bridge, source, session, context, destination);
        copied = reply.project;
        return reply.loadResult;
      }, destination);
      canvas = copied ?? { ...source, id: destination as string };
    }
    if (!this.accountActive()) throw new CancellationError('workspace is not the account');
    const { revision } = await this.client.uploadProject({ id: canvas.id }, context);
    this.syncPaused = false;
    await this.openLive(canvas.id, revision, context);
    await this.refreshAccountData(context).catch(noop);
  }

  /** Opens a server canvas live at a revision, keeping unsynced local edits as a recovery copy. */
  private async openLive(canvasId: string, revision: string, context: OperationContext): Promise<void> {
    if (typeof this.client.liveApi !== 'function') throw new Error('Live canvas unavailable');
    const session = this.session as ClientSession;
    let recovered = false;
    await this.transition(async () => {
      const reply = await selectWorkspace(this.bridge, session, 'cloud');
      const bindings = await readLiveBindings(context, this.bindingBridge);
      const stored = reply.workspace;
      const held = stored?.projects.find((canvas) => canvas.id === canvasId);
      const record = await this.client.getCanvasState(canvasId, context);
      const existing = bindings[canvasId];
      const bound = existing !== undefined && parseBinding(existing).enabled;
      const liveCanvas = bound && held !== undefined ? held : (await this.client.liveApi(canvasId, context).open(revision)).manifest.project;
      const base: Workspace = stored ?? { schemaVersion: 3, projects: [], activeProjectId: canvasId };
      const merged = mergeLiveCanvas(base, liveCanvas, record, bound, recoveryCopyName(held?.name ?? liveCanvas.name));
      recovered = merged.recovered;
      const workspace = atLeastThree(merged.workspace);
      await markLiveBinding(workspace, canvasId, existing ?? revision, record, context, this.bindingBridge);
      return { ...reply, workspace };
    }, canvasId);
    this.syncPaused = false;
    this.patchEntry(canvasId, { live: true }, revision);
    this.info(sourceText(recovered ? '云画布已打开。此设备未同步的修改已另存为恢复副本。' : '云画布已打开。'));
  }

  /** Takes over the server's live mode of a canvas (follow), or switches it on (enable). */
  private async followOrEnable(entry: CanvasListEntry, mode: 'enable' | 'follow', activate: boolean, context: OperationContext): Promise<void> {
    const session = this.session as ClientSession;
    const accountId = session.accountId;
    const canvasId = entry.canvasId;
    await this.ensureAccount(activate ? canvasId : undefined);
    let recovered = false;
    await this.transition(async () => {
      const reply = await selectWorkspace(this.bridge, session, 'cloud');
      const api = this.client.liveApi(canvasId, context);
      if (typeof api.snapshot !== 'function' || typeof api.enable !== 'function') throw new Error('Canvas toggle unavailable');
      const bindings = await readLiveBindings(context, this.bindingBridge);
      const text = bindings[canvasId];
      const binding = text !== undefined ? parseBinding(text) : undefined;
      const summary = await readLiveSummary(accountId, canvasId, this.options.journal);
      context.assertCurrent();
      const snapshot = await api.snapshot();
      const stored: Workspace = reply.workspace ?? { schemaVersion: 3, projects: [], activeProjectId: canvasId };
      const held = stored.projects.find((canvas) => canvas.id === canvasId);
      const record = await this.client.getCanvasState(canvasId, context);
      const g = snapshot.generation ?? 0;
      if (mode === 'enable' && g !== generationOf(entry)) throw codedFailure('Live generation changed', 'live_generation_changed');
      for (const asset of snapshot.manifest.assets) await api.hydrate(asset);
      let cursor: LiveOpening = snapshot;
      if (mode === 'enable' && !snapshot.live) cursor = await api.enable(entry.revision, g);
      context.assertCurrent();
      const live = cursor.live;
      const m = cursor.generation ?? 0;
      const resumeInPlace =
        mode === 'enable' &&
        binding !== undefined &&
        !binding.enabled &&
        binding.generation === g &&
        snapshot.seq === summary.seq &&
        summary.generation === g &&
        summary.draft === undefined;
      const inStep = (binding !== undefined && binding.generation === m && binding.enabled === live) || (live && summary.canonical !== undefined && summary.generation === m);
      const localContent = summary.draft ?? held;
      const localChanges =
        summary.draft !== undefined ||
        record?.pending != null ||
        record?.blocked != null ||
        (binding === undefined && held !== undefined) ||
        (summary.canonical !== undefined && held !== undefined && diffCanvas(summary.canonical, held).length > 0) ||
        (binding !== undefined && !binding.enabled);
      const projects = [...stored.projects];
      if (!resumeInPlace && !inStep && localChanges && localContent !== undefined && diffCanvas(localContent, cursor.manifest.project).length > 0) {
        projects.push(recoveryCopy(localContent));
        recovered = true;
      }
      const chosen = (resumeInPlace || inStep) && held !== undefined ? held : cursor.manifest.project;
      const placed: Canvas = held !== undefined ? { ...chosen, viewport: held.viewport } : chosen;
      const index = projects.findIndex((canvas) => canvas.id === canvasId);
      if (index >= 0) projects[index] = placed;
      else projects.unshift(placed);
      const keepActive = !activate && projects.some((canvas) => canvas.id === stored.activeProjectId);
      const workspace = atLeastThree({ ...stored, projects, activeProjectId: keepActive ? stored.activeProjectId : canvasId });
      if (live && !inStep) {
        await markLiveBinding(workspace, canvasId, bindingText(cursor.baseRevision, m, false), record, context, this.bindingBridge);
        await resetLiveJournal(accountId, canvasId, cursor, resumeInPlace ? held : undefined, this.options.journal);
        await markLiveBinding(workspace, canvasId, bindingText(cursor.baseRevision, m, true), null, context, this.bindingBridge);
      } else {
        await markLiveBinding(workspace, canvasId, bindingText(cursor.baseRevision, m, live), record, context, this.bindingBridge);
        if (!inStep) await resetLiveJournal(accountId, canvasId, cursor, undefined, this.options.journal);
      }
      this.patchEntry(canvasId, { live, livePaused: !live, slotOccupied: live, generation: m, seq: cursor.seq });
      return { ...reply, workspace };
    }, activate ? canvasId : undefined);
    this.syncPaused = false;
    if (recovered) this.info(sourceText('云画布已更新。本机未同步的内容已保留为恢复副本。'));
    await this.refreshAccountData(context).catch(noop);
  }

  private async enableListed(canvasId: string, abort: AbortController): Promise<void> {
    if (typeof this.client.liveApi !== 'function') throw new CancellationError('live routes unavailable');
    if (this.session === null) throw new CancellationError('account session changed');
    if (!this.online) throw new CancellationError('offline');
    if (!this.thisUsers()) throw new CancellationError('workspace is not the account');
    const context = this.context(abort);
    const { list } = await this.loadQuotaAndList(context);
    const entry = list.find((item) => item.canvasId === canvasId);
    if (entry === undefined) throw codedFailure('Canvas is no longer in this account', 'missing_cloud_canvas');
    this.requireSlot(entry);
    await this.ensureAccount(canvasId);
    if (entry.livePaused === true || generationOf(entry) > 0) await this.followOrEnable(entry, 'enable', true, context);
    else await this.openLive(canvasId, entry.revision, context);
    await this.refreshAccountData(context).catch(noop);
  }

  toggleCanvas = async (rowId: string, on: boolean, strict = false): Promise<void> => {
    const row = this.view().state.canvases.find((entry) => entry.id === rowId);
    const refuse = (reason: string) => {
      if (strict) throw new CancellationError(reason);
    };
    if (row === undefined) return refuse('unknown canvas');
    if (!this.thisUsers()) return refuse('workspace is not the account');
    if (this.session === null) return refuse('signed out');
    if (!this.online) return refuse('offline');
    if (!this.enabled) return refuse('cloud unavailable');
    if (strict && row.kind !== 'cloud') throw new CancellationError('not a cloud canvas');
    if (on) {
      if (this.entryOf(rowId) !== undefined) {
        await this.runOperation('refreshing', (abort) => this.enableListed(rowId, abort), strict);
      } else {
        await this.upload(rowId, row.origin, strict);
      }
      return;
    }
    await this.runOperation('refreshing', (abort) => this.removeCloudCanvas(rowId, abort), strict);
  };

  private async removeCloudCanvas(canvasId: string, abort: AbortController): Promise<void> {
    const context = this.context(abort);
    const session = this.session as ClientSession;
    const api = this.client.liveApi(canvasId, context);
    if (typeof api.snapshot !== 'function' || typeof api.remove !== 'function') throw new Error('Removal unavailable');
    await this.ensureAccount();
    await this.transition(async () => {
      const reply = await selectWorkspace(this.bridge, session, 'cloud');
      this.client.assertAccountWorkspace(context);
      const summary = await readLiveSummary(session.accountId, canvasId, this.options.journal);
      const record = await this.client.getCanvasState(canvasId, context);
      if (summary.draft !== undefined || record?.pending != null || record?.blocked != null) {
        throw codedFailure('Unsent changes of the canvas', 'live_busy_draft');
      }
      const snapshot = await api.snapshot();
      await api.remove(snapshot.baseRevision, snapshot.generation ?? 0, snapshot.seq);
      let projects = (reply.workspace?.projects ?? []).filter((canvas) => canvas.id !== canvasId);
      if (projects.length === 0) projects = [createCanvas(translate('我的第一个画布'))];
      const workspace = atLeastThree({ schemaVersion: 3, projects, activeProjectId: projects[0].id });
      await this.saveDocument(workspace);
      this.canvases = this.canvases.filter((entry) => entry.canvasId !== canvasId);
      if (this.history?.id === canvasId) this.history = null;
      return { ...reply, workspace };
    });
    await this.refreshAccountData(context).catch(noop);
    this.info(sourceText('云画布已删除。'));
  }

  private async saveDocument(workspace: Workspace): Promise<void> {
    await this.bridge.runGuarded(() => this.bridge.callNative('save_workspace', { workspace }));
  }

  deleteCloudCanvas = async (rowId: string): Promise<boolean> => {
    try {
      await this.toggleCanvas(rowId, false, true);
      return true;
    } catch {
      return false;
    }
  };

  // -------------------------------------------------------------------------------------------
  // History

  loadHistory = async (canvasId?: string): Promise<void> => {
    await this.runOperation('refreshing', async (abort) => {
      const context = this.context(abort);
      const id = canvasId ?? this.store.current?.activeProjectId;
      if (id === undefined) return;
      const entry = this.entryOf(id);
      if (!this.registry.isBound(id) && entry?.live !== true && entry?.livePaused !== true) return;
      const api = this.client.liveApi(id, context);
      if (typeof api.history !== 'function') throw new Error('History unavailable');
      const points = await api.history();
      context.assertCurrent();
      this.history = { id, scope: context.session.accountId, points };
      this.changed();
    });
  };

  restoreCheckpoint = async (seq: number, canvasId?: string): Promise<void> => {
    await this.runOperation('downloading', async (abort) => {
      const context = this.context(abort);
      const session = this.session as ClientSession;
      const history = this.history;
      const id = canvasId ?? history?.id;
      if (history === null || id !== history.id || history.scope !== session.accountId) return;
      if (!history.points.some((point) => point.seq === seq)) throw new Error('Checkpoint not in the history');
      const api = this.client.liveApi(id, context);
      if (typeof api.checkpoint !== 'function') throw new Error('History unavailable');
      if (this.quotaValue() === null) await this.loadQuotaAndList(context);
      this.requireSlot();
      await this.ensureAccount();
      const canvas = await api.checkpoint(seq);
      context.assertCurrent();
      const copy: Canvas = {
        ...canvas,
        id: this.newId(),
        name: translate('{name}（历史副本）', { name: cutToCodePoints(canvas.name, HISTORY_NAME_CHARACTERS) }),
      };
      await this.transition(async () => {
        const reply = await selectWorkspace(this.bridge, session, 'cloud');
        const stored: Workspace = reply.workspace ?? { schemaVersion: 3, projects: [], activeProjectId: copy.id };
        const workspace = atLeastThree({ ...stored, projects: [...stored.projects, copy], activeProjectId: copy.id });
        await this.saveDocument(workspace);
        return { ...reply, workspace };
      }, copy.id);
      const { revision } = await this.client.uploadProject({ id: copy.id }, context);
      this.syncPaused = false;
      await this.openLive(copy.id, revision, context);
      await this.refreshAccountData(context).catch(noop);
      this.info(sourceText('已打开历史副本。原云画布仍可从侧栏打开。'));
    });
  };

  // -------------------------------------------------------------------------------------------
  // Following the server's live mode and the welcome canvas

  private idle(): boolean {
    const state = this.store.getState();
    return this.slot === null && this.activity === null && !state.switching && !this.store.isTransitioning && !this.store.hasUnsavedChanges && state.status === 'saved';
  }

  private followServerMode(): void {
    const session = this.session;
    if (session === null || !this.online || !this.accountActive() || !this.idle() || this.listOwner !== session.accountId) return;
    const canvasId = this.store.current?.activeProjectId;
    if (canvasId === undefined) return;
    const entry = this.entryOf(canvasId);
    if (entry === undefined || (entry.live !== true && entry.livePaused !== true)) return;
    const text = this.registry.getBinding(canvasId);
    const binding = parseBinding(text);
    const g = generationOf(entry);
    const wantOn = entry.live === true && entry.livePaused !== true;
    if (text !== undefined && binding.generation === g && binding.enabled === wantOn) return;
    const key = `${session.accountId}:${canvasId}:${entry.revision}:${g}`;
    if (this.followed.has(key)) return;
    this.followed.add(key);
    void this.runOperation('refreshing', async (abort) => {
      const context = this.context(abort);
      if (entry.livePaused === true || g > 0) await this.followOrEnable(entry, 'follow', false, context);
      else await this.openLive(canvasId, entry.revision, context);
    });
  }

  private welcomeKey(): string | undefined {
    const session = this.session;
    const profile = this.profile;
    if (session === null || profile === null || profile.owner !== session.accountId) return undefined;
    const id = profile.value.welcomeCanvasId;
    return id === undefined ? undefined : `${session.accountId}:${id}`;
  }

  private forgetWelcomeAttempt(): void {
    const key = this.welcomeKey();
    if (key !== undefined) this.welcomeAttempts.delete(key);
  }

  private welcomeEffect(): void {
    const session = this.session;
    const key = this.welcomeKey();
    const welcomeId = this.profile?.value.welcomeCanvasId;
    if (key === undefined || welcomeId === undefined || session === null) return;
    if (this.welcomeState !== 'idle' || this.welcomeAttempts.has(key)) return;
    if (this.listOwner !== session.accountId || !this.online || this.activity !== null || this.slot !== null) return;
    const state = this.store.getState();
    if (state.switching || state.workspace === null) return;
    this.welcomeAttempts.add(key);
    this.welcomeState = 'preparing';
    this.changed();
    let started = false;
    let done = false;
    void this.runOperation('uploading', async (abort) => {
      started = true;
      await this.prepareWelcome(welcomeId, abort);
      done = true;
    }).then(() => {
      if (!started) {
        this.welcomeAttempts.delete(key);
        this.welcomeState = 'idle';
      } else if (!done) {
        this.welcomeState = 'failed';
      }
      this.changed();
    });
  }

  private async prepareWelcome(welcomeId: string, abort: AbortController): Promise<void> {
    const context = this.context(abort);
    const session = this.session as ClientSession;
    const list = await this.client.listCanvases(context);
    context.assertCurrent();
    this.canvases = list;
    this.listOwner = session.accountId;
    let pristine: Canvas | undefined;
    const document = this.store.current;
    if (this.localActive() && document !== null) {
      if (document.projects.length === 1 && isUntouchedCanvas(document.projects[0])) pristine = document.projects[0];
      else pristine = document.projects.find((canvas) => this.isPristineWelcome(canvas));
    }
    const entry = list.find((item) => item.canvasId === welcomeId);
    if (entry !== undefined) {
      await this.ensureAccount(welcomeId);
      await this.openLive(welcomeId, entry.revision, context);
    } else {
      if (this.quotaValue() === null) await this.loadQuotaAndList(context);
      const build = this.options.buildWelcomeCanvas;
      if (!liveSlotFree(this.quotaValue()) || build === undefined) {
        this.welcomeState = 'skipped';
        return;
      }
      await this.ensureAccount(welcomeId);
      let welcome: Canvas | undefined;
      await this.transition(async () => {
        const reply = await selectWorkspace(this.bridge, session, 'cloud');
        this.client.assertAccountWorkspace(context);
        const stored: Workspace = reply.workspace ?? { schemaVersion: 3, projects: [], activeProjectId: welcomeId };
        welcome = stored.projects.find((canvas) => canvas.id === welcomeId) ?? (await build(welcomeId, (this.options.language ?? currentLanguage)()));
        let projects = stored.projects;
        if (projects.length === 1 && isUntouchedCanvas(projects[0])) projects = [];
        if (!projects.some((canvas) => canvas.id === welcomeId)) projects = [...projects, welcome];
        const workspace = atLeastThree({ ...stored, projects, activeProjectId: welcomeId });
        await this.saveDocument(workspace);
        return { ...reply, workspace };
      }, welcomeId);
      const { revision } = await this.client.uploadProject({ id: (welcome as Canvas).id }, context);
      this.syncPaused = false;
      await this.openLive(welcomeId, revision, context);
    }
    if (pristine !== undefined) {
      const { contentFingerprint } = await describeCanvas(pristine);
      writeLiveSource(this.storage, session.accountId, pristine.id, { destination: welcomeId, updatedAt: pristine.updatedAt, fingerprint: contentFingerprint });
    }
    await this.client.profile(context, true);
    await this.refreshAccountData(context).catch(noop);
    this.welcomeState = 'idle';
  }

  retryWelcome = (): void => {
    this.forgetWelcomeAttempt();
    this.welcomeState = 'idle';
    this.changed();
  };

  // -------------------------------------------------------------------------------------------
  // Canvases of the local workspace

  viewLocal = async (): Promise<void> => {
    await this.runOperation(
      'refreshing',
      async () => {
        if (!this.localActive()) await this.transition(() => selectWorkspace(this.bridge, this.session, 'local'));
      },
      true,
    );
  };

  /** Runs a step in the local workspace and goes back to the account workspace afterwards when it was shown. */
  private async inLocal<T>(step: () => Promise<T>): Promise<T> {
    const session = this.session;
    const wasAccount = this.accountActive();
    const previous = this.store.current?.activeProjectId;
    if (wasAccount) await this.transition(() => selectWorkspace(this.bridge, session, 'local'));
    try {
      return await step();
    } finally {
      if (wasAccount && this.session === session && this.localActive()) await this.selectAccount(previous);
    }
  }

  /** Resolves whether the package file was written (false: its save dialog was cancelled). */
  exportLocal = async (canvasId: string): Promise<boolean> => {
    const written = await this.runOperation(
      'refreshing',
      () =>
        this.inLocal(async () => {
          const document = this.store.current;
          const canvas = document?.projects.find((entry) => entry.id === canvasId);
          if (document === null || canvas === undefined) throw codedFailure('Local canvas is gone', 'missing_local_canvas');
          if (this.options.exportPackage === undefined) throw new Error('Package export unavailable');
          return (await this.options.exportPackage(canvas, document)) === true;
        }),
      true,
    );
    return written === true;
  };

  deleteLocal = async (canvasId: string): Promise<void> => {
    await this.runOperation(
      'refreshing',
      () =>
        this.inLocal(async () => {
          await this.store.checkpoint(this.store.current);
          const document = this.store.current;
          if (document === null || !document.projects.some((canvas) => canvas.id === canvasId)) {
            throw codedFailure('Local canvas is gone', 'missing_local_canvas');
          }
          // The media folder stays the local library's: the reload below does not switch.
          const assetsDir = this.bridge.guard.assetsDir;
          await this.transition(async () => {
            let projects = document.projects.filter((canvas) => canvas.id !== canvasId);
            if (projects.length === 0) projects = [createCanvas(translate('我的第一个画布'))];
            const activeProjectId = projects.some((canvas) => canvas.id === document.activeProjectId) ? document.activeProjectId : projects[0].id;
            const workspace = normalizeWorkspace({ ...document, projects, activeProjectId });
            await this.saveDocument(workspace);
            return { workspace, recovered: false, assetsDir, backupAvailable: false };
          });
        }),
      true,
    );
  };

  // -------------------------------------------------------------------------------------------
  // The view

  private summaries(): { local: CanvasSummary[] | undefined; account: CanvasSummary[] | undefined } {
    const session = this.session;
    const document = this.store.getState().workspace;
    const cache = session !== null && this.catalogue?.owner === session.accountId ? this.catalogue : null;
    const active = document?.projects.map((canvas) =>
      summaryOf(canvas, this.isPristineWelcome(canvas), this.localActive() ? undefined : this.registry.getBinding(canvas.id)),
    );
    if (this.localActive()) return { local: active, account: session === null ? [] : cache?.account };
    if (this.accountActive()) return { local: cache?.local, account: active };
    return { local: cache?.local, account: cache?.account };
  }

  view(): CloudController {
    if (this.cachedView !== null && this.cachedView.version === this.version) return this.cachedView.view;
    const session = this.session;
    const state = this.store.getState();
    const document = state.workspace;
    const thisUsers = this.thisUsers();
    const accountActive = this.accountActive();
    const localActive = this.localActive();
    const activeCanvasId = document?.activeProjectId ?? null;
    const { local, account } = this.summaries();
    const record = this.currentRecord();
    const language = (this.options.language ?? currentLanguage)();
    const liveActive = accountActive && this.registry.active;
    const current = currentCanvasStatus({
      thisUsers,
      hasActiveCanvas: activeCanvasId !== null,
      live: liveActive,
      liveStatus: this.registry.status,
      online: this.online,
      saveStatus: state.status,
      inConflictSet: activeCanvasId !== null && this.conflicts.has(activeCanvasId),
      record: accountActive ? record : undefined,
      syncState: this.syncState,
      activeCanvasId,
    });
    const accountId = session?.accountId;
    const canvases = buildRows({
      thisUsers,
      signedIn: session !== null,
      accountActive,
      activeCanvasId,
      local,
      account,
      server: this.serverList(),
      activeRecord: record,
      status: current?.status,
      deviceCopy: (id) => (accountId === undefined ? undefined : readDeviceCopy(this.storage, accountId, id)),
      language,
    });
    const cloudRowIds = new Set(canvases.filter((row) => row.kind === 'cloud').map((row) => row.id));
    const legacyCanvases = buildLegacyRows({
      thisUsers,
      signedIn: session !== null,
      localActive,
      activeCanvasId,
      local,
      cloudRowIds,
      liveSource: (id) => (accountId === undefined ? undefined : readLiveSource(this.storage, accountId, id)),
      isDefaultEmpty: (summary) => {
        const canvas = localActive ? document?.projects.find((entry) => entry.id === summary.id) : undefined;
        return canvas !== undefined
          ? isDefaultEmptyCanvas(canvas)
          : summary.itemCount === 0 && isDefaultEmptyCanvas({ items: [], name: summary.name, createdAt: summary.updatedAt });
      },
    });
    const profile = this.profile !== null && this.profile.owner === accountId ? this.profile.value : null;
    const history = this.history !== null && this.history.scope === accountId ? this.history : null;
    const viewState: CloudControllerState = {
      profile,
      signedIn: session !== null,
      available: this.enabled,
      online: this.online,
      activity: this.activity ?? (state.switching ? 'refreshing' : null),
      notice: this.notice,
      signInAddress: this.activity === 'signing_in' ? this.signInAddress : null,
      syncPaused: session !== null && accountActive && this.syncPaused,
      quota: this.quotaValue(),
      liveAvailable: typeof this.client.liveApi === 'function',
      history: history?.points ?? null,
      historyCanvasId: history?.id ?? null,
      canvases,
      collaborations: this.collaborations !== null && this.collaborations.owner === accountId ? this.collaborations.value : null,
      currentCanvas: current,
    };
    const signedIn = session !== null;
    const welcomeId = profile?.welcomeCanvasId;
    let welcome: WelcomeView;
    if (this.welcomeState === 'preparing' || this.welcomeState === 'failed') welcome = this.welcomeState;
    else if (this.welcomeState === 'idle' && welcomeId !== undefined) welcome = 'pending';
    else welcome = 'idle';
    const view: CloudController = {
      state: viewState,
      session: session === null ? null : { ...session, expiresAt: this.effectiveExpiry(session) },
      live: this.registry,
      signInBrowser: this.signInBrowser,
      signOut: this.signOut,
      cancel: this.cancel,
      leaveCollaboration: this.leaveCollaboration,
      sharing: this.sharing,
      refresh: this.refresh,
      openCanvas: this.openCanvas,
      resolveConflict: this.resolveConflict,
      resumeSync: this.resumeSync,
      isLiveCanvas: this.isLiveCanvas,
      legacyCanvases,
      legacyKnown: signedIn && thisUsers && local !== undefined,
      accountKnown: signedIn && thisUsers && account !== undefined,
      upload: this.upload,
      addLocalCanvas: this.addLocalCanvas,
      toggleCanvas: this.toggleCanvas,
      deleteCloudCanvas: this.deleteCloudCanvas,
      loadHistory: this.loadHistory,
      restoreCheckpoint: this.restoreCheckpoint,
      liveEnabled: liveActive,
      welcome,
      retryWelcome: this.retryWelcome,
      onboardingReady: signedIn && profile !== null && welcomeId === undefined,
      viewLocal: this.viewLocal,
      exportLocal: this.exportLocal,
      deleteLocal: this.deleteLocal,
    };
    this.cachedView = { version: this.version, view };
    return view;
  }
}
