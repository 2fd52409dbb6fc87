// What the window knows of the signed-in account: its quota, profile, canvas list on the server and
// collaborations, and the catalogue of canvas summaries of the workspace not shown. Every piece is
// kept with the account it was read for and counts only while that account is signed in.
import { failureText, type NativeBridge } from '../../base/bridge/nativeBridge';
import { GUARD_ERRORS, scopeKeyOf } from '../../base/bridge/generationGuard';
import type { AccountProfile, AccountQuota, CanvasListEntry, ClientSession, CloudClient, Collaboration } from '../cloudSync/client';
import type { Clock } from '../cloudSync/clock';
import { BackoffTimer } from '../live/backoff';
import { translate } from '../../base/i18n/translate';
import type { OperationContext } from '../live/cloudPort';
import type { LiveCanvasRow } from '../live/registry';
import { parseWorkspace, type Workspace } from '../../base/model/document';
import { emergencyKey, type WorkspaceStore } from '../workspace/store';
import type { Changes, Lifetime, ViewOptions } from './life';
import { codedFailure } from './messages';
import { summaryOf, type CanvasSummary } from './rows';
import type { HeldSession } from './session';
import { inactiveCatalogue } from './switching';

/** How many times an account read cut short by workspace switches is tried in all. */
const SWITCH_RETRIES = 3;
/** The failures of a call whose native generation moved on while it ran (a workspace switch). */
const SWITCH_FAILURES = new Set<string>(['cloud_stale_session', GUARD_ERRORS.changed, GUARD_ERRORS.changing, GUARD_ERRORS.stale]);

function cutBySwitch(error: unknown): boolean {
  return SWITCH_FAILURES.has(failureText(error));
}

/** The live generation of a listed canvas; 0 when the list gives none. */
export function generationOf(entry: { generation?: unknown } | undefined): number {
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

export function limitError(): Error & { code: string } {
  return codedFailure(translate('云画布数量已达上限。可以删除不再需要的云画布后再试。'), 'live_canvas_limit');
}

interface Owned<T> {
  owner: string;
  value: T;
}

/** Cached summaries of the two workspaces of one account's user. */
export interface Catalogue {
  owner: string;
  local?: CanvasSummary[];
  account?: CanvasSummary[];
}

export interface AccountDataPorts {
  client: CloudClient;
  bridge: NativeBridge;
  store: WorkspaceStore;
  storage: Storage | undefined;
  clock: Clock;
  session: HeldSession;
  options: ViewOptions;
  changes: Changes;
  life: Lifetime;
}

export class AccountData {
  private quotaHeld: Owned<AccountQuota> | null = null;
  private profileHeld: Owned<AccountProfile> | null = null;
  private entries: CanvasListEntry[] = [];
  private listOwner: string | null = null;
  private collaborationsHeld: Owned<Collaboration[]> | null = null;
  private catalogue: Catalogue | null = null;
  private catalogueKey = '';
  /** The key of the last catalogue read that ended, read or failed. */
  private catalogueEnded = '';
  private refreshing = false;
  /**
   * Until the signed-in account's quota is known the window shows only its opening screen, which
   * the window's focus alone would otherwise move on: a failed background read is asked again on
   * the back-off (the service may be out of reach while the machine stays online).
   */
  private readonly retry: BackoffTimer;

  constructor(private readonly ports: AccountDataPorts) {
    this.retry = new BackoffTimer(ports.clock, () => {
      if (!ports.life.closed) void this.backgroundRefresh();
    });
  }

  /** Another session was adopted: the list, quota and catalogue of the last one are dropped. */
  forget(): void {
    this.retry.reset();
    this.quotaHeld = null;
    this.entries = [];
    this.listOwner = null;
    this.catalogue = null;
    this.catalogueKey = '';
    this.catalogueEnded = '';
  }

  private accountId(): string | undefined {
    return this.ports.session.current?.accountId;
  }

  quota(): AccountQuota | null {
    return this.quotaHeld !== null && this.quotaHeld.owner === this.accountId() ? this.quotaHeld.value : null;
  }

  profile(): AccountProfile | null {
    return this.profileHeld !== null && this.profileHeld.owner === this.accountId() ? this.profileHeld.value : null;
  }

  collaborations(): Collaboration[] | null {
    return this.collaborationsHeld !== null && this.collaborationsHeld.owner === this.accountId() ? this.collaborationsHeld.value : null;
  }

  /** The server list has been read for the signed-in account. */
  listKnown(): boolean {
    const session = this.ports.session.current;
    return session !== null && this.listOwner === session.accountId;
  }

  /** The server list when it belongs to the signed-in account. */
  list(): CanvasListEntry[] | undefined {
    return this.listKnown() ? this.entries : undefined;
  }

  entryOf(canvasId: string): CanvasListEntry | undefined {
    return this.list()?.find((entry) => entry.canvasId === canvasId);
  }

  /** The last list read, whoever it was read for (the watch's own comparisons). */
  lastEntryOf(canvasId: string): CanvasListEntry | undefined {
    return this.entries.find((entry) => entry.canvasId === canvasId);
  }

  /** The rows the live registry follows. */
  liveRows(): LiveCanvasRow[] {
    return this.entries.map((entry) => ({
      canvasId: entry.canvasId,
      revision: entry.revision,
      live: entry.live === true,
      livePaused: entry.livePaused === true,
      generation: typeof entry.generation === 'number' ? entry.generation : null,
      seq: typeof entry.seq === 'number' ? entry.seq : null,
    }));
  }

  /** Passes when the canvas already holds a live slot or one is free; else the limit failure. */
  requireSlot(entry?: CanvasListEntry): void {
    if (occupiesSlot(entry)) return;
    if (!liveSlotFree(this.quota())) throw limitError();
  }

  /** Takes a list read for the account (no change signal: the caller raises it). */
  takeList(list: CanvasListEntry[], accountId: string): void {
    this.entries = list;
    this.listOwner = accountId;
  }

  /** Changes a listed canvas, or adds it when a revision is given. */
  patchEntry(canvasId: string, patch: Partial<CanvasListEntry>, revision?: string): void {
    const index = this.entries.findIndex((entry) => entry.canvasId === canvasId);
    if (index >= 0) {
      this.entries = this.entries.map((entry, at) => (at === index ? { ...entry, ...patch } : entry));
    } else if (revision !== undefined) {
      this.entries = [...this.entries, { canvasId, revision, updatedAt: Math.floor(this.ports.clock.now() / 1000), ...patch }];
    }
    this.ports.changes.signal();
  }

  /** Puts a changed live entry into the list unless it already says the same. */
  replaceEntry(entry: CanvasListEntry): void {
    const index = this.entries.findIndex((known) => known.canvasId === entry.canvasId);
    const known = index >= 0 ? this.entries[index] : undefined;
    if (known && sameLiveEntry(known, entry)) return;
    this.entries = index >= 0 ? this.entries.map((item, at) => (at === index ? entry : item)) : [...this.entries, entry];
  }

  dropEntry(canvasId: string): void {
    this.entries = this.entries.filter((entry) => entry.canvasId !== canvasId);
  }

  // -------------------------------------------------------------------------------------------
  // Reading

  /**
   * Reads the quota, the list, the profile and the collaborations, all four at once (none needs
   * another); a failure of the profile or the collaborations is ignored, one of the quota or the
   * list is the refresh's.
   */
  async refresh(context: OperationContext): Promise<void> {
    const accountId = context.session.accountId;
    const { client } = this.ports;
    const [listed, profile, collaborations] = await Promise.allSettled([
      this.acrossSwitch(context, () => this.loadQuotaAndList(context)),
      this.acrossSwitch(context, () => client.profile(context)),
      this.acrossSwitch(context, () => client.collaborations(context)),
    ]);
    context.assertCurrent();
    if (profile.status === 'fulfilled' && profile.value !== null) this.profileHeld = { owner: accountId, value: profile.value };
    if (collaborations.status === 'fulfilled') this.collaborationsHeld = { owner: accountId, value: collaborations.value };
    this.ports.changes.signal();
    if (listed.status === 'rejected') throw listed.reason;
  }

  async loadQuotaAndList(context: OperationContext): Promise<{ quota: AccountQuota; list: CanvasListEntry[] }> {
    const accountId = context.session.accountId;
    const { client } = this.ports;
    const [quota, list] = await Promise.all([client.quota(context), client.listCanvases(context)]);
    context.assertCurrent();
    this.quotaHeld = { owner: accountId, value: quota };
    this.takeList(list, accountId);
    this.ports.changes.signal();
    return { quota, list };
  }

  /** A background refresh runs (never two at a time). */
  get refreshingData(): boolean {
    return this.refreshing;
  }

  /**
   * Refreshes in the background, ended by the view closing. A failure waits for the next focus or
   * refresh, or, while the quota is still unknown, for the back-off or the browser coming online.
   */
  async backgroundRefresh(): Promise<void> {
    const session = this.ports.session.current;
    if (this.refreshing || session === null) return;
    this.refreshing = true;
    this.retry.cancel();
    const abort = new AbortController();
    const end = () => abort.abort();
    const background = this.ports.life.signal;
    background.addEventListener('abort', end, { once: true });
    try {
      await this.refresh(this.ports.session.context(abort));
      this.retry.reset();
    } catch {
      if (this.ports.session.current === session && !this.ports.life.closed && this.quota() === null) this.retry.schedule();
    } finally {
      this.refreshing = false;
      background.removeEventListener('abort', end);
      abort.abort();
    }
  }

  /** The browser came online: a read the opening screen waits for is asked again at once. */
  wentOnline(): void {
    if (this.ports.session.current === null || this.ports.life.closed || this.quota() !== null) return;
    void this.backgroundRefresh();
  }

  /** The view closed: no read is asked again. */
  stopRetry(): void {
    this.retry.reset();
  }

  /** Leaves a canvas shared with the account; true on success. */
  async leaveCollaboration(token: string): Promise<boolean> {
    const abort = new AbortController();
    try {
      const context = this.ports.session.context(abort);
      await this.ports.client.leaveCollaboration(token, context);
      const kept = this.collaborationsHeld;
      if (kept !== null && kept.owner === context.session.accountId) {
        this.collaborationsHeld = { owner: kept.owner, value: kept.value.filter((row) => row.token !== token) };
        this.ports.changes.signal();
      }
      return true;
    } catch {
      return false;
    } finally {
      abort.abort();
    }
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
    const { store, bridge } = this.ports;
    const running = () => store.getState().switching || bridge.guard.switching;
    if (!running() || signal.aborted) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const done = () => {
        stop();
        signal.removeEventListener('abort', done);
        resolve();
      };
      const stop = store.subscribe(() => {
        if (!running()) done();
      });
      signal.addEventListener('abort', done, { once: true });
    });
  }

  // -------------------------------------------------------------------------------------------
  // The catalogue

  /** The catalogue when it belongs to the signed-in account. */
  summaries(): Catalogue | null {
    const session = this.ports.session.current;
    return session !== null && this.catalogue?.owner === session.accountId ? this.catalogue : null;
  }

  /** Keeps the summaries of one workspace of the session's user. */
  rememberSummaries(session: ClientSession, local: boolean, summaries: CanvasSummary[]): void {
    const cache: Catalogue = this.catalogue?.owner === session.accountId ? { ...this.catalogue } : { owner: session.accountId };
    if (local) cache.local = summaries;
    else cache.account = summaries;
    this.catalogue = cache;
  }

  /**
   * The read of the catalogue for the workspace shown now has ended, with the summaries or without
   * them: nothing more will be learnt of the workspace not shown until the next workspace change.
   */
  catalogueSettled(): boolean {
    return this.catalogueKey !== '' && this.catalogueEnded === this.catalogueKey && this.catalogueKey === this.keyOfShown();
  }

  /**
   * The account and the workspace shown, while no switch runs and the store's workspace is the
   * one the native side shows. The first load of the shown workspace is not waited for: loading
   * it does not change which workspace it is, and the catalogue of the other one does not depend
   * on it. (A page opened while the native side shows the account's workspace learns that before
   * its load, and has no key until the store's scope follows.)
   */
  private keyOfShown(): string | null {
    const session = this.ports.session.current;
    const state = this.ports.store.getState();
    if (session === null || state.switching || state.scopeKey !== this.ports.bridge.guard.currentScopeKey()) return null;
    return `${session.accountId}|${state.scopeKey}|${state.generation}`;
  }

  /** Reads the catalogue of the workspace not shown once per shown workspace and generation. */
  reconcileCatalogue(usersOwn: boolean): void {
    const session = this.ports.session.current;
    const key = this.keyOfShown();
    if (session === null || key === null || !usersOwn) return;
    if (key === this.catalogueKey) return;
    this.catalogueKey = key;
    void this.cacheInactive(session, this.ports.store.getState().scopeKey, key);
  }

  private async cacheInactive(session: ClientSession, scope: string, key: string): Promise<void> {
    const { bridge, store, options } = this.ports;
    const abort = new AbortController();
    try {
      const entries = await inactiveCatalogue(bridge, this.ports.session.context(abort));
      if (this.ports.session.current !== session || store.getState().scopeKey !== scope) return;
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
        summaries = copy.projects.map((canvas) => summaryOf(canvas, options.isPristineWelcome(canvas), bindings.get(canvas.id) ?? undefined));
      }
      this.rememberSummaries(session, inactiveLocal, summaries);
      this.ports.changes.signal();
    } catch {
      // tried again after the next workspace change
    } finally {
      abort.abort();
      if (this.catalogueKey === key) {
        this.catalogueEnded = key;
        this.ports.changes.signal();
      }
    }
  }

  private readEmergency(scope: string): Workspace | null {
    try {
      const text = this.ports.storage?.getItem(emergencyKey(scope));
      return text == null ? null : parseWorkspace(JSON.parse(text));
    } catch {
      return null;
    }
  }
}

/** Two entries of a live canvas that say the same (mode, generation, name, sequence). */
export function sameLiveEntry(known: CanvasListEntry, entry: CanvasListEntry): boolean {
  return known.live === entry.live && known.generation === entry.generation && known.name === entry.name && known.seq === entry.seq;
}
