// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import type { Canvas, Workspace } from '../../base/model/document';
import type { OperationContext } from './cloudPort';
import { ManualClock, settle } from '../../testing/fakeLive';
import type { LiveApi, LiveModeSignal } from './protocol';
import { LiveRegistry, mergeLiveCanvas, PausedModeWatch, type LiveCanvasRow, type RegistrySession, type RegistryStore } from './registry';
import type { LiveSessionOptions, LiveStatus } from './session';
import { canvas, item } from '../../testing/testCanvas';

const SCOPE = 'account:production:acct';

class FakeStore implements RegistryStore {
  state: ReturnType<RegistryStore['getState']>;
  private localChange: Parameters<RegistryStore['onLocalChange']>[0] | undefined = undefined;
  readonly remote: Workspace[] = [];
  readonly journalled: (Promise<unknown> | void | undefined)[] = [];
  private listeners = new Set<() => void>();

  constructor(workspace: Workspace) {
    this.state = { workspace, scopeKey: SCOPE, generation: 1, switching: false, recovered: false };
  }

  getState = () => this.state;

  onLocalChange(listener: Parameters<RegistryStore['onLocalChange']>[0]) {
    this.localChange = listener;
    return () => {
      if (this.localChange === listener) this.localChange = undefined;
    };
  }

  subscribe(listener: () => void) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(patch: Partial<FakeStore['state']>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  change(edit: Workspace | ((current: Workspace) => Workspace), origin: 'local' | 'remote' = 'local'): void {
    const before = this.state.workspace as Workspace;
    const after = typeof edit === 'function' ? edit(before) : edit;
    if (after === before) return;
    if (origin === 'local') this.journalled.push(this.localChange?.(before, after));
    else this.remote.push(after);
    this.set({ workspace: after });
  }
}

class FakeSession implements RegistrySession {
  readonly edits: [Canvas, Canvas][] = [];
  retries = 0;
  stopped = false;
  startFailure: Error | null = null;
  constructor(readonly options: LiveSessionOptions) {}
  async start() {
    if (this.startFailure) throw this.startFailure;
  }
  async edit(before: Canvas, after: Canvas) {
    this.edits.push([before, after]);
  }
  retry() {
    this.retries += 1;
  }
  stop() {
    this.stopped = true;
  }
  async getRecovery() {
    return null;
  }
  async resolveConflict() {}
  report(status: LiveStatus) {
    this.options.onStatus(status);
  }
}

const board = (id: string, items = [item('a'), item('b')], extra: Partial<Canvas> = {}): Canvas => ({ ...canvas(items), id, name: id, ...extra });

let store: FakeStore;
let bindings: Record<string, string>;
let rows: LiveCanvasRow[];
let rowsKnown: boolean;
let made: FakeSession[];
let clock: ManualClock & { events: EventTarget; isHidden: boolean; hidden(): boolean };
let modeSignals: { generation: number; resolve(value: LiveModeSignal): void; reject(error: Error): void }[];
let failStart: Error | null;

function lease(signal: AbortSignal): OperationContext {
  return { session: { accountId: 'acct', environment: 'production', generation: 1, signal }, signal, assertCurrent: () => undefined };
}

function registry(client: { liveApi?: (canvasId: string) => LiveApi } | null = { liveApi: fakeApi }): LiveRegistry {
  const made_ = new LiveRegistry({
    store,
    client: client as never,
    lease,
    readBindings: async () => bindings,
    rows: () => rows,
    rowsKnown: () => rowsKnown,
    createSession: (options) => {
      const session = new FakeSession(options);
      if (failStart) session.startFailure = failStart;
      made.push(session);
      return session;
    },
    environment: clock,
  });
  made_.attach();
  return made_;
}

function fakeApi(canvasId: string): LiveApi {
  return {
    canvasId,
    waitMode: (generation: number) => new Promise<LiveModeSignal>((resolve, reject) => modeSignals.push({ generation, resolve, reject })),
  } as unknown as LiveApi;
}

beforeEach(() => {
  store = new FakeStore({ schemaVersion: 3, activeProjectId: 'c1', projects: [board('c1'), board('c2'), board('c3')] });
  bindings = { c1: 'r1', c2: 'on:2:r2', c3: 'off:2:r3' };
  rows = [{ canvasId: 'c1' }, { canvasId: 'c2', generation: 2 }, { canvasId: 'c3', generation: 2, livePaused: true }];
  rowsKnown = true;
  made = [];
  modeSignals = [];
  failStart = null;
  const base = new ManualClock();
  clock = Object.assign(base, {
    events: new EventTarget(),
    isHidden: false,
    hidden() {
      return clock.isHidden;
    },
  });
});

describe('LiveRegistry: bindings', () => {
  it.each<[string, string | undefined, LiveCanvasRow | undefined, boolean, boolean]>([
    ['a paused binding text', 'off:2:r', { canvasId: 'x', generation: 2 }, true, false],
    ['on:2 with row generation 2', 'on:2:r', { canvasId: 'x', generation: 2 }, true, true],
    ['on:2 with a row without generation', 'on:2:r', { canvasId: 'x' }, true, true],
    ['on:2 with row generation 3', 'on:2:r', { canvasId: 'x', generation: 3 }, true, false],
    ['a bare revision with row generation 0', 'r', { canvasId: 'x', generation: 0 }, true, true],
    ['a bare revision with row generation 1', 'r', { canvasId: 'x', generation: 1 }, true, false],
    ['an "on" text of a row marked paused', 'on:2:r', { canvasId: 'x', generation: 2, livePaused: true }, true, false],
    ['a canvas without row while rows are known', 'r', undefined, true, false],
    ['a canvas without row while rows are unknown', 'r', undefined, false, true],
    ['no binding text', undefined, { canvasId: 'x' }, true, false],
  ])('%s', async (_name, text, row, known, bound) => {
    bindings = text === undefined ? {} : { x: text };
    rows = row === undefined ? [] : [row];
    rowsKnown = known;
    const live = registry();
    await live.load(SCOPE, lease(new AbortController().signal));
    expect(live.isBound('x')).toBe(bound);
  });

  it('answers nothing once the store moved to another scope, and nothing without a lease', async () => {
    const live = registry();
    await live.load(SCOPE, lease(new AbortController().signal));
    expect(live.getBinding('c1')).toBe('r1');
    store.set({ scopeKey: 'local' });
    expect(live.getBinding('c1')).toBeUndefined();
    await live.load(SCOPE);
    store.set({ scopeKey: SCOPE });
    expect(live.getBinding('c1')).toBeUndefined();
  });

  it('keeps the map of the load begun last when an earlier read ends after it', async () => {
    const reads: { resolve(map: Record<string, string>): void }[] = [];
    const live = new LiveRegistry({
      store,
      client: { liveApi: fakeApi } as never,
      lease,
      readBindings: () => new Promise((resolve) => reads.push({ resolve })),
      rows: () => rows,
      rowsKnown: () => rowsKnown,
      environment: clock,
    });
    const earlier = live.load(SCOPE, lease(new AbortController().signal));
    const later = live.load(SCOPE, lease(new AbortController().signal));
    expect(live.askedScope).toBe(SCOPE);
    reads[1].resolve({ c1: 'on:2:after' });
    await later;
    reads[0].resolve({ c1: 'on:1:before' });
    await earlier;
    expect(live.getBinding('c1')).toBe('on:2:after');
  });
});

describe('LiveRegistry: sessions and edits', () => {
  async function loaded(): Promise<LiveRegistry> {
    const live = registry();
    await live.load(SCOPE, lease(new AbortController().signal));
    return live;
  }

  it('opens a session for the bound active canvas with the binding revision', async () => {
    const live = await loaded();
    expect(live.active).toBe(true);
    expect(live.status).toBe('connecting');
    expect(made.map((session) => [session.options.canvasId, session.options.baseRevision, session.options.accountId])).toEqual([['c1', 'r1', 'acct']]);
  });

  it('routes only changed, pre-existing, bound canvases into sessions and returns their promise', async () => {
    await loaded();
    const before = store.state.workspace as Workspace;
    store.change((workspace) => ({
      ...workspace,
      projects: [
        { ...workspace.projects[0], name: 'moved' },
        { ...workspace.projects[1], name: 'also' },
        { ...workspace.projects[2], name: 'paused, not live' },
        board('new'),
      ],
    }));
    expect(made.map((session) => session.options.canvasId)).toEqual(['c1', 'c2']);
    expect(made[0].edits).toEqual([[before.projects[0], (store.state.workspace as Workspace).projects[0]]]);
    expect(made[1].edits).toHaveLength(1);
    expect(store.journalled[0]).toBeInstanceOf(Promise);
    store.change((workspace) => ({ ...workspace, projects: [...workspace.projects.slice(0, 3), board('new', [item('z')])] }));
    expect(store.journalled[1]).toBeUndefined();
  });

  it('writes a published canvas into the workspace with the local viewport, and ignores it while switching', async () => {
    await loaded();
    const published = board('c1', [item('a', { x: 70 })], { viewport: { x: 1, y: 2, zoom: 3 } });
    made[0].options.onProject(published);
    const shown = (store.state.workspace as Workspace).projects[0];
    expect(shown.items[0].x).toBe(70);
    expect(shown.viewport).toEqual(canvas([]).viewport);
    expect(store.remote).toHaveLength(1);
    store.set({ switching: true });
    made[0].options.onProject(board('c1', [item('a', { x: 90 })]));
    expect(store.remote).toHaveLength(1);
  });

  it('keeps one recovery copy per scope and generation of a restored canvas that differs from the server', async () => {
    store.set({ recovered: true });
    await loaded();
    const session = made[0];
    session.options.onProject(board('c1', [item('a', { title: 'server' })]));
    session.options.onProject(board('c1', [item('a', { title: 'server again' })]));
    const projects = (store.state.workspace as Workspace).projects;
    expect(projects).toHaveLength(4);
    expect(projects[3].items.map((entry) => entry.id)).toEqual(['a', 'b']);
    expect(projects[3].name).toContain('c1');
    expect(projects[3].id).not.toBe('c1');
  });

  it('makes no recovery copy when the restored canvas equals the server', async () => {
    store.set({ recovered: true });
    await loaded();
    made[0].options.onProject(board('c1'));
    expect((store.state.workspace as Workspace).projects).toHaveLength(3);
  });

  it('keeps the session of a canvas left with unsent work until it reports synced', async () => {
    const live = await loaded();
    const first = made[0];
    first.report('pending');
    store.set({ workspace: { ...(store.state.workspace as Workspace), activeProjectId: 'c2' } });
    expect(first.stopped).toBe(false);
    expect(live.sessionIds).toEqual(['c1', 'c2']);
    first.report('synced');
    expect(first.stopped).toBe(true);
    expect(live.sessionIds).toEqual(['c2']);
  });

  it('stops the session of a canvas that stops being bound, and ignores its later reports', async () => {
    const live = await loaded();
    rows = [{ canvasId: 'c1', livePaused: true }];
    live.reconcile();
    expect(made[0].stopped).toBe(true);
    made[0].options.onProject(board('c1', [item('q')]));
    expect(store.remote).toEqual([]);
  });

  it('retries every session when the browser comes back online', async () => {
    const live = await loaded();
    made[0].report('pending');
    live.ensure('c2');
    clock.events.dispatchEvent(new Event('online'));
    expect(made.map((session) => session.retries)).toEqual([1, 1]);
  });

  it('marks an entry whose start failed as error', async () => {
    failStart = new Error('Live journal unavailable');
    const live = await loaded();
    await settle(3);
    expect(live.status).toBe('error');
  });

  it('offers no sessions without live routes and stop ends them all', async () => {
    const without = registry({});
    await without.load(SCOPE, lease(new AbortController().signal));
    expect(without.ensure('c1')).toBeUndefined();
    const live = await loaded();
    live.ensure('c2');
    live.stop();
    expect(made.every((session) => session.stopped)).toBe(true);
  });

  it('passes mode changes to every subscriber until each unsubscribes', async () => {
    const live = await loaded();
    const told: string[] = [];
    const stopController = live.onModeChange(() => told.push('controller'));
    live.onModeChange(() => told.push('other'));
    made[0].options.onModeChanged?.();
    expect(told).toEqual(['controller', 'other']);
    stopController();
    made[0].options.onModeChanged?.();
    expect(told).toEqual(['controller', 'other', 'other']);
  });
});

describe('mergeLiveCanvas', () => {
  const workspace = (): Workspace => ({ schemaVersion: 3, activeProjectId: 'c2', projects: [board('c1', [item('local')], { viewport: { x: 5, y: 6, zoom: 2 } }), board('c2')] });
  const server = board('c1', [item('server')]);

  it('refuses an invalid live canvas', () => {
    const before = workspace();
    expect(() => mergeLiveCanvas(before, { ...server, items: [{ id: 'x' }] } as unknown as Canvas, null, false, 'copy')).toThrow('Invalid live canvas');
  });

  it('keeps the pending local content as a copy when the canvas was not bound', () => {
    const result = mergeLiveCanvas(workspace(), server, { pending: { mutationId: 'm' }, blocked: null }, false, 'c1 copy');
    expect(result.recovered).toBe(true);
    expect(result.workspace.activeProjectId).toBe('c1');
    expect(result.workspace.projects[0].items.map((entry) => entry.id)).toEqual(['server']);
    expect(result.workspace.projects[0].viewport).toEqual({ x: 5, y: 6, zoom: 2 });
    const copy = result.workspace.projects[2];
    expect([copy.name, copy.items.map((entry) => entry.id)]).toEqual(['c1 copy', ['local']]);
  });

  it('keeps the local canvas as it is when it was bound already', () => {
    const result = mergeLiveCanvas(workspace(), server, null, true, 'copy');
    expect(result.recovered).toBe(false);
    expect(result.workspace.projects[0].items.map((entry) => entry.id)).toEqual(['local']);
  });

  it('copies a canvas the workspace holds without outbox record, and appends one it lacks', () => {
    expect(mergeLiveCanvas(workspace(), server, null, false, 'copy').recovered).toBe(true);
    const fresh = mergeLiveCanvas(workspace(), board('c9', [item('s')]), { pending: null, blocked: null }, false, 'copy');
    expect(fresh.recovered).toBe(false);
    expect(fresh.workspace.projects.map((entry) => entry.id)).toEqual(['c1', 'c2', 'c9']);
  });
});

describe('PausedModeWatch', () => {
  function watch(generation = 2) {
    const news: number[] = [];
    const watcher = new PausedModeWatch({
      generation,
      waitMode: (gen) => new Promise<LiveModeSignal>((resolve, reject) => modeSignals.push({ generation: gen, resolve, reject })),
      onNews: () => news.push(1),
      environment: clock,
    });
    return { watcher, news };
  }

  it('backs off 2 s, 4 s … 30 s after failures, 100 ms after a reply, then 1 s', async () => {
    const { watcher } = watch();
    watcher.start();
    const delays: number[] = [];
    for (let n = 0; n < 6; n += 1) {
      modeSignals.shift()?.reject(new Error('offline'));
      await settle(2);
      delays.push(...clock.pending());
      clock.fire();
    }
    modeSignals.shift()?.resolve({ generation: 2, seq: 0, live: false });
    await settle(2);
    delays.push(...clock.pending());
    clock.fire();
    for (let n = 0; n < 2; n += 1) {
      modeSignals.shift()?.reject(new Error('offline'));
      await settle(2);
      delays.push(...clock.pending());
      clock.fire();
    }
    expect(delays).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 100, 1000, 2000]);
    watcher.stop();
  });

  it('reports a reply that is live or of another generation', async () => {
    const { watcher, news } = watch();
    watcher.start();
    modeSignals.shift()?.resolve({ generation: 2, seq: 0, live: false });
    await settle(2);
    clock.fire();
    modeSignals.shift()?.resolve({ generation: 3, seq: 0, live: false });
    await settle(2);
    clock.fire();
    modeSignals.shift()?.resolve({ generation: 2, seq: 0, live: true });
    await settle(2);
    expect(news).toHaveLength(2);
    watcher.stop();
  });

  it('polls a paused active canvas only while the page is visible, at once when it becomes visible', async () => {
    store.set({ workspace: { ...(store.state.workspace as Workspace), activeProjectId: 'c3' } });
    clock.isHidden = true;
    const live = registry();
    await live.load(SCOPE, lease(new AbortController().signal));
    expect(modeSignals).toHaveLength(0);
    clock.isHidden = false;
    clock.events.dispatchEvent(new Event('visibilitychange'));
    expect(modeSignals.map((signal) => signal.generation)).toEqual([2]);
    clock.events.dispatchEvent(new Event('visibilitychange'));
    expect(modeSignals).toHaveLength(1);
    live.stop();
  });
});
