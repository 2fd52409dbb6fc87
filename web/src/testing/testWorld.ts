// A small world for the controller's tests: the native side (session, both workspaces, the account
// outbox, live bindings) and the cloud service (canvas list, commits, manifests, live routes,
// history) in memory, every command and request recorded. The controller runs over a real
// workspace store, bridge and cloud client on this world's shell.
import { IDBFactory } from 'fake-indexeddb';
import { fakeShell, type FakeHandler, type FakeShell } from './fakeShell';
import { NativeBridge } from '../base/bridge/nativeBridge';
import { CloudClient, type OutboxCanvas } from '../services/cloudSync/client';
import { FakePage } from './cloudTestSupport';
import type { LiveSessionOptions, LiveStatus } from '../services/live/session';
import type { RegistrySession } from '../services/live/registry';
import { createCanvas, createWorkspace, type Canvas, type Workspace } from '../base/model/document';
import { MemoryStorage } from './workspaceTestSupport';
import { WorkspaceStore } from '../services/workspace/store';
import { CloudControllerCore } from '../services/cloudController/controller';
import type { CloudControllerOptions } from '../services/cloudController/types';

export const ACCOUNT = 'acct-1';
export const OTHER_ACCOUNT = 'acct-2';
/** Far in the future, in Unix seconds. */
export const FAR_EXPIRY = 4_000_000_000;

let uuidCounter = 0;
/** Canonical-looking ids that differ per call. */
export function testId(): string {
  uuidCounter += 1;
  return `00000000-0000-4000-8000-${uuidCounter.toString(16).padStart(12, '0')}`;
}

export function testCanvas(name: string, items = 0, id = testId()): Canvas {
  const canvas = { ...createCanvas(name), id };
  for (let n = 0; n < items; n += 1) {
    canvas.items.push({
      id: `${id}-item-${n}`,
      type: 'text',
      title: `note ${n}`,
      content: `text ${n}`,
      x: 10 * n,
      y: 10 * n,
      width: 200,
      height: 120,
      createdAt: canvas.createdAt,
    } as Canvas['items'][number]);
  }
  if (items > 0) canvas.updatedAt = '2026-01-02T00:00:00.000Z';
  return canvas;
}

export function workspaceOf(...canvases: Canvas[]): Workspace {
  return { schemaVersion: 3, activeProjectId: canvases[0].id, projects: canvases };
}

export interface ServerCanvas {
  revision: string;
  project: Canvas;
  name?: string;
  live?: boolean;
  livePaused?: boolean;
  generation?: number;
  seq: number;
  slotOccupied?: boolean;
  updatedAt: number;
}

export interface ApiCall {
  method: string;
  path: string;
  body?: unknown;
}

/** A live session double: reports the status it is given, records what it was asked. */
export class FakeLiveSession implements RegistrySession {
  recovery: Canvas | null = null;
  resolved: string[] = [];
  started = false;
  constructor(readonly options: LiveSessionOptions) {}
  async start(): Promise<void> {
    this.started = true;
    this.options.onStatus(FakeLiveSession.status);
  }
  async edit(): Promise<void> {}
  retry(): void {}
  stop(): void {}
  async getRecovery(): Promise<Canvas | null> {
    return this.recovery;
  }
  async resolveConflict(choice: 'use-cloud' | 'keep-local'): Promise<void> {
    this.resolved.push(choice);
  }
  static status: LiveStatus = 'synced';
}

export class World {
  accountId: string | null = ACCOUNT;
  expiresAt = FAR_EXPIRY;
  generation = 1;
  signedOutReason: string | null = null;
  signInUnreadable = false;
  mode: 'local' | 'cloud' = 'local';
  local: Workspace | null;
  account: Workspace | null = null;
  outbox = new Map<string, OutboxCanvas>();
  bindings = new Map<string, string>();
  server = new Map<string, ServerCanvas>();
  quota: Record<string, unknown> = { usedBytes: 0, reservedBytes: 0, quotaBytes: 1_000_000, historyDays: 30, liveCanvasLimit: 10, liveCanvasCount: 0 };
  profile: Record<string, unknown> = { profile: { name: 'Ada' } };
  removed = new Set<string>();
  history = new Map<string, { seq: number; createdAt: number; project: Canvas }[]>();
  /** Status (and code) the next commit gets instead of being accepted. */
  refuseCommit: { status: number; code: string } | null = null;
  /** Thrown as the native failure text of the status checks while set. */
  statusFailure: string | null = null;
  /** The service ends the session at the next status check, with this signed-out reason. */
  endOnNextStatus: string | null = null;
  /** Cloud routes ("METHOD /path") the service answers 503 for, as if out of reach. */
  unavailable: RegExp | null = null;
  api: ApiCall[] = [];
  checkpoints: Workspace[] = [];
  /** The desktop's browser opens sign-in addresses; false: none is registered. */
  browserOpens = true;
  /** Holds the next request of a path until released. */
  gates = new Map<RegExp, { entered: () => void; release: Promise<void> }>();
  readonly shell: FakeShell;
  readonly sessions: FakeLiveSession[] = [];
  private revisions = 0;

  constructor(local: Workspace | null = workspaceOf(testCanvas('我的第一个画布'))) {
    this.local = local;
    const status = () => {
      const ended = this.accountId === null;
      return {
        accountId: this.accountId,
        expiresAt: ended ? null : this.expiresAt,
        generation: this.generation,
        signedOutReason: this.signedOutReason,
        signInUnreadable: this.signInUnreadable,
      };
    };
    const loadResult = (workspace: Workspace | null) => ({ workspace, assetsDir: this.mode === 'local' ? '/library/assets' : '/account/assets', recovered: false, backupAvailable: false });
    const current = () => (this.mode === 'local' ? this.local : this.account);
    const summaries = (workspace: Workspace | null) =>
      (workspace?.projects ?? []).map((canvas) => ({ id: canvas.id, name: canvas.name, updatedAt: canvas.updatedAt, itemCount: canvas.items.length, binding: this.bindings.get(canvas.id) ?? null }));
    this.shell = fakeShell({
      cloud_auth_metadata: () => status(),
      cloud_auth_status: () => {
        if (this.statusFailure !== null) throw this.statusFailure;
        if (this.endOnNextStatus !== null) this.endSession(this.endOnNextStatus);
        return status();
      },
      cloud_auth_logout: () => {
        this.accountId = null;
        this.generation += 1;
        return status();
      },
      cloud_auth_browser_start: () => ({ url: 'https://cloud.test/auth?desktop=01234567-89ab-cdef-0123-456789abcdef' }),
      cloud_auth_browser_finish: () => {
        this.accountId = ACCOUNT;
        this.generation += 1;
        return status();
      },
      cloud_auth_browser_cancel: () => null,
      load_workspace: () => loadResult(current()),
      save_workspace: (args) => {
        const workspace = (args as { workspace: Workspace }).workspace;
        if (this.mode === 'local') this.local = workspace;
        else this.saveAccount(workspace);
        return null;
      },
      checkpoint_workspace: (args) => {
        this.checkpoints.push((args as { workspace: Workspace }).workspace);
        return null;
      },
      cloud_workspace_select: (args) => {
        const mode = (args as { mode: 'local' | 'cloud' }).mode;
        if (mode === 'cloud' && this.accountId === null) throw 'cloud_session_required';
        if (mode !== this.mode) this.generation += 1;
        this.mode = mode;
        const bindings = mode === 'cloud' ? { liveBindings: Object.fromEntries(this.bindings) } : {};
        return { accountId: this.accountId, ...loadResult(current()), generation: this.generation, mode, ...bindings };
      },
      cloud_copy_local_project: (args) => {
        const { project, destinationId } = args as { project: Canvas; destinationId?: string };
        const copy = { ...project, id: destinationId ?? testId() };
        const account = this.account ?? { schemaVersion: 3, activeProjectId: copy.id, projects: [] };
        const projects = account.projects.some((canvas) => canvas.id === copy.id) ? account.projects : [...account.projects, copy];
        this.account = { ...account, projects, activeProjectId: copy.id };
        if (!this.outbox.has(copy.id)) this.outbox.set(copy.id, this.pending(copy, null));
        this.mode = 'cloud';
        this.generation += 1;
        return { project: copy, loadResult: loadResult(this.account), generation: this.generation, accountId: this.accountId };
      },
      cloud_inactive_canvas_catalog: () => ({ accountId: this.accountId, projects: summaries(this.mode === 'local' ? this.account : this.local) }),
      cloud_outbox_list: () => [...this.outbox.values()],
      cloud_outbox_get: (args) => this.outbox.get((args as { canvasId: string }).canvasId) ?? null,
      cloud_outbox_ack: (args) => {
        const { canvasId, revision } = args as Record<string, string>;
        const record = this.outbox.get(canvasId) as OutboxCanvas;
        this.outbox.set(canvasId, { ...record, pending: null, blocked: null, baseRevision: revision });
        return null;
      },
      cloud_outbox_block: (args) => {
        const { canvasId, reason } = args as Record<string, string>;
        const record = this.outbox.get(canvasId) as OutboxCanvas;
        this.outbox.set(canvasId, { ...record, blocked: reason as OutboxCanvas['blocked'] });
        return null;
      },
      cloud_outbox_resume: (args) => {
        const { canvasId } = args as Record<string, string>;
        const record = this.outbox.get(canvasId) as OutboxCanvas;
        this.outbox.set(canvasId, { ...record, blocked: null });
        return null;
      },
      cloud_outbox_enable: (args) => {
        const { canvasId } = args as Record<string, string>;
        const canvas = this.account?.projects.find((entry) => entry.id === canvasId);
        if (!canvas) throw 'Canvas not found';
        this.outbox.set(canvasId, this.pending(canvas, null));
        return null;
      },
      cloud_outbox_adopt: (args) => {
        const { canvasId, project, revision } = args as { canvasId: string; project: Canvas; revision: string };
        const account = this.account ?? { schemaVersion: 3, activeProjectId: canvasId, projects: [] };
        const has = account.projects.some((canvas) => canvas.id === canvasId);
        const projects = has ? account.projects.map((canvas) => (canvas.id === canvasId ? project : canvas)) : [...account.projects, project];
        this.account = { ...account, projects, activeProjectId: canvasId };
        this.outbox.set(canvasId, { canvasId, localProjectId: canvasId, pending: null, blocked: null, baseRevision: revision });
        return null;
      },
      cloud_outbox_resolve_conflict: (args) => {
        const { canvasId, project, revision } = args as { canvasId: string; project: Canvas; revision: string };
        const account = this.account as Workspace;
        const local = account.projects.find((canvas) => canvas.id === canvasId) as Canvas;
        const copy = { ...local, id: testId(), name: `${local.name} (local copy)` };
        const projects = [...account.projects.map((canvas) => (canvas.id === canvasId ? project : canvas)), copy];
        this.account = { ...account, projects };
        this.outbox.set(canvasId, { canvasId, localProjectId: canvasId, pending: null, blocked: null, baseRevision: revision });
        return null;
      },
      cloud_live_bindings: () => Object.fromEntries(this.bindings),
      cloud_mark_live: (args) => {
        const { workspace, canvasId, revision } = args as { workspace: Workspace; canvasId: string; revision: string };
        this.account = workspace;
        this.bindings.set(canvasId, revision);
        this.outbox.delete(canvasId);
        return null;
      },
      cloud_api_request: (args) => this.request(args as { method: string; path: string; body?: unknown }),
    });
  }

  /** The native session ends (signed out elsewhere, expired): the account is gone from the status. */
  endSession(reason: string | null): void {
    this.accountId = null;
    this.signedOutReason = reason;
    this.endOnNextStatus = null;
    this.generation += 1;
  }

  pending(project: Canvas, baseRevision: string | null): OutboxCanvas {
    return {
      canvasId: project.id,
      localProjectId: project.id,
      baseRevision,
      blocked: null,
      pending: { accountId: ACCOUNT, canvasId: project.id, mutationId: testId(), baseRevision, snapshot: { project } },
    };
  }

  /** Saving the account workspace queues a change of every linked canvas whose content changed. */
  private saveAccount(workspace: Workspace): void {
    const before = new Map((this.account?.projects ?? []).map((canvas) => [canvas.id, canvas]));
    this.account = workspace;
    for (const canvas of workspace.projects) {
      const record = this.outbox.get(canvas.id);
      const old = before.get(canvas.id);
      if (!record || this.bindings.has(canvas.id) || !old || JSON.stringify(old.items) === JSON.stringify(canvas.items) && old.name === canvas.name) continue;
      this.outbox.set(canvas.id, { ...this.pending(canvas, record.baseRevision), blocked: record.blocked });
    }
  }

  /** Puts a canvas on the server. */
  putServer(project: Canvas, fields: Partial<ServerCanvas> = {}): ServerCanvas {
    this.revisions += 1;
    const entry: ServerCanvas = { revision: `r${this.revisions}`, project, seq: 0, updatedAt: 1_700_000_000, name: project.name, ...fields };
    this.server.set(project.id, entry);
    return entry;
  }

  opening(id: string): Record<string, unknown> {
    const entry = this.server.get(id) as ServerCanvas;
    return {
      seq: entry.seq,
      generation: entry.generation ?? 0,
      baseRevision: entry.revision,
      live: entry.live === true,
      manifest: { canvasId: id, project: entry.project, assets: [] },
    };
  }

  apiPaths(): string[] {
    return this.api.map((call) => `${call.method} ${call.path}`);
  }

  /** Holds the next request to the path until the returned release runs; `entered` resolves when it arrived. */
  hold(path: RegExp): { entered: Promise<void>; release: () => void } {
    let release!: () => void;
    let entered!: () => void;
    const arrived = new Promise<void>((resolve) => {
      entered = resolve;
    });
    const released = new Promise<void>((resolve) => {
      release = resolve;
    });
    this.gates.set(path, { entered, release: released });
    return { entered: arrived, release };
  }

  /**
   * Holds every call of a shell command until the returned release runs, then answers it as
   * `answer` does (the command's own handler unless given); `held` counts the calls that arrived.
   */
  holdCommand(command: string, answer: FakeHandler = this.shell.handlers[command]): { release: () => void; held: () => number } {
    let release!: () => void;
    const released = new Promise<void>((resolve) => {
      release = resolve;
    });
    let held = 0;
    this.shell.handlers[command] = async (args, options) => {
      held += 1;
      await released;
      return answer(args, options);
    };
    return { release, held: () => held };
  }

  private async request(call: { method: string; path: string; body?: unknown }): Promise<unknown> {
    this.api.push({ method: call.method, path: call.path, body: call.body });
    if (this.unavailable?.test(`${call.method} ${call.path}`)) return { status: 503, body: { code: 'service_unavailable' }, etag: null };
    const held = [...this.gates.keys()].find((pattern) => pattern.test(`${call.method} ${call.path}`));
    const gate = held === undefined ? undefined : this.gates.get(held);
    if (held !== undefined && gate) {
      this.gates.delete(held);
      gate.entered();
      await gate.release;
    }
    const reply = this.route(call.method, call.path, call.body);
    return { status: reply.status, body: reply.body ?? null, etag: reply.etag ?? null };
  }

  private route(method: string, path: string, body: unknown): { status: number; body?: unknown; etag?: string } {
    if (method === 'GET' && path === '/quota') return { status: 200, body: this.quota };
    if (method === 'GET' && path.startsWith('/canvases?')) {
      const canvases = [...this.server.entries()].map(([canvasId, entry]) => {
        const listed: Record<string, unknown> = { canvasId, revision: entry.revision, updatedAt: entry.updatedAt, seq: entry.seq };
        if (entry.name !== undefined) listed.name = entry.name;
        if (entry.live !== undefined) listed.live = entry.live;
        if (entry.livePaused !== undefined) listed.livePaused = entry.livePaused;
        if (entry.generation !== undefined) listed.generation = entry.generation;
        if (entry.slotOccupied !== undefined) listed.slotOccupied = entry.slotOccupied;
        return listed;
      });
      return { status: 200, body: { canvases, nextCursor: null } };
    }
    if (method === 'GET' && path === '/account/profile') return { status: 200, body: this.profile };
    if (method === 'POST' && path === '/account/welcome/complete') {
      const { welcomeCanvasId: _done, ...rest } = this.profile;
      this.profile = rest;
      return { status: 200, body: this.profile };
    }
    if (method === 'GET' && path === '/collaborations') return { status: 200, body: { canvases: [] } };
    let m = /^\/mutations\/(.+)$/.exec(path);
    if (method === 'GET' && m) return { status: 404, body: { code: 'not_found' } };
    m = /^\/canvases\/([^/]+)\/commits$/.exec(path);
    if (method === 'POST' && m) {
      if (this.refuseCommit) {
        const { status, code } = this.refuseCommit;
        return { status, body: { code } };
      }
      const { mutationId, manifest } = body as { mutationId: string; manifest: { project: Canvas } };
      const existing = this.server.get(m[1]);
      const entry = this.putServer(manifest.project, { ...(existing ?? {}), project: manifest.project, name: manifest.project.name });
      return { status: 200, body: { canvasId: m[1], mutationId, revision: entry.revision } };
    }
    m = /^\/canvases\/([^/]+)\/manifest$/.exec(path);
    if (method === 'GET' && m) {
      const entry = this.server.get(m[1]);
      if (!entry) return { status: 404, body: { code: 'not_found' } };
      return { status: 200, body: { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId: m[1], project: entry.project, assets: [] }, etag: `"${entry.revision}"` };
    }
    m = /^\/canvases\/([^/]+)\/live(\/[a-z]+)?(?:\/(\d+))?(\?.*)?$/.exec(path);
    if (m) {
      const id = m[1];
      const entry = this.server.get(id);
      const route = m[2] ?? '';
      if (route === '/removed') return { status: 200, body: { removed: this.removed.has(id) } };
      if (!entry) return { status: 404, body: { code: 'canvas_removed' } };
      if (route === '/open' || (route === '/enable' && method === 'POST')) {
        if (!entry.live && !entry.slotOccupied) this.quota = { ...this.quota, liveCanvasCount: (this.quota.liveCanvasCount as number) + 1 };
        entry.live = true;
        entry.livePaused = false;
        entry.slotOccupied = true;
        return { status: 200, body: this.opening(id) };
      }
      if (route === '/snapshot') return { status: 200, body: this.opening(id) };
      if (route === '/remove') {
        this.server.delete(id);
        this.removed.add(id);
        return { status: 200, body: { removed: true, complete: true } };
      }
      if (route === '/history' && m[3] === undefined) {
        return { status: 200, body: { checkpoints: (this.history.get(id) ?? []).map(({ seq, createdAt }) => ({ seq, createdAt })) } };
      }
      if (route === '/history') {
        const point = (this.history.get(id) ?? []).find((entry) => entry.seq === Number(m?.[3]));
        if (!point) return { status: 404, body: { code: 'not_found' } };
        return { status: 200, body: { seq: point.seq, createdAt: point.createdAt, manifest: { canvasId: id, project: point.project, assets: [] } } };
      }
    }
    return { status: 404, body: { code: 'not_found' } };
  }
}

export interface Fixture {
  world: World;
  bridge: NativeBridge;
  store: WorkspaceStore;
  storage: MemoryStorage;
  page: FakePage;
  client: CloudClient;
  controller: CloudControllerCore;
  /** Ends the store's retry interval (long fake-time runs); the store keeps working. */
  detachStore: () => void;
  detach: () => void;
}

/** The controller over a fresh store on the world's shell, started like the main view starts it. */
export function fixture(world = new World(), options: Partial<CloudControllerOptions> = {}): Fixture {
  const bridge = new NativeBridge(world.shell);
  const storage = new MemoryStorage();
  const page = new FakePage();
  page.isHidden = true;
  const store = new WorkspaceStore({ bridge, storage, events: new EventTarget(), createWorkspace: () => createWorkspace('我的第一个画布') });
  const detachStore = store.attach();
  const client = new CloudClient({ bridge, page, desktop: true, cloudWebUrl: 'https://cloud.test', openUrl: async () => {
      if (!world.browserOpens) throw new Error('No application is registered for http addresses');
    },
    language: () => 'zh-CN',
    random: () => 0,
  });
  const controller = new CloudControllerCore(store, {
    // Nothing is held: these tests start from a view that has painted.
    firstPaint: Promise.resolve(),
    bridge,
    client,
    enabled: true,
    storage,
    page,
    randomUUID: testId,
    language: () => 'zh-CN',
    journal: { factory: new IDBFactory() },
    live: {
      createSession: (sessionOptions) => {
        const session = new FakeLiveSession(sessionOptions);
        world.sessions.push(session);
        return session;
      },
      environment: { online: () => page.online(), hidden: () => true, setTimeout: () => 0, clearTimeout: () => undefined },
    },
    ...options,
  });
  const detachController = controller.attach();
  return {
    world,
    bridge,
    store,
    storage,
    page,
    client,
    controller,
    detachStore,
    detach: () => {
      detachController();
      detachStore();
    },
  };
}

/** Waits until the check holds, letting promises and the world's replies run (at most 2,000 turns). */
export async function until(check: () => boolean, what = 'condition'): Promise<void> {
  for (let turn = 0; turn < 2_000; turn += 1) {
    if (check()) return;
    await new Promise<void>((resolve) => setTimeout(resolve, 0));
  }
  throw new Error(`Timed out waiting for ${what}`);
}
