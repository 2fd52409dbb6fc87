// Which workspace the window shows, and the one way to change it: every change goes through one
// transition of the workspace store, so the window never shows a half-switched state. Before the
// switch the sync watch and the live sessions stop and the summaries of the workspace left are
// kept; after it the live bindings of the new workspace are read. A page opened while the native
// side already shows the account's workspace (a reload) comes to it without a transition: its
// bindings are read once the store has loaded it.
import { scopeKeyOf } from '../../base/bridge/generationGuard';
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import type { CloudClient } from '../cloudSync/client';
import { checkedBindings, type LiveBindingBridge } from '../live/protocol';
import type { LiveRegistry } from '../live/registry';
import { normalizeWorkspace, type Workspace } from '../../base/model/document';
import type { LoadedWorkspace, MadeCanvas, WorkspaceStore } from '../workspace/store';
import type { AccountData } from './accountData';
import type { ViewOptions } from './life';
import { summaryOf } from './rows';
import type { HeldSession } from './session';
import { selectWorkspace, type SelectReply } from './switching';
import type { SyncWatch } from './syncWatch';

export const LOCAL_WORK_RUNNING = 'Local media work is still running.';

/** What a workspace transition touches; every owner that changes the workspace gets these. */
export interface WorkspacePorts {
  store: WorkspaceStore;
  bridge: NativeBridge;
  registry: LiveRegistry;
  session: HeldSession;
  data: AccountData;
  watch: SyncWatch;
  options: ViewOptions;
}

type Shown = Pick<WorkspacePorts, 'store' | 'bridge' | 'session'>;

/** The store's scope of the signed-in account's workspace; null when nobody is signed in. */
export function accountScope(session: HeldSession): string | null {
  const current = session.current;
  return current === null ? null : scopeKeyOf('cloud', current.accountId);
}

/** The workspace shown is the signed-in account's. */
export function accountShown({ store, bridge, session }: Shown): boolean {
  const scope = accountScope(session);
  return scope !== null && store.getState().scopeKey === scope && bridge.guard.currentScopeKey() === scope;
}

export function localShown(store: WorkspaceStore): boolean {
  return store.getState().scopeKey === 'local';
}

/** The workspace shown is the local one or the signed-in account's. */
export function usersOwn(ports: Shown): boolean {
  return localShown(ports.store) || accountShown(ports);
}

/** The native calls the live bindings are read and marked through. */
export function bindingBridge({ client, bridge }: { client: CloudClient; bridge: NativeBridge }): LiveBindingBridge {
  return {
    assertAccountWorkspace: (context) => client.assertAccountWorkspace(context),
    callCloud: (command, args, accountId) => bridge.callCloud(command, args, accountId),
  };
}

/** `schemaVersion` 3 at least; the content may need more. */
export function atLeastThree(workspace: Workspace): Workspace {
  const normalized = normalizeWorkspace(workspace);
  return normalized.schemaVersion >= 3 ? normalized : { ...normalized, schemaVersion: 3 };
}

export async function saveDocument(bridge: NativeBridge, workspace: Workspace): Promise<void> {
  await bridge.runGuarded(() => bridge.callNative('save_workspace', { workspace }));
}

/**
 * Changes the workspace under the store: the summaries of the one left are kept, live sessions stop.
 * `carried` gives the live bindings the step's reply carries, when they are those of the workspace
 * it leaves active (a plain select; a step that changes bindings after its select reads them anew).
 */
export async function transition<R extends LoadedWorkspace>(
  ports: WorkspacePorts,
  step: () => Promise<R>,
  preferred?: string | null,
  extra?: (document: Workspace) => MadeCanvas | Promise<MadeCanvas>,
  carried?: (reply: R) => unknown,
): Promise<R> {
  const { store } = ports;
  if (!store.canClose()) throw new Error(LOCAL_WORK_RUNNING);
  ports.watch.stop();
  return store.transitionScope(
    async () => {
      rememberSummaries(ports);
      ports.registry.stop();
      const reply = await step();
      await loadBindings(ports, carried?.(reply));
      return reply;
    },
    preferred,
    extra,
  );
}

/** Shows the signed-in account's workspace, with the preferred canvas active when it holds it. */
export function selectAccount(ports: WorkspacePorts, preferred?: string | null): Promise<SelectReply> {
  const session = ports.session.current;
  return transition(ports, () => selectWorkspace(ports.bridge, session, 'cloud'), preferred, undefined, (reply) => reply.liveBindings);
}

export async function ensureAccount(ports: WorkspacePorts, preferred?: string | null): Promise<void> {
  if (!accountShown(ports)) await selectAccount(ports, preferred);
}

/**
 * Reads the live bindings of the account workspace shown when the store came to it without a
 * transition (its first load, on a page opened while the native side shows that workspace), once
 * per scope asked; a transition reads them itself. Without them the window would not know which of
 * its canvases are cloud canvases until the service answers.
 */
export function followBindings(ports: WorkspacePorts): void {
  const { store, registry, session } = ports;
  const state = store.getState();
  if (state.workspace === null || state.switching || store.isTransitioning || session.current === null) return;
  if (!accountShown(ports) || registry.askedScope === state.scopeKey) return;
  loadBindings(ports).catch(() => undefined);
}

async function loadBindings({ bridge, registry, session }: WorkspacePorts, carried?: unknown): Promise<void> {
  const scope = bridge.guard.currentScopeKey();
  if (bridge.guard.workspaceMode !== 'cloud' || session.current === null) {
    await registry.load(scope, null);
    return;
  }
  // Bindings read with the workspace (an older native side sends none: they are read then).
  const known = carried === undefined ? undefined : checkedBindings(carried);
  const abort = new AbortController();
  try {
    await registry.load(scope, session.context(abort), known);
  } finally {
    abort.abort();
  }
}

function rememberSummaries(ports: WorkspacePorts): void {
  const session = ports.session.current;
  const document = ports.store.current;
  if (session === null || document === null) return;
  const local = localShown(ports.store);
  if (!local && !accountShown(ports)) return;
  const summaries = document.projects.map((canvas) =>
    summaryOf(canvas, ports.options.isPristineWelcome(canvas), local ? undefined : ports.registry.getBinding(canvas.id)),
  );
  ports.data.rememberSummaries(session, local, summaries);
}
