// The main window's live canvases: which canvases of the account workspace are live, one session
// per live canvas that is open or still has unsent work, the user's edits of those canvases routed
// into their sessions, and the canvases the sessions publish written back into the workspace. Also
// the rule that merges a live canvas into the workspace when it is opened live, and the watch that
// notices when a paused live canvas is switched on again elsewhere.
import { isValidCloudCanvas, newId, normalizeWorkspace, type Canvas, type Workspace } from '../../base/model/document';
import type { OperationContext } from './cloudPort';
import { diffCanvas } from '@kelpdawn/contract';
import { parseBinding, type LiveApi, type LiveModeSignal } from './protocol';
import { recoveryCopy } from './recovery';
import { LiveSession, type LiveSessionOptions, type LiveStatus } from './session';

/** One cloud canvas as the controller's canvas list reports it. */
export interface LiveCanvasRow {
  canvasId: string;
  revision?: string | null;
  live?: boolean;
  livePaused?: boolean;
  generation?: number | null;
  seq?: number | null;
}

/** What the registry uses of the workspace store. */
export interface RegistryStore {
  getState(): { workspace: Workspace | null; scopeKey: string; generation: number; switching: boolean; recovered: boolean };
  subscribe(listener: () => void): () => void;
  change(edit: Workspace | ((current: Workspace) => Workspace), origin?: 'local' | 'remote'): void;
  /** Tells the listener of every local edit; returns the unsubscribe. */
  onLocalChange(listener: (before: Workspace, after: Workspace) => Promise<unknown> | void | undefined): () => void;
}

/** What the registry uses of the cloud client: the live routes, when it offers them. */
export interface LiveClient {
  liveApi?(canvasId: string, context: OperationContext): LiveApi;
}

/** The part of a session the registry drives. */
export type RegistrySession = Pick<LiveSession, 'start' | 'edit' | 'retry' | 'stop' | 'getRecovery' | 'resolveConflict'> &
  Partial<Pick<LiveSession, 'blockedCode'>>;

export interface RegistryEnvironment {
  online(): boolean;
  /** Page events: "online", "offline" and "visibilitychange" are listened to. */
  events?: EventTarget;
  hidden(): boolean;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface LiveRegistryOptions {
  store: RegistryStore;
  client: LiveClient | null;
  /** The account lease for a session's lifetime; null when nobody is signed in. */
  lease(lifetime: AbortSignal): OperationContext | null;
  /** The binding map of the account's outbox. */
  readBindings(context: OperationContext): Promise<Record<string, string>>;
  rows(): readonly LiveCanvasRow[];
  /** The rows belong to the signed-in account. */
  rowsKnown(): boolean;
  createSession?(options: LiveSessionOptions): RegistrySession;
  /** Options every session gets besides the registry's own (the journal's factory, the clock). */
  sessionDefaults?: Pick<LiveSessionOptions, 'factory' | 'environment'>;
  environment?: RegistryEnvironment;
}

interface Entry {
  session: RegistrySession;
  lifetime: AbortController;
  status: LiveStatus;
}

function pageEnvironment(): RegistryEnvironment {
  const page = globalThis as { navigator?: { onLine?: boolean }; document?: { hidden?: boolean }; window?: EventTarget };
  return {
    online: () => page.navigator?.onLine !== false,
    events: page.window,
    hidden: () => page.document?.hidden === true,
    setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

export class LiveRegistry {
  private readonly options: LiveRegistryOptions;
  private readonly env: RegistryEnvironment;
  private bindings: { scope: string; map: Record<string, string> } | null = null;
  /** Counts the loads begun: only the latest one keeps what it read. */
  private loads = 0;
  private asked: string | null = null;
  private readonly entries = new Map<string, Entry>();
  private readonly usedRecoveryKeys = new Set<string>();
  private readonly listeners = new Set<() => void>();
  private readonly modeListeners = new Set<() => void>();
  private watch: { key: string; stop(): void; wake(): void } | null = null;
  private version = 0;
  private disposed = true;
  private unsubscribe: () => void = () => undefined;
  private stopJournalling: () => void = () => undefined;

  constructor(options: LiveRegistryOptions) {
    this.options = options;
    this.env = options.environment ?? pageEnvironment();
  }

  /** Listens to the store's local edits and to the page; `dispose` undoes it. */
  attach(): void {
    if (!this.disposed) return;
    this.disposed = false;
    this.stopJournalling = this.options.store.onLocalChange(this.onLocalChange);
    this.unsubscribe = this.options.store.subscribe(() => this.reconcile());
    this.env.events?.addEventListener('online', this.onOnline);
    this.env.events?.addEventListener('offline', this.onConditions);
    this.env.events?.addEventListener('visibilitychange', this.onConditions);
    this.reconcile();
  }

  // -------------------------------------------------------------------------------------------
  // Observation

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** The live mode of some canvas may have changed (the controller reads the list again); returns the unsubscribe. */
  onModeChange = (listener: () => void): (() => void) => {
    this.modeListeners.add(listener);
    return () => {
      this.modeListeners.delete(listener);
    };
  };

  private modeChanged(): void {
    for (const listener of [...this.modeListeners]) listener();
  }

  /** Changes whenever anything the window shows of the registry changed. */
  getVersion = (): number => this.version;

  private redraw(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
    this.reconcile();
  }

  private get activeId(): string | undefined {
    return this.options.store.getState().workspace?.activeProjectId;
  }

  /** The active canvas of the workspace is bound. */
  get active(): boolean {
    const id = this.activeId;
    return id !== undefined && this.isBound(id);
  }

  /** The status of the active canvas's session; "connecting" while it has none. */
  get status(): LiveStatus {
    const id = this.activeId;
    return (id !== undefined ? this.entries.get(id)?.status : undefined) ?? 'connecting';
  }

  get session(): RegistrySession | undefined {
    const id = this.activeId;
    return id !== undefined ? this.entries.get(id)?.session : undefined;
  }

  /** The canvases that have a session now. */
  get sessionIds(): string[] {
    return [...this.entries.keys()];
  }

  statusOf(canvasId: string): LiveStatus | undefined {
    return this.entries.get(canvasId)?.status;
  }

  /** The code of the failure that blocked the canvas's session, while it is blocked by one. */
  blockedCodeOf(canvasId: string): string | undefined {
    const entry = this.entries.get(canvasId);
    return entry?.status === 'conflict' ? entry.session.blockedCode : undefined;
  }

  // -------------------------------------------------------------------------------------------
  // Bindings

  /**
   * Reads the binding map for the scope (empty without a lease or live routes) and keeps it, unless
   * a later load began meanwhile: the map read last is the one kept, whichever read ends first.
   * `known` is the map when the caller already holds it (read with the workspace it was loaded with).
   */
  async load(scope: string, lease?: OperationContext | null, known?: Record<string, string>): Promise<void> {
    const ticket = ++this.loads;
    this.asked = scope;
    let map: Record<string, string> = {};
    if (lease && this.options.client?.liveApi) {
      map = known ?? (await this.options.readBindings(lease));
      lease.assertCurrent();
    }
    if (ticket !== this.loads) return;
    this.bindings = { scope, map };
    this.redraw();
  }

  /** The scope the last load was asked for, read or not (null before the first). */
  get askedScope(): string | null {
    return this.asked;
  }

  getBinding(canvasId: string): string | undefined {
    const kept = this.bindings;
    if (kept === null || kept.scope !== this.options.store.getState().scopeKey) return undefined;
    return Object.prototype.hasOwnProperty.call(kept.map, canvasId) ? kept.map[canvasId] : undefined;
  }

  isBound(canvasId: string): boolean {
    const binding = parseBinding(this.getBinding(canvasId));
    if (!binding.enabled) return false;
    if (!this.options.rowsKnown()) return true;
    const row = this.options.rows().find((entry) => entry.canvasId === canvasId);
    if (row === undefined || row.livePaused === true) return false;
    return row.generation === undefined || row.generation === null || row.generation === binding.generation;
  }

  // -------------------------------------------------------------------------------------------
  // Sessions

  ensure(canvasId: string): RegistrySession | undefined {
    if (this.disposed) return undefined;
    const existing = this.entries.get(canvasId);
    if (existing !== undefined) return existing.session;
    const client = this.options.client;
    if (!this.isBound(canvasId) || !client?.liveApi) return undefined;
    const lifetime = new AbortController();
    const context = this.options.lease(lifetime.signal);
    if (context === null) return undefined;
    const store = this.options.store;
    const state = store.getState();
    const recoveryKey = `${state.scopeKey}/${state.generation}/${canvasId}`;
    let local: Canvas | undefined;
    if (state.recovered && !this.usedRecoveryKeys.has(recoveryKey)) {
      local = state.workspace?.projects.find((canvas) => canvas.id === canvasId);
    }
    const onProject = (canvas: Canvas) => {
      const now = store.getState();
      if (lifetime.signal.aborted || !this.isBound(canvasId) || now.switching) return;
      const current = now.workspace?.projects.find((entry) => entry.id === canvasId);
      if (current === undefined) return;
      let copy: Canvas | undefined;
      if (local !== undefined) {
        if (diffCanvas(local, canvas).length > 0) copy = recoveryCopy(local);
        this.usedRecoveryKeys.add(recoveryKey);
        local = undefined;
      }
      if (copy === undefined && diffCanvas(current, canvas).length === 0) return;
      store.change((workspace) => {
        const index = workspace.projects.findIndex((entry) => entry.id === canvasId);
        if (index < 0) return workspace;
        const shown: Canvas = { ...canvas, viewport: workspace.projects[index].viewport };
        const projects = workspace.projects.map((entry, at) => (at === index ? shown : entry));
        if (copy !== undefined) projects.push(copy);
        return { ...workspace, projects };
      }, 'remote');
    };
    const entry: Entry = { session: undefined as unknown as RegistrySession, lifetime, status: 'connecting' };
    const sessionOptions: LiveSessionOptions = {
      ...this.options.sessionDefaults,
      accountId: context.session.accountId,
      canvasId,
      api: client.liveApi(canvasId, context),
      baseRevision: parseBinding(this.getBinding(canvasId)).revision,
      onProject,
      onModeChanged: () => {
        if (!lifetime.signal.aborted) this.modeChanged();
      },
      onStatus: (status) => {
        if (this.entries.get(canvasId) !== entry || lifetime.signal.aborted || entry.status === status) return;
        entry.status = status;
        this.redraw();
      },
    };
    entry.session = (this.options.createSession ?? ((made) => new LiveSession(made)))(sessionOptions);
    this.entries.set(canvasId, entry);
    entry.session.start().catch(() => {
      if (this.entries.get(canvasId) !== entry || lifetime.signal.aborted) return;
      entry.status = 'error';
      this.redraw();
    });
    return entry.session;
  }

  private remove(canvasId: string): void {
    const entry = this.entries.get(canvasId);
    if (entry === undefined) return;
    this.entries.delete(canvasId);
    entry.lifetime.abort();
    entry.session.stop();
  }

  /** Ends every session; called before every workspace switch and when the window goes away. */
  stop(): void {
    for (const id of [...this.entries.keys()]) this.remove(id);
    this.stopWatch();
  }

  dispose(): void {
    if (this.disposed) return;
    this.stop();
    this.disposed = true;
    this.unsubscribe();
    this.stopJournalling();
    this.env.events?.removeEventListener('online', this.onOnline);
    this.env.events?.removeEventListener('offline', this.onConditions);
    this.env.events?.removeEventListener('visibilitychange', this.onConditions);
  }

  /** Routes local edits of bound canvases into their sessions. */
  private onLocalChange = (before: Workspace, after: Workspace): Promise<unknown> | undefined => {
    const previous = new Map(before.projects.map((canvas) => [canvas.id, canvas]));
    const edits: Promise<void>[] = [];
    for (const canvas of after.projects) {
      const old = previous.get(canvas.id);
      if (old === undefined || old === canvas || !this.isBound(canvas.id)) continue;
      const session = this.ensure(canvas.id);
      if (session !== undefined) edits.push(session.edit(old, canvas));
    }
    return edits.length > 0 ? Promise.all(edits) : undefined;
  };

  private onOnline = (): void => {
    for (const entry of this.entries.values()) entry.session.retry();
    this.reconcile();
  };

  private onConditions = (): void => {
    this.reconcile();
  };

  /** Keeps the sessions the window needs and ends the others; runs after every redraw. */
  reconcile(): void {
    if (this.disposed) return;
    const active = this.activeId;
    for (const [id, entry] of [...this.entries]) {
      if (!this.isBound(id) || (id !== active && entry.status === 'synced')) this.remove(id);
    }
    const state = this.options.store.getState();
    if (active !== undefined && !state.switching && this.isBound(active)) this.ensure(active);
    this.reconcileWatch();
  }

  // -------------------------------------------------------------------------------------------
  // Paused-mode watch

  private reconcileWatch(): void {
    const state = this.options.store.getState();
    const active = this.activeId;
    const client = this.options.client;
    const row = active === undefined ? undefined : this.options.rows().find((entry) => entry.canvasId === active);
    const wanted =
      active !== undefined &&
      state.scopeKey !== 'local' &&
      row?.livePaused === true &&
      this.env.online() &&
      !state.switching &&
      client?.liveApi !== undefined;
    const key = wanted ? `${state.scopeKey}/${active}/${row?.generation ?? 0}` : '';
    if (this.watch !== null && this.watch.key === key) {
      this.watch.wake();
      return;
    }
    this.stopWatch();
    if (!wanted || client?.liveApi === undefined) return;
    const lifetime = new AbortController();
    const context = this.options.lease(lifetime.signal);
    if (context === null) return;
    const api = client.liveApi(active as string, context);
    const watch = new PausedModeWatch({
      generation: row?.generation ?? 0,
      waitMode: (generation, signal) => api.waitMode(generation, signal),
      onNews: () => this.modeChanged(),
      environment: this.env,
    });
    this.watch = {
      key,
      stop: () => {
        lifetime.abort();
        watch.stop();
      },
      wake: () => watch.wake(),
    };
    watch.start();
  }

  private stopWatch(): void {
    this.watch?.stop();
    this.watch = null;
  }
}

// ---------------------------------------------------------------------------------------------
// Paused-mode watch

/** The first failure waits twice this; after a reply the next failure waits 1 s. */
const WATCH_START_MS = 1_000;
const WATCH_AFTER_REPLY_MS = 100;
const WATCH_MAX_MS = 30_000;

export interface PausedModeWatchOptions {
  generation: number;
  waitMode(generation: number, signal: AbortSignal): Promise<LiveModeSignal>;
  /** A reply says the canvas may be live again: the controller reloads its canvas list. */
  onNews(): void;
  environment: Pick<RegistryEnvironment, 'hidden' | 'setTimeout' | 'clearTimeout'>;
}

/** Polls the mode of a paused live canvas while the page is visible. */
export class PausedModeWatch {
  private readonly options: PausedModeWatchOptions;
  private readonly abort = new AbortController();
  private previous = WATCH_START_MS;
  private timer: unknown = undefined;
  private out = false;
  private stopped = false;

  constructor(options: PausedModeWatchOptions) {
    this.options = options;
  }

  start(): void {
    this.poll();
  }

  /** The page may have become visible: poll at once unless a poll is out. */
  wake(): void {
    if (this.stopped || this.out || this.options.environment.hidden()) return;
    this.clearTimer();
    this.poll();
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer();
    this.abort.abort();
  }

  private clearTimer(): void {
    if (this.timer !== undefined) this.options.environment.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private later(ms: number): void {
    this.clearTimer();
    this.timer = this.options.environment.setTimeout(() => {
      this.timer = undefined;
      this.poll();
    }, ms);
  }

  private poll(): void {
    if (this.stopped || this.out || this.options.environment.hidden()) return;
    this.out = true;
    this.options.waitMode(this.options.generation, this.abort.signal).then(
      (reply) => {
        this.out = false;
        if (this.stopped) return;
        this.previous = WATCH_AFTER_REPLY_MS;
        if (reply.generation !== this.options.generation || reply.live) this.options.onNews();
        if (!this.stopped) this.later(WATCH_AFTER_REPLY_MS);
      },
      () => {
        this.out = false;
        if (this.stopped) return;
        const delay = Math.min(Math.max(this.previous * 2, WATCH_START_MS), WATCH_MAX_MS);
        this.previous = delay;
        this.later(delay);
      },
    );
  }
}

// ---------------------------------------------------------------------------------------------
// Opening a canvas live

/** The outbox record's parts the merge reads. */
export interface MergeOutboxRecord {
  pending?: unknown;
  blocked?: string | null;
  latest?: { project?: Canvas } | null;
}

/**
 * The workspace with the live canvas opened: local content that would be lost is kept as a copy,
 * the canvas replaces its workspace version (keeping the local viewport) and becomes the active one.
 */
export function mergeLiveCanvas(
  workspace: Workspace,
  live: Canvas,
  record: MergeOutboxRecord | null | undefined,
  wasBound: boolean,
  copyName: string,
): { workspace: Workspace; recovered: boolean } {
  if (!isValidCloudCanvas(live)) throw new Error('Invalid live canvas');
  const index = workspace.projects.findIndex((canvas) => canvas.id === live.id);
  const held = index >= 0 ? workspace.projects[index] : undefined;
  const projects = [...workspace.projects];
  let recovered = false;
  const unsent = record != null && (record.pending != null || record.blocked != null);
  if (!wasBound && (unsent || (record == null && held !== undefined))) {
    const source = held ?? record?.latest?.project;
    if (source !== undefined) {
      projects.push({ ...source, id: newId(), name: copyName });
      recovered = true;
    }
  }
  const canvas: Canvas = wasBound && held !== undefined ? held : { ...live, viewport: held?.viewport ?? live.viewport };
  if (index >= 0) projects[index] = canvas;
  else projects.push(canvas);
  return { workspace: normalizeWorkspace({ ...workspace, projects, activeProjectId: live.id }), recovered };
}
