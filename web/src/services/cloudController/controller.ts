// The main window's cloud logic, put together from its owners: the held session and its checks
// (session.ts), the one running operation (operations.ts), the account data (accountData.ts), the
// outbox watch (syncWatch.ts), the open canvas's sync (canvasSync.ts), live mode (liveMode.ts), the
// welcome canvas (welcome.ts) and the older local canvases (olderCanvases.ts). This class wires
// them, runs the effects after every change, adopts and ends sessions, and hands out the view. See
// README.md beside it.
import { currentShell } from '../../base/bridge/flag';
import { pageBridge, type NativeBridge } from '../../base/bridge/nativeBridge';
import { CloudClient, type CanvasListEntry, type ClientSession, type SentSessionCheck } from '../cloudSync/client';
import { pageSignals, systemClock, type Clock, type PageSignals } from '../cloudSync/clock';
import type { AccountSessionScope } from '../cloudSync/session';
import type { Language } from '../../base/i18n';
import { sourceText } from '../../base/i18n/translate';
import type { OperationContext } from '../live/cloudPort';
import { readLiveBindings } from '../live/protocol';
import { LiveRegistry } from '../live/registry';
import type { WorkspaceStore } from '../workspace/store';
import { AccountData } from './accountData';
import { CanvasSync } from './canvasSync';
import { Changes, Lifetime, ViewOptions } from './life';
import { LiveMode } from './liveMode';
import { CancellationError } from './messages';
import { deleteLocal, exportLocal, viewLocal, type OlderCanvasPorts } from './olderCanvases';
import { Operations } from './operations';
import { HeldSession } from './session';
import { selectWorkspace, type SelectReply } from './switching';
import { SyncWatch } from './syncWatch';
import type { CanvasMaker, CanvasOrigin, CloudController, CloudControllerOptions } from './types';
import { addAccountCanvas, uploadCanvas, type UploadPorts } from './uploads';
import { buildView, type ControllerActions, type ViewSources } from './view';
import { WelcomeCanvas } from './welcome';
import { bindingBridge, followBindings, localShown, selectAccount, transition, usersOwn, type WorkspacePorts } from './workspaces';

export { liveSlotFree } from './accountData';

const noop = () => undefined;

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export class CloudControllerCore {
  readonly bridge: NativeBridge;
  readonly client: CloudClient;
  readonly registry: LiveRegistry;
  private readonly storage: Storage | undefined;
  private readonly page: PageSignals;
  private readonly clock: Clock;
  private readonly changes = new Changes();
  private readonly life = new Lifetime();
  private readonly options: ViewOptions;
  private readonly operations: Operations;
  private readonly session: HeldSession;
  private readonly data: AccountData;
  private readonly watch = new SyncWatch();
  private readonly liveMode: LiveMode;
  private readonly sync: CanvasSync;
  private readonly welcome: WelcomeCanvas;
  /** The ports of the controller's own transitions (sign-out, showing the account workspace). */
  private readonly workspacePorts: WorkspacePorts;
  /** The ports of the free functions: each gets what it uses. */
  private readonly uploadPorts: UploadPorts;
  private readonly olderPorts: OlderCanvasPorts;
  private readonly viewSources: ViewSources;

  private cachedView: { version: number; language: Language; view: CloudController } | null = null;
  private removals: (() => void)[] = [];
  private effectsQueued = false;
  private signingOut = false;
  /** The view's first screen has painted: the work held until then may run. */
  private painted = false;
  /** Gives the start-up check the page sent already, for the first check only. */
  private takeSentCheck: (() => SentSessionCheck | undefined) | undefined;

  constructor(
    readonly store: WorkspaceStore,
    options: CloudControllerOptions,
  ) {
    this.bridge = options.bridge ?? pageBridge();
    this.page = options.page ?? pageSignals;
    this.clock = options.clock ?? systemClock;
    this.storage = options.storage ?? pageStorage();
    const newId = options.randomUUID ?? (() => crypto.randomUUID());
    this.client = options.client ?? new CloudClient({ bridge: this.bridge, page: this.page, clock: this.clock });
    this.options = new ViewOptions(options);
    this.takeSentCheck = options.takeSentCheck;
    const { changes, life, client, bridge, clock, storage } = this;
    this.operations = new Operations(options.enabled ?? currentShell() !== undefined, changes, life, this.options);
    this.session = new HeldSession({
      client,
      clock,
      page: this.page,
      options: this.options,
      operations: this.operations,
      changes,
      life,
      ended: (session, message) => this.forcedSignOut(session, message),
    });
    this.data = new AccountData({ client, bridge, store, storage, clock, session: this.session, options: this.options, changes, life });
    this.registry = new LiveRegistry({
      store,
      client,
      lease: (lifetime) => this.session.lease(lifetime),
      readBindings: (context) => readLiveBindings(context, bindingBridge({ client, bridge })),
      rows: () => this.data.liveRows(),
      rowsKnown: () => this.data.listKnown(),
      createSession: options.live?.createSession,
      sessionDefaults: options.live?.sessionDefaults,
      environment: options.live?.environment,
    });
    this.registry.onModeChange(() => this.refreshInBackground());
    // Each owner and each free function gets the ports its own interface names, written out here:
    // a workspace transition's seven first, then the rest it uses. No port object is handed on.
    const { operations, session, data, registry, watch, options: viewOptions } = this;
    this.workspacePorts = { store, bridge, registry, session, data, watch, options: viewOptions };
    const live = new LiveMode({ store, bridge, registry, session, data, watch, options: viewOptions, client, operations, changes, newId });
    this.liveMode = live;
    this.sync = new CanvasSync({ store, bridge, registry, session, data, watch, options: viewOptions, client, clock, operations, live, changes, life });
    this.welcome = new WelcomeCanvas({ store, bridge, registry, session, data, watch, options: viewOptions, client, operations, live, changes, storage });
    this.uploadPorts = { store, bridge, registry, session, data, watch, options: viewOptions, client, operations, live, storage, newId };
    this.olderPorts = { store, bridge, registry, session, data, watch, options: viewOptions, operations };
    this.viewSources = { store, bridge, client, registry, storage, options: viewOptions, session, operations, data, watch, sync: this.sync, live, welcome: this.welcome };
    changes.subscribe(() => this.queueEffects());
    void options.firstPaint.then(() => {
      this.painted = true;
      this.queueEffects();
    });
  }

  /** Takes the latest of the options a view may change while it lives (hint, welcome, export, language). */
  updateOptions(next: CloudControllerOptions): void {
    this.options.update(next);
  }

  /** The account session scope the contexts of account calls are leased from. */
  get scope(): AccountSessionScope {
    return this.session.scope;
  }

  // -------------------------------------------------------------------------------------------
  // Observation

  get subscribe(): (listener: () => void) => () => void {
    return this.changes.subscribe;
  }

  get getVersion(): () => number {
    return this.changes.getVersion;
  }

  private changed(): void {
    this.changes.signal();
  }

  // -------------------------------------------------------------------------------------------
  // Life on the page

  /** Starts the controller on the page; returns its end (the view closing). */
  attach(): () => void {
    if (!this.life.open()) return () => this.detach();
    this.registry.attach();
    this.removals = [
      this.store.subscribe(() => this.changed()),
      this.registry.subscribe(() => this.changed()),
      this.page.on('online', this.onOnline),
      this.page.on('offline', this.onOffline),
      this.page.on('focus', this.onFocus),
      this.page.on('visibilitychange', this.onFocus),
      this.client.onSessionEnded(this.session.sessionEndedSignal),
    ];
    void this.startupCheck();
    return () => this.detach();
  }

  private detach(): void {
    if (!this.life.close()) return;
    this.operations.end();
    this.session.detach();
    this.data.stopRetry();
    this.life.endBackground();
    this.watch.stop();
    for (const remove of this.removals.splice(0)) remove();
    this.registry.dispose();
    this.session.scope.switchAccount(null);
  }

  private onOnline = (): void => {
    const again = this.session.wentOnline();
    this.changed();
    if (again) void this.startupCheck();
    this.data.wentOnline();
  };

  private onOffline = (): void => {
    this.session.wentOffline();
    this.changed();
  };

  private onFocus = (): void => {
    if (!this.page.hidden()) this.refreshInBackground();
  };

  // -------------------------------------------------------------------------------------------
  // Sessions

  /** The context of one account call, tied to the abort controller, the scope's lease and the session. */
  context(abort: AbortController): OperationContext {
    return this.session.context(abort);
  }

  /** Holds another session (or none): everything read for the last one is dropped. */
  private adopt(session: ClientSession | null): void {
    this.hold(session);
    this.changed();
  }

  /** `adopt` without telling the view: the caller raises the change signal. */
  private hold(session: ClientSession | null): void {
    this.watch.stop();
    this.registry.stop();
    this.session.adopt(session);
    this.data.forget();
    this.sync.forget();
    this.liveMode.forget();
    this.session.arm();
  }

  private async startupCheck(): Promise<void> {
    if (!this.operations.enabled || this.life.closed) return;
    const sent = this.takeSentCheck?.();
    this.takeSentCheck = undefined;
    await this.session.startupCheck((outcome) => {
      if (outcome.found) {
        this.hold(outcome.session);
        if (outcome.session !== null) {
          this.watch.resume();
          // The account's reads (its data, and the catalogue the effects read) are asked before
          // the view hears of the session: the view draws as soon as it hears, and a read asked
          // after that would reach the native side only once the drawing ended.
          void this.data.backgroundRefresh();
          this.runEffects();
        }
        this.operations.show(outcome.notice);
        return;
      }
      this.operations.show(outcome.notice);
      if (outcome.again) void this.startupCheck();
    }, sent);
  }

  /** Ends a session the native side has already ended: cancel, back to the local workspace, notice. */
  private async forcedSignOut(session: ClientSession, message: string): Promise<void> {
    if (this.session.current !== session || this.life.closed || this.signingOut) return;
    this.operations.stop();
    this.signingOut = true;
    try {
      await this.operations.run('signing_out', async () => {
        try {
          if (this.bridge.guard.workspaceMode === 'cloud') await transition(this.workspacePorts, () => selectWorkspace(this.bridge, null, 'local'));
        } finally {
          if (this.session.current === session) {
            this.watch.pause();
            this.adopt(null);
            this.operations.fail(message);
          }
        }
      });
    } finally {
      this.signingOut = false;
    }
  }

  /** Reads the quota, list, profile and collaborations of the context's account. */
  private refreshAccountData(context: OperationContext): Promise<void> {
    return this.data.refresh(context);
  }

  /** Shows the signed-in account's workspace, with the preferred canvas active when it holds it. */
  selectAccount(preferred?: string | null): Promise<SelectReply> {
    return selectAccount(this.workspacePorts, preferred);
  }

  /** Takes the canvases the sync watch found changed on the server. */
  remoteCheck(changedList: CanvasListEntry[]): Promise<void> {
    return this.sync.remoteCheck(changedList);
  }

  /** Reads the outbox record of the active canvas again. */
  readActiveRecord(): Promise<void> {
    return this.sync.readActiveRecord();
  }

  /** A background refresh of the account data runs. */
  get refreshingData(): boolean {
    return this.data.refreshingData;
  }

  /** The focus and mode-change refresh: only when visible, online and idle, never two at a time. */
  private refreshInBackground(): void {
    if (this.page.hidden() || !this.session.online || this.operations.running !== null || this.session.current === null) return;
    void this.data.backgroundRefresh();
  }

  // -------------------------------------------------------------------------------------------
  // Effects after every change

  private queueEffects(): void {
    if (this.effectsQueued || this.life.closed) return;
    this.effectsQueued = true;
    queueMicrotask(() => {
      this.effectsQueued = false;
      if (!this.life.closed) this.runEffects();
    });
  }

  private runEffects(): void {
    // The registry follows the canvas list too, not only the store; its bindings follow the scope.
    this.registry.reconcile();
    followBindings(this.workspacePorts);
    this.sync.reconcileWatch(this.painted);
    this.sync.reconcileRecord(this.painted);
    this.sync.reconcileOutbox(this.painted);
    // The catalogue read while the local workspace is shown tells which canvases this device keeps
    // for the account, and so what the first screen opens; the one while the account's is shown
    // only lists the local canvases, and waits for the first paint.
    this.data.reconcileCatalogue(usersOwn(this.workspacePorts) && (this.painted || localShown(this.store)));
    this.liveMode.followServerMode(this.idle());
    this.welcome.effect();
  }

  private idle(): boolean {
    const state = this.store.getState();
    return this.operations.idle && !state.switching && !this.store.isTransitioning && !this.store.hasUnsavedChanges && state.status === 'saved';
  }

  // -------------------------------------------------------------------------------------------
  // Actions

  signInBrowser = async (): Promise<void> => {
    await this.operations.run('signing_in', async (abort) => {
      if (this.session.current !== null) throw new Error('Browser login unavailable');
      this.session.showSignInAddress(null);
      const session = await this.client.signInBrowser((url) => this.session.showSignInAddress(url), abort.signal);
      if (abort.signal.aborted || this.life.closed) throw new CancellationError('operation stopped');
      this.adopt(session);
      this.watch.resume();
      await this.refreshAccountData(this.context(abort)).catch(noop);
    });
  };

  signOut = async (): Promise<void> => {
    await this.operations.run('signing_out', async (abort) => {
      this.watch.stop();
      this.watch.pause();
      if (this.bridge.guard.workspaceMode === 'cloud') await transition(this.workspacePorts, () => selectWorkspace(this.bridge, null, 'local'));
      else await this.store.flush();
      await this.client.logout(abort.signal);
      this.adopt(null);
      this.operations.info(sourceText('已退出账号。'));
    });
  };

  cancel = (): void => {
    const stopped = this.operations.stop();
    this.sync.pause();
    if (stopped) this.operations.info(sourceText('操作已取消，本机内容已保留。'));
    else this.changed();
  };

  leaveCollaboration = (token: string): Promise<boolean> => this.data.leaveCollaboration(token);

  sharing = async (canvasId: string, body?: unknown): Promise<unknown> => {
    if (typeof this.client.sharing !== 'function') throw new Error('Sharing unavailable');
    const abort = new AbortController();
    try {
      return await this.client.sharing(canvasId, this.context(abort), body);
    } finally {
      abort.abort();
    }
  };

  refresh = async (): Promise<void> => {
    this.welcome.forgetAttempt();
    await this.operations.run('refreshing', async (abort) => {
      await this.refreshAccountData(this.context(abort));
      await this.readActiveRecord();
    });
  };

  refreshData = (): void => this.refreshInBackground();

  openCanvas = (rowId: string): Promise<boolean> => this.sync.open(this.view().state.canvases.find((entry) => entry.id === rowId), rowId);

  openByItself = (rowId: string): Promise<boolean> => this.sync.openByItself(this.view().state.canvases.find((entry) => entry.id === rowId), rowId);

  resolveConflict = (): Promise<void> => this.sync.resolveConflict();

  resumeSync = (): Promise<void> => this.sync.resumeSync();

  isLiveCanvas = (canvasId: string): boolean => this.liveMode.isLive(canvasId);

  addLocalCanvas = (make: CanvasMaker): Promise<boolean> => addAccountCanvas(this.uploadPorts, make);

  upload = async (canvasId: string, origin: CanvasOrigin, rethrow = false): Promise<void> => {
    await this.operations.run('uploading', (abort) => uploadCanvas(this.uploadPorts, canvasId, origin, abort), rethrow);
  };

  toggleCanvas = async (rowId: string, on: boolean, strict = false): Promise<void> => {
    const row = this.view().state.canvases.find((entry) => entry.id === rowId);
    const refuse = (reason: string) => {
      if (strict) throw new CancellationError(reason);
    };
    if (row === undefined) return refuse('unknown canvas');
    if (!usersOwn(this.workspacePorts)) return refuse('workspace is not the account');
    if (this.session.current === null) return refuse('signed out');
    if (!this.session.online) return refuse('offline');
    if (!this.operations.enabled) return refuse('cloud unavailable');
    if (strict && row.kind !== 'cloud') throw new CancellationError('not a cloud canvas');
    if (on) {
      if (this.data.entryOf(rowId) !== undefined) {
        await this.operations.run('refreshing', (abort) => this.liveMode.enableListed(rowId, abort), strict);
      } else {
        await this.upload(rowId, row.origin, strict);
      }
      return;
    }
    await this.operations.run('refreshing', (abort) => this.liveMode.removeCloudCanvas(rowId, abort), strict);
  };

  deleteCloudCanvas = async (rowId: string): Promise<boolean> => {
    try {
      await this.toggleCanvas(rowId, false, true);
      return true;
    } catch {
      return false;
    }
  };

  loadHistory = (canvasId?: string): Promise<void> => this.liveMode.loadHistory(canvasId);

  restoreCheckpoint = (seq: number, canvasId?: string): Promise<void> => this.liveMode.restoreCheckpoint(seq, canvasId);

  retryWelcome = (): void => this.welcome.retry();

  viewLocal = (): Promise<void> => viewLocal(this.olderPorts);

  exportLocal = (canvasId: string): Promise<boolean> => exportLocal(this.olderPorts, canvasId);

  deleteLocal = (canvasId: string): Promise<void> => deleteLocal(this.olderPorts, canvasId);

  // -------------------------------------------------------------------------------------------
  // The view

  private readonly actions: ControllerActions = {
    signInBrowser: this.signInBrowser,
    signOut: this.signOut,
    cancel: this.cancel,
    leaveCollaboration: this.leaveCollaboration,
    sharing: this.sharing,
    refresh: this.refresh,
    refreshData: this.refreshData,
    openCanvas: this.openCanvas,
    openByItself: this.openByItself,
    resolveConflict: this.resolveConflict,
    resumeSync: this.resumeSync,
    isLiveCanvas: this.isLiveCanvas,
    upload: this.upload,
    addLocalCanvas: this.addLocalCanvas,
    toggleCanvas: this.toggleCanvas,
    deleteCloudCanvas: this.deleteCloudCanvas,
    loadHistory: this.loadHistory,
    restoreCheckpoint: this.restoreCheckpoint,
    retryWelcome: this.retryWelcome,
    viewLocal: this.viewLocal,
    exportLocal: this.exportLocal,
    deleteLocal: this.deleteLocal,
  };

  /** The view, built again after every change and every switch of the interface language (its texts and times are written in it). */
  view(): CloudController {
    const version = this.changes.getVersion();
    const language = this.options.language();
    const cached = this.cachedView;
    if (cached !== null && cached.version === version && cached.language === language) return cached.view;
    const view = buildView(this.viewSources, this.actions);
    this.cachedView = { version, language, view };
    return view;
  }
}
