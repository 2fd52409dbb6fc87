// One account on the stand-in and a test host signed in to it (the session seeded on both), with the
// interface's real bridge and cloud client reaching the host through the Node form of the page flag,
// in the account workspace. The cloud and live suites share it.
import { randomBytes, randomUUID } from 'node:crypto';
import { NativeBridge } from '../../src/base/bridge/nativeBridge';
import { installShell, type ShellFlag } from '../../src/base/bridge/flag';
import { CloudClient } from '../../src/services/cloudSync/client';
import type { PageSignals } from '../../src/services/cloudSync/clock';
import { AccountSessionScope, type OperationContext } from '../../src/services/cloudSync/session';
import { nodeFlag, type NodeFlag } from './nodeFlag';
import { startTestHost, type TestHost } from './testHost';
import { bound } from './time';

export interface SeededSession {
  accountId: string;
  sessionId: string;
  expiresAt: number;
  credential: string;
  email: string;
}

/** Calls the stand-in's control API. */
export async function standinControl<T = unknown>(standinUrl: string, path: string, body?: unknown, method?: string): Promise<T> {
  const response = await fetch(`${standinUrl}/__standin/${path}`, {
    method: method ?? (body === undefined ? 'GET' : 'POST'),
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(bound(20_000)),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`stand-in ${path}: ${response.status} ${text}`);
  return (text === '' ? undefined : JSON.parse(text)) as T;
}

/** The stand-in log entries one seeded session sent (the log holds every test's requests). */
export function sentBySession<T extends { headers: [string, string][] }>(entries: readonly T[], session: SeededSession): T[] {
  const bearer = `Bearer ${session.credential}`;
  return entries.filter((entry) => entry.headers.some(([name, value]) => name.toLowerCase() === 'authorization' && value === bearer));
}

/** A new account with a signed-in session on the stand-in. */
export async function seedSession(standinUrl: string, email = `user-${randomUUID()}@example.test`): Promise<SeededSession> {
  const credential = randomBytes(32).toString('base64url');
  const session = await standinControl<{ accountId: string; sessionId: string; expiresAt: number }>(standinUrl, 'sessions', { email, credential });
  return { accountId: session.accountId, sessionId: session.sessionId, expiresAt: session.expiresAt, credential, email };
}

/** A test host holding the stored session, talking to the stand-in. */
export function signedInHost(standinUrl: string, session: SeededSession, pages?: string): Promise<TestHost> {
  const stored = JSON.stringify({ accountId: session.accountId, sessionId: session.sessionId, expiresAt: session.expiresAt });
  return startTestHost({ pages, args: ['--cloud', standinUrl, '--stored-session', stored, '--credential', session.credential] });
}

/** Page signals a Node test switches by hand. */
export class ManualPage implements PageSignals {
  isOnline = true;
  private readonly listeners = new Map<string, Set<() => void>>();
  online(): boolean {
    return this.isOnline;
  }
  hidden(): boolean {
    return false;
  }
  on(event: string, listener: () => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }
  fire(event: string): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) listener();
  }
}

export interface CloudAccount {
  host: TestHost;
  session: SeededSession;
  flag: NodeFlag;
  bridge: NativeBridge;
  scope: AccountSessionScope;
  context: OperationContext;
  client: CloudClient;
  page: ManualPage;
  /** Reads the account workspace as the host stores it. */
  loadWorkspace(): Promise<{ projects: { id: string; name: string; items: unknown[] }[] } & Record<string, unknown>>;
  /** Saves the account workspace (queues changes of linked canvases). */
  saveWorkspace(workspace: unknown): Promise<void>;
  stop(): Promise<void>;
}

/** Selects the account workspace on the bridge as the interface does: the command, then the guard's switch update. */
export async function enterAccountWorkspace(bridge: NativeBridge): Promise<Record<string, unknown>> {
  await bridge.ensureSessionMetadata();
  const reply = (await bridge.raw('cloud_workspace_select', { mode: 'cloud', expectedGeneration: bridge.guard.knownGeneration })) as {
    generation: number;
    accountId: string;
    assetsDir: string;
    workspace: unknown;
  };
  bridge.guard.acceptSessionMetadata(reply);
  bridge.guard.applyWorkspaceSwitch({ generation: reply.generation, mode: 'cloud', accountId: reply.accountId, assetsDir: reply.assetsDir });
  return reply;
}

export async function cloudAccount(standinUrl: string, session?: SeededSession): Promise<CloudAccount> {
  const seeded = session ?? (await seedSession(standinUrl));
  const host = await signedInHost(standinUrl, seeded);
  const opened = await host.openWindow('main');
  const flag = nodeFlag(opened.host);
  installShell(flag as unknown as ShellFlag);
  const bridge = new NativeBridge(flag as unknown as ShellFlag);
  await enterAccountWorkspace(bridge);
  const scope = new AccountSessionScope();
  scope.switchAccount(seeded.accountId);
  const context = scope.context();
  const page = new ManualPage();
  const client = new CloudClient({ bridge, page, desktop: true, cloudWebUrl: standinUrl, onSyncReport: () => undefined });
  return {
    host,
    session: seeded,
    flag,
    bridge,
    scope,
    context,
    client,
    page,
    loadWorkspace: async () =>
      ((await bridge.raw('load_workspace', { expectedGeneration: bridge.guard.knownGeneration })) as { workspace: never }).workspace,
    saveWorkspace: async (workspace) => {
      await bridge.raw('save_workspace', { workspace, expectedGeneration: bridge.guard.knownGeneration });
    },
    stop: async () => {
      scope.switchAccount(null);
      installShell(undefined);
      await host.stop();
    },
  };
}

/** A cloud canvas of the account with one image, seeded with its asset on the stand-in. */
export async function seedImageCanvas(standinUrl: string, email: string, bytes: number, name = 'Seeded board'): Promise<{ canvasId: string; localAssetId: string; assetId: string }> {
  const canvasId = randomUUID();
  const localAssetId = `${randomUUID()}.png`;
  const asset = await standinControl<{ assetId: string }>(standinUrl, 'assets', { email, bytes });
  const at = '2026-01-01T00:00:00.000Z';
  const project = {
    id: canvasId,
    name,
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: [{ id: randomUUID(), type: 'image', title: 'Picture', assetId: localAssetId, x: 10, y: 10, width: 200, height: 100, createdAt: at }],
  };
  await standinControl(standinUrl, 'canvases', { email, canvasId, project, assets: [{ localAssetId, assetId: asset.assetId, bytes }] });
  return { canvasId, localAssetId, assetId: asset.assetId };
}
