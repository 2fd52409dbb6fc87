// The main window's workspace document and its save loop. Every edit replaces the document in
// memory at once; 200 ms later it is copied into local storage (the emergency copy) and 500 ms
// after the last edit the whole document goes to `save_workspace`. Saves run one at a time in the
// order they were asked for; a failed save is retried every 5 seconds. The store also moves the
// interface between workspaces without mixing their documents.
import { newWorkspace } from '../../base/defaults/newItems';
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import { failureText } from '../../base/bridge/nativeBridge';
import { translate } from '../../base/i18n/translate';
import { CANVAS_TOO_LARGE, canvasJsonBytes } from '../../base/model/canvasBytes';
import { CLOUD_CANVAS_BYTES, isUntouchedCanvas, isValidWorkspace, normalizeWorkspace, parseWorkspace, type Canvas, type Workspace } from '../../base/model/document';

export const EMERGENCY_KEY = 'orvel-emergency-v1';
export const CLOUD_SAVED_EVENT = 'kelpdawn-cloud-workspace-saved';
export const SAVE_DELAY_MS = 500;
export const EMERGENCY_DELAY_MS = 200;
export const RETRY_INTERVAL_MS = 5_000;

export const STORE_ERRORS = {
  journalUnavailable: 'Live edit journal is unavailable',
  changedBeforeSaving: 'Workspace scope changed before saving.',
  changedWhileSaving: 'Workspace scope changed while saving.',
  changedWhileLoading: 'Workspace scope changed while loading.',
  notReadyToSave: 'The workspace is not ready to save.',
  transitionRunning: 'A workspace change is already in progress.',
  notReadyToChange: 'The workspace is not ready to change accounts.',
} as const;

/**
 * Whether the edit takes a canvas of an account workspace past the cloud's limit on its compact
 * JSON text: the native side refuses to store such a workspace whole, and the live service such a
 * change, so every later edit of every canvas would go unsaved. A canvas already past it (kept
 * from before) may still shrink. Only the canvases the edit replaced are measured.
 */
export function outgrowsCloudLimit(before: Workspace, after: Workspace): boolean {
  if (after.projects === before.projects) return false;
  const previous = new Map(before.projects.map((canvas) => [canvas.id, canvas]));
  for (const canvas of after.projects) {
    const old = previous.get(canvas.id);
    if (old === canvas) continue;
    const bytes = canvasJsonBytes(canvas);
    if (bytes > CLOUD_CANVAS_BYTES && (old === undefined || bytes > canvasJsonBytes(old))) return true;
  }
  return false;
}

/** The local-storage key of the emergency copy of a scope. */
export function emergencyKey(scopeKey: string): string {
  return scopeKey === 'local' ? EMERGENCY_KEY : `${EMERGENCY_KEY}:${scopeKey}`;
}

export type SaveStatus = 'saved' | 'saving' | 'error';
export type EditOrigin = 'local' | 'remote';
export type Edit = Workspace | ((current: Workspace) => Workspace);
/** What a transition's extra-canvas function gives: a canvas to add, or none. */
export type MadeCanvas = Canvas | null | undefined;

/** What a workspace load or switch replies (the load result of the library). */
export interface LoadedWorkspace {
  workspace: Workspace | null;
  recovered?: boolean;
  assetsDir?: string;
  [member: string]: unknown;
}

/** The observed values of the store; a new object after every change. */
export interface WorkspaceState {
  workspace: Workspace | null;
  scopeKey: string;
  generation: number;
  switching: boolean;
  status: SaveStatus;
  loadError: string;
  saveError: string;
  recovered: boolean;
}

/**
 * Told of every local edit (before, after); a live canvas's journal records the edit and returns
 * the promise of its write.
 */
export type LocalChangeListener = (before: Workspace, after: Workspace) => Promise<unknown> | void | undefined;

/** Says whether the window may close, and the workspace change, now (false: not now). */
export type CloseVeto = () => boolean;

export interface WorkspaceStoreOptions {
  bridge: NativeBridge;
  /** The page's local storage; undefined when it cannot be used. */
  storage?: Storage;
  /** Receives the save event and gives the pointer, key and unload events. */
  events?: EventTarget;
  /** The default workspace of a scope that has none stored. */
  createWorkspace?: () => Workspace;
}

interface JournalPair {
  before: Workspace;
  after: Workspace;
}

const noop = () => {};

/** Adds the value to the set; returns its removal (a value added twice counts once). */
function adding<T>(set: Set<T>, value: T): () => void {
  set.add(value);
  return () => {
    set.delete(value);
  };
}

function errorText(error: unknown): string {
  return failureText(error);
}

export class WorkspaceStore {
  /** Always the latest document, for reading inside callbacks. */
  current: Workspace | null = null;

  private state: WorkspaceState;
  private readonly listeners = new Set<() => void>();
  private readonly closeVetoes = new Set<CloseVeto>();
  private readonly localChangeListeners = new Set<LocalChangeListener>();
  private readonly fittedListeners = new Set<() => void>();
  private readonly refusedListeners = new Set<(reason: string) => void>();
  private readonly bridge: NativeBridge;
  private readonly storage: Storage | undefined;
  private readonly events: EventTarget | undefined;
  private readonly createWorkspace: () => Workspace;

  private changeCount = 0;
  private savedCount = 0;
  private saveChain: Promise<void> = Promise.resolve();
  private ready = false;
  private transitioning = false;
  private saveTimer: ReturnType<typeof setTimeout> | undefined;
  private emergencyTimer: ReturnType<typeof setTimeout> | undefined;
  private retryTimer: ReturnType<typeof setInterval> | undefined;
  private readonly journalWrites = new Set<Promise<unknown>>();
  private readonly failedJournalWrites: JournalPair[] = [];
  private loadStarted = false;
  private attachedCount = 0;
  private readonly boundChanges = new Map<number, (edit: Edit, origin?: EditOrigin) => void>();

  constructor(options: WorkspaceStoreOptions) {
    this.bridge = options.bridge;
    this.storage = options.storage;
    this.events = options.events;
    this.createWorkspace = options.createWorkspace ?? newWorkspace;
    this.state = {
      workspace: null,
      scopeKey: options.bridge.guard.currentScopeKey(),
      generation: 0,
      switching: false,
      status: 'saved',
      loadError: '',
      saveError: '',
      recovered: false,
    };
  }

  // -------------------------------------------------------------------------------------------
  // Observation

  getState = (): WorkspaceState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private update(patch: Partial<WorkspaceState>): void {
    const next = { ...this.state, ...patch };
    const keys = Object.keys(patch) as (keyof WorkspaceState)[];
    if (keys.every((key) => next[key] === this.state[key])) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  // -------------------------------------------------------------------------------------------
  // What others are told, and what they may refuse; every registration returns its removal

  /** Adds a veto against closing the window and changing the workspace (media work running, say). */
  addCloseVeto(veto: CloseVeto): () => void {
    return adding(this.closeVetoes, veto);
  }

  /** Whether the window may close now: the vetoes are asked in turn until one says no. */
  canClose(): boolean {
    for (const veto of [...this.closeVetoes]) if (!veto()) return false;
    return true;
  }

  /** Local edits, as they are made (a live canvas's journal). */
  onLocalChange(listener: LocalChangeListener): () => void {
    return adding(this.localChangeListeners, listener);
  }

  /** An edit had to be shortened to fit the saving limits. */
  onContentFitted(listener: () => void): () => void {
    return adding(this.fittedListeners, listener);
  }

  /** A local edit was refused for its size (the reason `CANVAS_TOO_LARGE`), for the view to say so. */
  onEditRefused(listener: (reason: string) => void): () => void {
    return adding(this.refusedListeners, listener);
  }

  /** Tells the local-change listeners; the promise of the journal writes they began, or undefined when none began one. */
  private tellLocalChange(before: Workspace, after: Workspace): Promise<unknown> | undefined {
    const writes: Promise<unknown>[] = [];
    for (const listener of [...this.localChangeListeners]) {
      const write = listener(before, after);
      if (write) writes.push(write);
    }
    return writes.length === 0 ? undefined : writes.length === 1 ? writes[0] : Promise.all(writes);
  }

  get scopeKey(): string {
    return this.state.scopeKey;
  }

  get generation(): number {
    return this.state.generation;
  }

  /** The store exists for the page: attached to it and not yet detached. */
  get attached(): boolean {
    return this.attachedCount > 0;
  }

  get isTransitioning(): boolean {
    return this.transitioning;
  }

  get hasUnsavedChanges(): boolean {
    return this.changeCount !== this.savedCount;
  }

  dismissRecovery = (): void => {
    this.update({ recovered: false });
  };

  // -------------------------------------------------------------------------------------------
  // Life on the page

  /**
   * Starts the store on the page: the first call loads the workspace; every attachment runs the
   * retry interval and listens to pointer and key releases. Returns the detach function.
   */
  attach(): () => void {
    this.attachedCount += 1;
    if (this.attachedCount === 1) {
      this.armRetry();
      this.events?.addEventListener('pointerup', this.onRelease);
      this.events?.addEventListener('keyup', this.onRelease);
      this.events?.addEventListener('beforeunload', this.onBeforeUnload);
    }
    if (!this.loadStarted) {
      this.loadStarted = true;
      void this.initialLoad();
    }
    let detached = false;
    return () => {
      if (detached) return;
      detached = true;
      this.attachedCount -= 1;
      if (this.attachedCount > 0) return;
      this.disarmRetry();
      this.events?.removeEventListener('pointerup', this.onRelease);
      this.events?.removeEventListener('keyup', this.onRelease);
      this.events?.removeEventListener('beforeunload', this.onBeforeUnload);
    };
  }

  /**
   * The retry: every 5 s, a save while unsaved changes exist. It runs only while they do (it is
   * started with the first of them and ends once everything is saved), so a store at rest wakes
   * nothing.
   */
  private armRetry(): void {
    if (this.retryTimer !== undefined || this.attachedCount === 0 || !this.hasUnsavedChanges) return;
    this.retryTimer = setInterval(() => {
      if (!this.hasUnsavedChanges) this.disarmRetry();
      else if (this.ready) this.save().catch(noop);
    }, RETRY_INTERVAL_MS);
  }

  private disarmRetry(): void {
    clearInterval(this.retryTimer);
    this.retryTimer = undefined;
  }

  private onRelease = (): void => {
    this.writeEmergencyCopy();
  };

  private onBeforeUnload = (event: Event): void => {
    if (!this.canClose()) {
      event.preventDefault();
      return;
    }
    if (this.hasUnsavedChanges) {
      this.writeEmergencyCopy();
      this.flush().catch(noop);
    }
  };

  // -------------------------------------------------------------------------------------------
  // Edits

  /** `change` for a view rendered with the given store generation: edits from older views are ignored. */
  changeFor(generation: number): (edit: Edit, origin?: EditOrigin) => void {
    let bound = this.boundChanges.get(generation);
    if (!bound) {
      bound = (edit, origin) => this.change(edit, origin, generation);
      this.boundChanges.clear();
      this.boundChanges.set(generation, bound);
    }
    return bound;
  }

  change = (edit: Edit, origin: EditOrigin = 'local', viewGeneration?: number): void => {
    const before = this.current;
    if (!before || this.transitioning || !this.ready) return;
    if (viewGeneration !== undefined && viewGeneration < this.state.generation) return;
    if (origin === 'remote' && this.failedJournalWrites.length > 0) return;

    const edited = typeof edit === 'function' ? edit(before) : edit;
    if (edited === before) return;
    const after = normalizeWorkspace(edited);
    // A canvas of the account workspace never grows past the cloud's limit: the edit is refused
    // where it is made, and a live canvas composed past it (a draft the service refused) is not
    // taken in.
    if (this.state.scopeKey !== 'local' && outgrowsCloudLimit(before, after)) {
      if (origin === 'local') for (const listener of [...this.refusedListeners]) listener(CANVAS_TOO_LARGE);
      return;
    }
    if (after.projects !== edited.projects) for (const listener of [...this.fittedListeners]) listener();

    if (origin === 'local') {
      const journal = this.tellLocalChange(before, after);
      if (journal) this.trackJournalWrite(journal, { before, after });
    }

    this.current = after;
    this.changeCount += 1;
    this.armRetry();
    this.update({ workspace: after, status: 'saving' });
    this.emergencyTimer ??= setTimeout(() => this.writeEmergencyCopy(), EMERGENCY_DELAY_MS);
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = undefined;
      this.save().catch(noop);
    }, SAVE_DELAY_MS);
  };

  private trackJournalWrite(journal: Promise<unknown>, pair: JournalPair): void {
    this.journalWrites.add(journal);
    journal.then(
      () => {
        this.journalWrites.delete(journal);
      },
      (error: unknown) => {
        this.journalWrites.delete(journal);
        this.failedJournalWrites.push(pair);
        this.writeEmergencyCopy();
        this.update({ saveError: errorText(error), status: 'error' });
      },
    );
  }

  // -------------------------------------------------------------------------------------------
  // Emergency copy

  /**
   * Stores the unsaved document under the scope's key. Returns false when it could not be stored;
   * the key is then removed, so that no older copy can be restored later.
   */
  writeEmergencyCopy(): boolean {
    clearTimeout(this.emergencyTimer);
    this.emergencyTimer = undefined;
    if (!this.current || !this.hasUnsavedChanges) return true;
    const key = emergencyKey(this.state.scopeKey);
    try {
      if (!this.storage) throw new Error('Local storage is unavailable');
      this.storage.setItem(key, JSON.stringify(normalizeWorkspace(this.current)));
      return true;
    } catch {
      try {
        this.storage?.removeItem(key);
      } catch {
        // Nothing more can be done about a storage that refuses even this.
      }
      return false;
    }
  }

  private readEmergencyCopy(scopeKey: string): Workspace | null {
    try {
      const text = this.storage?.getItem(emergencyKey(scopeKey));
      if (text == null) return null;
      return parseWorkspace(JSON.parse(text));
    } catch {
      return null;
    }
  }

  private removeEmergencyCopy(scopeKey: string): void {
    try {
      this.storage?.removeItem(emergencyKey(scopeKey));
    } catch {
      // A storage that cannot be used holds no copy to remove.
    }
  }

  // -------------------------------------------------------------------------------------------
  // The guarded load and save road

  private async loadDocument(): Promise<LoadedWorkspace> {
    const reply = await this.bridge.runGuarded(() => this.bridge.callNative<LoadedWorkspace>('load_workspace'));
    return this.acceptLoaded(reply);
  }

  /** Checks a load reply: a present workspace must pass the document check. */
  private acceptLoaded(reply: unknown): LoadedWorkspace {
    const loaded = reply as LoadedWorkspace | null;
    if (typeof loaded !== 'object' || loaded === null || Array.isArray(loaded)) {
      throw new Error(translate('画布数据格式不正确，已停止加载以保护原始数据。'));
    }
    if (typeof loaded.assetsDir === 'string') this.bridge.guard.assetsDir = loaded.assetsDir;
    if (loaded.workspace != null && !isValidWorkspace(loaded.workspace)) {
      throw new Error(translate('画布数据格式不正确，已停止加载以保护原始数据。'));
    }
    return loaded;
  }

  private normalizedForSaving(document: Workspace): Workspace {
    const normalized = normalizeWorkspace(document);
    if (!isValidWorkspace(normalized)) throw new Error(translate('无法保存：画布数据未通过校验。'));
    return normalized;
  }

  private async saveDocument(document: Workspace): Promise<void> {
    const workspace = this.normalizedForSaving(document);
    await this.bridge.runGuarded(() => this.bridge.callNative('save_workspace', { workspace }));
    if (this.bridge.guard.workspaceMode === 'cloud') this.events?.dispatchEvent(new Event(CLOUD_SAVED_EVENT));
  }

  /** Saves the document with a snapshot (before an update is installed or a canvas deleted). */
  async checkpoint(document: Workspace | null = this.current): Promise<void> {
    if (!document) return;
    const workspace = normalizeWorkspace(document);
    await this.bridge.runGuarded(() => this.bridge.callNative('checkpoint_workspace', { workspace }));
  }

  // -------------------------------------------------------------------------------------------
  // Saving

  /** Queues a save of the document as it is now; resolves when it (or a later save) stored it. */
  save(): Promise<void> {
    const document = this.current;
    if (!document || !this.ready) return Promise.resolve();
    const count = this.changeCount;
    const scope = this.state.scopeKey;
    const generation = this.state.generation;
    // Nothing new to save: wait for the save in flight, whose failure its own caller has seen.
    if (count === this.savedCount) return this.saveChain.then(noop, noop);
    this.update({ status: 'saving' });

    const step = this.saveChain.then(noop, noop).then(async () => {
      if (this.savedCount >= count) return;
      await Promise.allSettled([...this.journalWrites]);
      await this.replayJournal();
      const stillCurrent = () => this.bridge.guard.currentScopeKey() === scope && this.state.generation === generation;
      if (!stillCurrent()) throw new Error(STORE_ERRORS.changedBeforeSaving);
      await this.saveDocument(document);
      if (!stillCurrent()) throw new Error(STORE_ERRORS.changedWhileSaving);
      this.savedCount = count;
      if (this.changeCount === count) {
        this.disarmRetry();
        this.removeEmergencyCopy(scope);
        this.update({ status: 'saved', saveError: '' });
      }
    });
    this.saveChain = step;
    return step.catch((error: unknown) => {
      this.update({ status: 'error', saveError: `Error: ${errorText(error)}` });
      throw error;
    });
  }

  private async replayJournal(): Promise<void> {
    while (this.failedJournalWrites.length > 0) {
      const [pair] = this.failedJournalWrites;
      const journal = this.tellLocalChange(pair.before, pair.after);
      if (!journal) throw new Error(STORE_ERRORS.journalUnavailable);
      await journal;
      if (this.failedJournalWrites[0] === pair) this.failedJournalWrites.shift();
    }
  }

  /** Resolves when every change made so far is saved; fails with the save's error. */
  async flush(): Promise<void> {
    if (!this.ready) {
      if (this.hasUnsavedChanges) throw new Error(STORE_ERRORS.notReadyToSave);
      return;
    }
    clearTimeout(this.saveTimer);
    this.saveTimer = undefined;
    this.writeEmergencyCopy();
    await this.save();
    while (this.ready && this.hasUnsavedChanges) await this.save();
  }

  private cancelTimers(): void {
    clearTimeout(this.saveTimer);
    this.saveTimer = undefined;
    clearTimeout(this.emergencyTimer);
    this.emergencyTimer = undefined;
  }

  // -------------------------------------------------------------------------------------------
  // Loading and moving between workspaces

  private async initialLoad(): Promise<void> {
    // The first metadata read tells which workspace the native side has selected; the scope is
    // taken after it. A failed read fails the load below with its translated text.
    await this.bridge.ensureSessionMetadata().catch(noop);
    const scope = this.bridge.guard.currentScopeKey();
    try {
      const loaded = await this.loadDocument();
      if (this.bridge.guard.currentScopeKey() !== scope) throw new Error(STORE_ERRORS.changedWhileLoading);
      let document = loaded.workspace ?? this.createWorkspace();
      let recovered = loaded.recovered === true;
      const copy = this.readEmergencyCopy(scope);
      if (copy) {
        document = copy;
        recovered = true;
      }
      this.current = document;
      this.ready = true;
      this.update({ scopeKey: scope, workspace: document, recovered });
      if (!loaded.workspace || recovered) {
        this.changeCount += 1;
        this.armRetry();
        this.save().catch(noop);
      }
    } catch (error) {
      this.update({ loadError: errorText(error) });
    }
  }

  /**
   * Moves to the workspace the loader selects (the loader performs the native switch and replies
   * its load result). A preferred canvas becomes active when present; an extra canvas is appended
   * and made active, replacing a lone untouched default canvas. The extra canvas is made once the
   * new workspace is selected, so media it imports land in that workspace's asset folder; when
   * making it fails, the new workspace is loaded without it and the transition fails with that
   * failure.
   */
  async transitionScope<R extends LoadedWorkspace>(
    loader: () => Promise<R>,
    preferredCanvasId?: string | null,
    extraCanvas?: (document: Workspace) => MadeCanvas | Promise<MadeCanvas>,
  ): Promise<R> {
    if (this.transitioning) throw new Error(STORE_ERRORS.transitionRunning);
    if (!this.ready) throw new Error(STORE_ERRORS.notReadyToChange);
    this.transitioning = true;
    this.update({ switching: true });
    const oldScope = this.state.scopeKey;
    let loaderDone = false;
    let committed = false;
    try {
      await this.flush();
      this.cancelTimers();
      this.ready = false;
      const replied = await loader();
      loaderDone = true;
      const reply = this.acceptLoaded(replied) as R;

      const scope = this.bridge.guard.currentScopeKey();
      let document = reply.workspace ?? this.createWorkspace();
      let recovered = reply.recovered === true;
      const copy = this.readEmergencyCopy(scope);
      if (copy) {
        document = copy;
        recovered = true;
      }
      let adjusted = false;
      if (
        preferredCanvasId &&
        preferredCanvasId !== document.activeProjectId &&
        document.projects.some((canvas) => canvas.id === preferredCanvasId)
      ) {
        document = { ...document, activeProjectId: preferredCanvasId };
        adjusted = true;
      }
      // The extra canvas is the flow's change: when making it fails, the new workspace is still
      // loaded, without it, and the failure is passed on once the transition is complete.
      let extra: MadeCanvas;
      let extraFailure: { error: unknown } | undefined;
      try {
        extra = await extraCanvas?.(document);
      } catch (error) {
        extraFailure = { error };
      }
      if (extra) {
        const kept =
          document.projects.length === 1 && isUntouchedCanvas(document.projects[0]) ? [] : document.projects;
        document = { ...document, projects: [...kept, extra], activeProjectId: extra.id };
        adjusted = true;
      }
      if (this.bridge.guard.currentScopeKey() !== scope) throw new Error(STORE_ERRORS.changedWhileLoading);

      this.changeCount = 0;
      this.savedCount = 0;
      this.current = document;
      this.ready = true;
      committed = true;
      this.update({
        scopeKey: scope,
        generation: this.state.generation + 1,
        workspace: document,
        recovered,
        loadError: '',
        saveError: '',
        status: 'saved',
      });
      if (!reply.workspace || recovered || adjusted) {
        this.changeCount += 1;
        this.armRetry();
        // Once the new workspace is in place a failed first save is an ordinary save failure:
        // the document stays, the state shows the error and the retry saves it later.
        await this.save().catch(noop);
      }
      if (extraFailure) throw extraFailure.error;
      return reply;
    } catch (error) {
      if (!committed) {
        if (!loaderDone && this.bridge.guard.currentScopeKey() === oldScope) {
          if (this.current) this.ready = true;
        } else {
          this.current = null;
          this.ready = false;
          this.update({ workspace: null, loadError: errorText(error) });
        }
      }
      throw error;
    } finally {
      this.transitioning = false;
      this.update({ switching: false });
    }
  }
}
