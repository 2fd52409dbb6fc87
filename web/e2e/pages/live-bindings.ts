// Live bindings through the page's real bridge and the test host's native commands: the page
// enters the account workspace the way a workspace switch does (the native switch, then the
// guard's update), and the suite drives the outbox and the binding functions through these calls.
import { failureText, pageBridge } from '../../src/base/bridge/nativeBridge';
import type { OperationContext } from '../../src/services/live/cloudPort';
import { markLiveBinding, readLiveBindings, type LiveBindingBridge, type OutboxPendingRef } from '../../src/services/live/protocol';
import type { Workspace } from '../../src/base/model/document';

interface SwitchReply {
  accountId: string | null;
  assetsDir: string;
  generation: number;
  mode: 'local' | 'cloud';
}

/** What a call gave: its reply, or the text of its failure. */
type Outcome<T> = { ok: T } | { error: string };

async function outcome<T>(run: () => Promise<T>): Promise<Outcome<T>> {
  try {
    return { ok: await run() };
  } catch (error) {
    return { error: failureText(error) };
  }
}

const bridge = pageBridge();
const guard = bridge.guard;
const lifetime = new AbortController();

/** The account lease of the selected account workspace: current while the guard stays in step. */
function lease(): OperationContext {
  const accountId = guard.workspaceAccountId;
  if (accountId === null) throw new Error('Select this account workspace first');
  const generation = guard.knownGeneration;
  return {
    session: { accountId, environment: 'production', generation, signal: lifetime.signal },
    signal: lifetime.signal,
    assertCurrent() {
      if (lifetime.signal.aborted) throw new DOMException('Cancelled', 'AbortError');
      if (guard.knownGeneration !== generation || guard.nativeAccountId !== accountId) throw new Error('The account session changed');
    },
  };
}

// The binding commands over the guarded bridge, behind the account-workspace check.
const bindings: LiveBindingBridge = {
  assertAccountWorkspace(context) {
    context.assertCurrent();
    const accountId = context.session.accountId;
    if (guard.workspaceMode !== 'cloud' || guard.workspaceAccountId !== accountId) throw new Error('Select this account workspace first');
    if (!guard.accountWorkspaceCurrent(accountId)) throw new Error('Workspace changed');
  },
  callCloud: (command, args, expectedAccountId) => bridge.callCloud(command, args, expectedAccountId),
};

const api = {
  /** Selects the account workspace: the native switch, then the guard takes its reply. */
  enterAccountWorkspace: () =>
    outcome(async () => {
      await bridge.ensureSessionMetadata();
      const reply = (await bridge.raw('cloud_workspace_select', { expectedGeneration: guard.knownGeneration, mode: 'cloud' })) as SwitchReply;
      guard.acceptSessionMetadata(reply);
      guard.applyWorkspaceSwitch(reply);
      return { accountId: reply.accountId, generation: reply.generation, mode: reply.mode };
    }),
  save: (workspace: Workspace) => outcome(() => bridge.callNative<null>('save_workspace', { workspace })),
  load: () => outcome(() => bridge.callNative<{ workspace: Workspace | null }>('load_workspace')),
  enable: (canvasId: string) => outcome(() => bridge.callCloud('cloud_outbox_enable', { canvasId }, guard.workspaceAccountId)),
  record: (canvasId: string) =>
    outcome(() => bridge.callCloud<(OutboxPendingRef & Record<string, unknown>) | null>('cloud_outbox_get', { canvasId }, guard.workspaceAccountId)),
  mark: (workspace: Workspace, canvasId: string, text: string, record: OutboxPendingRef | null) =>
    outcome(async () => {
      await markLiveBinding(workspace, canvasId, text, record, lease(), bindings);
      return null;
    }),
  read: () => outcome(() => readLiveBindings(lease(), bindings)),
};

(window as unknown as { liveBindings: typeof api }).liveBindings = api;
document.getElementById('status')!.textContent = 'ready';
