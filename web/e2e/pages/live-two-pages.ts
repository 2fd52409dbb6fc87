// One device's main window on a live canvas: the real bridge, workspace store, cloud client and live
// registry of the account workspace. The page opens a canvas live as the cloud controller does (the
// live opening, the merge into the workspace, the binding, the registry's load) and exposes the
// store, the shown canvas, the registry's status, the recovery and the conflict choice.
import { failureText, pageBridge } from '../../src/base/bridge/nativeBridge';
import { CloudClient } from '../../src/services/cloudSync/client';
import type { PageSignals } from '../../src/services/cloudSync/clock';
import { AccountSessionScope } from '../../src/services/cloudSync/session';
import type { OperationContext } from '../../src/services/live/cloudPort';
import { bindingText, markLiveBinding, readLiveBindings, type LiveApi, type LiveBindingBridge, type OutboxPendingRef } from '../../src/services/live/protocol';
import { recoveryCopy } from '../../src/services/live/recovery';
import { LiveJournal, type LiveMutator } from '../../src/services/live/journal';
import { LiveRegistry, mergeLiveCanvas } from '../../src/services/live/registry';
import { LiveSession, type LiveStatus } from '../../src/services/live/session';
import type { LiveRecord } from '@kelpdawn/contract';
import type { AssetBinding } from '@kelpdawn/contract';
import type { Canvas, Workspace } from '../../src/base/model/document';
import { WorkspaceStore } from '../../src/services/workspace/store';

interface StatusMark {
  status: LiveStatus;
  /** Bindings fetched in this page so far. */
  hydrated: number;
  /** Item ids of the shown canvas when the status was reported. */
  items: string[];
}

/** What the benchmark reads: times are epoch milliseconds with sub-millisecond digits. */
export interface LiveMeasures {
  /** Live requests sent (every call of the canvas's live routes and transfers). */
  requests: number;
  journalWrites: number;
  /** Each routed edit: when it was handed to the session and when its draft was durable. */
  edits: { start: number; durable: number }[];
  commits: { sent: number; answered: number }[];
  /** When the workspace first showed each title of the active canvas's first item ("name:" and each canvas name). */
  seen: Record<string, number>;
  /** Commits fail as a 500 reply would, while this is set. */
  refuseCommits: boolean;
}

export interface LivePage {
  store: WorkspaceStore;
  measures: LiveMeasures;
  statuses: StatusMark[];
  hydrated: AssetBinding[];
  /** Bound canvases that had a session at the last redraw. */
  sessions(): string[];
  shown(): Canvas | null;
  status(): LiveStatus;
  setOnline(online: boolean): void;
  /** Opens the canvas live; `revision` is the cloud canvas's revision from the canvas list. */
  openLive(canvasId: string, revision: string): Promise<{ ok: { recovered: boolean } } | { error: string }>;
  /** The natural width of the local media file, once it loads. */
  imageWidth(localAssetId: string): Promise<number>;
  importImage(base64: string, name: string): Promise<{ id: string; name: string; mime: string; width?: number; height?: number }>;
  getRecovery(): Promise<Canvas | null>;
  /** The main window's conflict action: the recovery kept as a canvas of its own, saved, then the choice. */
  keepRecoveryThenUseCloud(): Promise<{ ok: string } | { error: string }>;
  resolveConflict(choice: 'use-cloud' | 'keep-local'): Promise<{ ok: null } | { error: string }>;
}

declare global {
  interface Window {
    __live: LivePage;
  }
}

const statusLine = document.getElementById('status')!;
const liveLine = document.getElementById('live')!;

// Going offline flips this flag and fires the browser's event: Chromium's own offline mode would
// also cut the command channel, which in the program is no network.
let online = true;
const signals: PageSignals = {
  online: () => online,
  hidden: () => document.visibilityState === 'hidden',
  on: (event, listener) => {
    const target: EventTarget = event === 'visibilitychange' ? document : window;
    target.addEventListener(event, listener);
    return () => target.removeEventListener(event, listener);
  },
};
const now = () => performance.timeOrigin + performance.now();

class CountingJournal extends LiveJournal {
  constructor(key: [string, string], private readonly measures: LiveMeasures) {
    super(key);
  }
  override change(mutator: LiveMutator): Promise<LiveRecord> {
    this.measures.journalWrites += 1;
    return super.change(mutator);
  }
}

const timers = {
  setTimeout: (run: () => void, ms: number) => window.setTimeout(run, ms),
  clearTimeout: (handle: unknown) => window.clearTimeout(handle as number),
};

async function settle<T>(run: () => Promise<T>): Promise<{ ok: T } | { error: string }> {
  try {
    return { ok: await run() };
  } catch (error) {
    return { error: failureText(error) };
  }
}

async function start(): Promise<void> {
  const bridge = pageBridge();
  const guard = bridge.guard;
  await bridge.ensureSessionMetadata();
  const selected = (await bridge.raw('cloud_workspace_select', { mode: 'cloud', expectedGeneration: guard.knownGeneration })) as {
    generation: number;
    accountId: string;
    assetsDir: string;
  };
  guard.acceptSessionMetadata(selected);
  guard.applyWorkspaceSwitch({ generation: selected.generation, mode: 'cloud', accountId: selected.accountId, assetsDir: selected.assetsDir });

  const store = new WorkspaceStore({ bridge, storage: localStorage, events: window });
  store.attach();
  await new Promise<void>((resolve) => {
    const check = () => {
      if (store.current !== null && !store.getState().switching) {
        stop();
        resolve();
      }
    };
    const stop = store.subscribe(check);
    check();
  });

  const scope = new AccountSessionScope();
  scope.switchAccount(selected.accountId);
  const client = new CloudClient({ bridge, page: signals, desktop: true });
  const hydrated: AssetBinding[] = [];
  const measures: LiveMeasures = { requests: 0, journalWrites: 0, edits: [], commits: [], seen: {}, refuseCommits: false };
  const lease = (lifetime?: AbortSignal): OperationContext => scope.context(lifetime);
  const bindings: LiveBindingBridge = {
    assertAccountWorkspace(context) {
      context.assertCurrent();
      const accountId = context.session.accountId;
      if (guard.workspaceMode !== 'cloud' || guard.workspaceAccountId !== accountId) throw new Error('Select this account workspace first');
      if (!guard.accountWorkspaceCurrent(accountId)) throw new Error('Workspace changed');
    },
    callCloud: (command, args, expectedAccountId) => bridge.callCloud(command, args, expectedAccountId),
  };
  // The client's live routes, with the media fetches counted for the page's status marks.
  const liveClient = {
    liveApi(canvasId: string, context: OperationContext): LiveApi {
      const api = client.liveApi(canvasId, context);
      const counted = Object.fromEntries(
        Object.entries(api).map(([name, value]) => [
          name,
          typeof value === 'function'
            ? (...args: unknown[]) => {
                measures.requests += 1;
                return (value as (...a: unknown[]) => unknown)(...args);
              }
            : value,
        ]),
      ) as unknown as LiveApi;
      return {
        ...counted,
        commit: async (payload, signal) => {
          measures.requests += 1;
          if (measures.refuseCommits) throw Object.assign(new Error('refused'), { status: 500, code: 'internal' });
          const sent = now();
          const reply = await api.commit(payload, signal);
          measures.commits.push({ sent, answered: now() });
          return reply;
        },
        hydrate: async (binding: AssetBinding) => {
          measures.requests += 1;
          await api.hydrate(binding);
          hydrated.push(binding);
        },
      };
    },
  };
  const registry = new LiveRegistry({
    store,
    client: liveClient,
    lease: (lifetime) => lease(lifetime),
    readBindings: (context) => readLiveBindings(context, bindings),
    rows: () => [],
    rowsKnown: () => false,
    // Sessions as the registry makes them, with their edits timed and their journal writes counted.
    createSession: (options) => {
      const session = new LiveSession({ ...options, journal: new CountingJournal([options.accountId, options.canvasId], measures) });
      const edit = session.edit.bind(session);
      session.edit = async (before, after) => {
        const start = now();
        await edit(before, after);
        measures.edits.push({ start, durable: now() });
      };
      return session;
    },
    environment: { online: () => online, events: window, hidden: () => document.visibilityState === 'hidden', ...timers },
    sessionDefaults: { environment: { online: () => online, ...timers } },
  });
  registry.attach();

  const shown = (): Canvas | null => {
    const workspace = store.current;
    return workspace?.projects.find((canvas) => canvas.id === workspace.activeProjectId) ?? null;
  };
  const page: LivePage = {
    store,
    measures,
    statuses: [],
    hydrated,
    sessions: () => registry.sessionIds,
    shown,
    status: () => registry.status,
    setOnline: (flag) => {
      online = flag;
      window.dispatchEvent(new Event(flag ? 'online' : 'offline'));
    },
    openLive: (canvasId, revision) =>
      settle(async () => {
        const context = lease();
        await registry.load(store.scopeKey, context);
        const wasBound = registry.isBound(canvasId);
        const opening = await client.liveApi(canvasId, context).open(revision);
        const record = await bridge.callCloud<OutboxPendingRef | null>('cloud_outbox_get', { canvasId }, selected.accountId);
        const merged = mergeLiveCanvas(store.current as Workspace, opening.manifest.project, record, wasBound, '本机副本');
        const text = bindingText(opening.baseRevision, opening.generation, true);
        await markLiveBinding(merged.workspace, canvasId, text, record, context, bindings);
        store.change(merged.workspace, 'remote');
        await registry.load(store.scopeKey, context);
        return { recovered: merged.recovered };
      }),
    importImage: (base64, name) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      return bridge.callNative('import_bytes', bytes, { headers: { 'x-name': encodeURIComponent(name) } });
    },
    imageWidth: (localAssetId) =>
      new Promise((resolve, reject) => {
        const image = new Image();
        image.onload = () => resolve(image.naturalWidth);
        image.onerror = () => reject(new Error(`${localAssetId} did not load`));
        image.src = bridge.assetUrl(localAssetId);
      }),
    getRecovery: async () => (await registry.session?.getRecovery()) ?? null,
    keepRecoveryThenUseCloud: () =>
      settle(async () => {
        const session = registry.session;
        if (!session) throw new Error('No live session');
        const recovery = await session.getRecovery();
        if (!recovery) throw new Error('No recovery');
        const copy = recoveryCopy(recovery);
        store.change((workspace) => ({ ...workspace, projects: [...workspace.projects, copy] }), 'remote');
        await store.flush();
        await session.resolveConflict('use-cloud');
        return copy.id;
      }),
    resolveConflict: (choice) =>
      settle(async () => {
        const session = registry.session;
        if (!session) throw new Error('No live session');
        await session.resolveConflict(choice);
        return null;
      }),
  };
  store.subscribe(() => {
    const canvas = shown();
    const title = canvas?.items[0]?.title;
    if (title !== undefined && !(title in measures.seen)) measures.seen[title] = now();
    if (canvas && !(`name:${canvas.name}` in measures.seen)) measures.seen[`name:${canvas.name}`] = now();
  });
  registry.subscribe(() => {
    const status = registry.status;
    if (page.statuses.at(-1)?.status !== status) {
      page.statuses.push({ status, hydrated: hydrated.length, items: shown()?.items.map((item) => item.id) ?? [] });
    }
    liveLine.textContent = status;
  });
  window.__live = page;
  statusLine.textContent = 'ready';
}

start().catch((error: unknown) => {
  statusLine.textContent = `failed: ${failureText(error)}`;
});
