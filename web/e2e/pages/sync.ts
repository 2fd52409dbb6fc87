// Test page: the real bridge, workspace store and cloud client of the account workspace, the
// engine's state on the page, and the client's operations for the browser tests.
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import { CloudClient } from '../../src/services/cloudSync/client';
import { systemClock, type Clock, type PageSignals } from '../../src/services/cloudSync/clock';
import { SAVE_QUIET_MS } from '../../src/services/cloudSync/constants';
import type { SyncState } from '../../src/services/cloudSync/engine';
import { onSessionEnded } from '../../src/services/cloudSync/errors';
import { AccountSessionScope } from '../../src/services/cloudSync/session';
import { WorkspaceStore } from '../../src/services/workspace/store';
import type { Workspace } from '../../src/base/model/document';

interface SyncPage {
  states: string[];
  sessionEnded: number;
  workspace(): Workspace | null;
  rename(canvasId: string, name: string): void;
  flush(): Promise<void>;
  setOnline(online: boolean): void;
  /** How many quiet timers of a save burst the client has set so far. */
  quietTimersSet(): number;
  /** Whether one of the quiet timers set after the first `count` has fired. */
  quietTimerFired(count: number): boolean;
  /** Resolves once the engine's pass (the one a fired trigger started) has ended. */
  idle(): Promise<void>;
  uploadProject(canvasId: string): Promise<unknown>;
  downloadCanvas(canvasId: string): Promise<unknown>;
  resolveConflict(canvasId: string): Promise<unknown>;
  syncNow(): Promise<unknown>;
  outbox(): Promise<unknown>;
  showMedia(localAssetId: string): Promise<{ width: number; src: string }>;
  mediaUrl(localAssetId: string): string;
}

declare global {
  interface Window {
    __sync: SyncPage;
  }
}

const status = document.getElementById('status')!;
const stateLine = document.getElementById('state')!;

// Going offline flips this flag and fires the browser's event: Chromium's own offline mode would
// also cut the command channel, which in the program is no network.
let online = true;
const page: PageSignals = {
  online: () => online,
  hidden: () => document.visibilityState === 'hidden',
  on: (event, listener) => {
    const target: EventTarget = event === 'visibilitychange' ? document : window;
    target.addEventListener(event, listener);
    return () => target.removeEventListener(event, listener);
  },
};

// The client's clock, which marks the quiet timers of save bursts: the pass a save triggers runs
// when one fires, so a test waits for that pass instead of a fixed time.
const quietTimers: { fired: boolean }[] = [];
const clock: Clock = {
  ...systemClock,
  setTimeout: (run, ms) => {
    if (ms !== SAVE_QUIET_MS) return systemClock.setTimeout(run, ms);
    const timer = { fired: false };
    quietTimers.push(timer);
    return systemClock.setTimeout(() => {
      run();
      timer.fired = true;
    }, ms);
  },
};

function errorText(error: unknown): unknown {
  if (error instanceof Error) return { message: error.message, ...(error as unknown as Record<string, unknown>) };
  return String(error);
}

async function settle<T>(run: () => Promise<T>): Promise<unknown> {
  try {
    return { ok: await run() };
  } catch (error) {
    return { error: errorText(error) };
  }
}

async function start(): Promise<void> {
  const bridge = pageBridge();
  await bridge.ensureSessionMetadata();
  const selected = (await bridge.raw('cloud_workspace_select', { mode: 'cloud', expectedGeneration: bridge.guard.knownGeneration })) as {
    generation: number;
    accountId: string;
    assetsDir: string;
  };
  bridge.guard.acceptSessionMetadata(selected);
  bridge.guard.applyWorkspaceSwitch({ generation: selected.generation, mode: 'cloud', accountId: selected.accountId, assetsDir: selected.assetsDir });

  const store = new WorkspaceStore({ bridge, storage: localStorage, events: window });
  store.attach();
  const scope = new AccountSessionScope();
  scope.switchAccount(selected.accountId);
  const context = scope.context();
  const client = new CloudClient({ bridge, page, clock, desktop: true });

  const sync: SyncPage = {
    states: [],
    sessionEnded: 0,
    workspace: () => store.current,
    rename: (canvasId, name) =>
      store.change((current) => ({ ...current, projects: current.projects.map((p) => (p.id === canvasId ? { ...p, name } : p)) })),
    flush: () => store.flush(),
    setOnline: (flag) => {
      online = flag;
      window.dispatchEvent(new Event(flag ? 'online' : 'offline'));
    },
    quietTimersSet: () => quietTimers.length,
    quietTimerFired: (count) => quietTimers.slice(count).some((timer) => timer.fired),
    idle: () => client.currentEngine(context)?.idle() ?? Promise.resolve(),
    uploadProject: (canvasId) => settle(() => client.uploadProject({ id: canvasId }, context)),
    downloadCanvas: (canvasId) => settle(() => client.downloadCanvas(canvasId, context)),
    resolveConflict: (canvasId) => settle(() => client.resolveConflict(canvasId, context)),
    syncNow: () => settle(() => client.syncNow(context)),
    outbox: () => client.outbox(context).list(),
    mediaUrl: (localAssetId) => bridge.assetUrl(localAssetId),
    showMedia: (localAssetId) =>
      new Promise((resolve, reject) => {
        const image = new Image();
        image.onload = () => resolve({ width: image.naturalWidth, src: image.src });
        image.onerror = () => {
          void fetch(image.src).then(
            async (response) => reject(new Error(`image ${localAssetId} did not load from ${image.src}: ${response.status} ${await response.text()}`)),
            (error: unknown) => reject(new Error(`image ${localAssetId} did not load from ${image.src}: ${String(error)}`)),
          );
        };
        image.src = bridge.assetUrl(localAssetId);
        document.getElementById('media')!.append(image);
      }),
  };
  onSessionEnded(() => (sync.sessionEnded += 1));
  window.__sync = sync;

  client.watch(context, (state: SyncState) => {
    const text = state.status;
    stateLine.textContent = JSON.stringify(state);
    if (sync.states.at(-1) !== text) sync.states.push(text);
  });
  status.textContent = 'ready';
}

start().catch((error: unknown) => {
  status.textContent = `failed: ${String(error)}`;
});
