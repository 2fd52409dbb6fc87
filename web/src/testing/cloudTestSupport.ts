// A fake native side for the cloud client's tests: the bridge on an in-memory shell whose account
// outbox, transfer metadata, asset measurements and cloud routes are plain maps, every call recorded.
import { fakeShell, type FakeShell } from './fakeShell';
import { NativeBridge } from '../base/bridge/nativeBridge';
import type { Canvas } from '../base/model/document';
import type { OperationContext } from '../services/live/cloudPort';
import type { PageSignals } from '../services/cloudSync/clock';
import { CloudClient, type OutboxCanvas } from '../services/cloudSync/client';
import type { SyncReport } from '../services/cloudSync/diagnostics';
import { AccountSessionScope } from '../services/cloudSync/session';
import type { AssetInfo } from '../services/cloudSync/transfers';

export const ACCOUNT = 'account_1';
export const PART = 8_388_608;

export interface RouteReply {
  status: number;
  body?: unknown;
  etag?: string;
}

export interface ApiCall {
  method: string;
  path: string;
  body?: unknown;
  revision?: string | null;
}

/** Answers one REST call; a thrown string is the gateway's error text. */
export type Route = (call: ApiCall) => RouteReply | Promise<RouteReply> | undefined;

/** The measured parts of a file of `bytes`, with digests derived from the name and part number. */
export function assetInfo(name: string, bytes: number): AssetInfo {
  const parts = [];
  for (let n = 1, left = bytes; left > 0; n += 1, left -= PART) {
    const hex = (name.length * 1000 + n).toString(16).padStart(2, '0');
    parts.push({ bytes: Math.min(PART, left), partNumber: n, sha256: hex.repeat(64).slice(0, 64) });
  }
  return { bytes, partBytes: PART, partCount: parts.length, parts };
}

export function pendingRecord(canvasId: string, project: Canvas, options: { mutationId?: string; baseRevision?: string | null; blocked?: OutboxCanvas['blocked']; accountId?: string } = {}): OutboxCanvas {
  const baseRevision = options.baseRevision ?? null;
  return {
    canvasId,
    baseRevision,
    blocked: options.blocked ?? null,
    pending: {
      accountId: options.accountId ?? ACCOUNT,
      canvasId,
      mutationId: options.mutationId ?? `m-${canvasId}`,
      baseRevision,
      snapshot: { project },
    },
  };
}

export class FakePage implements PageSignals {
  isOnline = true;
  isHidden = false;
  private readonly listeners = new Map<string, Set<() => void>>();
  online(): boolean {
    return this.isOnline;
  }
  hidden(): boolean {
    return this.isHidden;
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
  count(): number {
    return [...this.listeners.values()].reduce((sum, set) => sum + set.size, 0);
  }
}

export interface Harness {
  shell: FakeShell;
  bridge: NativeBridge;
  scope: AccountSessionScope;
  context: OperationContext;
  client: CloudClient;
  page: FakePage;
  reports: SyncReport[];
  /** The account outbox by canvas id. */
  outbox: Map<string, OutboxCanvas>;
  transfers: Map<string, unknown>;
  /** Files of the account's asset folder: local id → size. */
  files: Map<string, number>;
  api: ApiCall[];
  /** Native commands other than the gateway's, in order. */
  commands: () => string[];
  routes: Route[];
}

export function harness(options: { now?: () => number; openUrl?: (url: string) => Promise<void> } = {}): Harness {
  const outbox = new Map<string, OutboxCanvas>();
  const transfers = new Map<string, unknown>();
  const files = new Map<string, number>();
  const api: ApiCall[] = [];
  const routes: Route[] = [];
  const record = (canvasId: string) => {
    const found = outbox.get(canvasId);
    if (!found) throw 'Outbox canvas not found';
    return found;
  };
  const shell = fakeShell({
    cloud_auth_metadata: () => ({ accountId: ACCOUNT, generation: 1 }),
    cloud_api_request: async (args) => {
      const a = args as Record<string, unknown>;
      const call: ApiCall = { method: a.method as string, path: a.path as string };
      if ('body' in a) call.body = a.body;
      if ('revision' in a) call.revision = a.revision as string | null;
      api.push(call);
      for (const route of routes) {
        const reply = await route(call);
        if (reply) return { status: reply.status, body: reply.body ?? null, etag: reply.etag ?? null };
      }
      return { status: 404, body: { code: 'not_found' }, etag: null };
    },
    cloud_outbox_list: () => [...outbox.values()].sort((a, b) => (a.canvasId < b.canvasId ? -1 : 1)),
    cloud_outbox_get: (args) => outbox.get((args as { canvasId: string }).canvasId) ?? null,
    cloud_outbox_ack: (args) => {
      const { canvasId, mutationId, revision } = args as Record<string, string>;
      const found = record(canvasId);
      if (found.pending?.mutationId !== mutationId) throw 'Outbox mutation changed';
      const next = { ...found, pending: null, blocked: null, baseRevision: revision };
      outbox.set(canvasId, next);
      return next;
    },
    cloud_outbox_block: (args) => {
      const { canvasId, reason } = args as Record<string, string>;
      const next = { ...record(canvasId), blocked: reason as OutboxCanvas['blocked'] };
      outbox.set(canvasId, next);
      return next;
    },
    cloud_outbox_resume: (args) => {
      const { canvasId } = args as Record<string, string>;
      const next = { ...record(canvasId), blocked: null };
      outbox.set(canvasId, next);
      return next;
    },
    cloud_outbox_enable: (args) => {
      const { canvasId } = args as Record<string, string>;
      throw `no canvas ${canvasId} in the test workspace`;
    },
    cloud_outbox_adopt: (args) => {
      const { canvasId, revision } = args as Record<string, string>;
      outbox.set(canvasId, { canvasId, pending: null, blocked: null, baseRevision: revision });
      return { workspace: null };
    },
    cloud_outbox_resolve_conflict: (args) => {
      const { canvasId, revision } = args as Record<string, string>;
      outbox.set(canvasId, { canvasId, pending: null, blocked: null, baseRevision: revision });
      return { workspace: null };
    },
    cloud_transfer_get: (args) => transfers.get((args as { key: string }).key) ?? null,
    cloud_transfer_put: (args) => {
      const { key, value } = args as { key: string; value: unknown };
      transfers.set(key, structuredClone(value));
      return null;
    },
    cloud_asset_info: (args) => {
      const { assetId } = args as { assetId: string };
      const bytes = files.get(assetId);
      if (bytes === undefined) throw 'Asset not found';
      return assetInfo(assetId, bytes);
    },
    cloud_asset_upload_part: (args) => {
      const { partNumber, sha256 } = args as { partNumber: number; sha256: string };
      return { bytes: 1, partNumber, sha256 };
    },
    cloud_asset_download: (args) => {
      const { localAssetId } = args as { localAssetId: string };
      return { bytes: files.get(localAssetId) ?? 0, id: localAssetId };
    },
  });
  const bridge = new NativeBridge(shell);
  bridge.guard.acceptSessionMetadata({ accountId: ACCOUNT, generation: 1 });
  bridge.guard.applyWorkspaceSwitch({ generation: 1, mode: 'cloud', accountId: ACCOUNT, assetsDir: '/assets' });
  const scope = new AccountSessionScope();
  scope.switchAccount(ACCOUNT);
  const context = scope.context();
  const page = new FakePage();
  const reports: SyncReport[] = [];
  let ids = 0;
  const client = new CloudClient({
    bridge,
    page,
    random: () => 0,
    randomUUID: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, '0')}`,
    onSyncReport: (report) => reports.push(report),
    desktop: true,
    cloudWebUrl: 'https://cloud.example',
    openUrl: options.openUrl ?? (async () => undefined),
    language: () => 'en',
    clock: options.now
      ? {
          now: options.now,
          setTimeout: (run, ms) => setTimeout(run, ms),
          clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
          setInterval: (run, ms) => setInterval(run, ms),
          clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
        }
      : undefined,
  });
  const commands = () => shell.calls.map((call) => call.command).filter((name) => name !== 'cloud_api_request' && name !== 'cloud_auth_metadata');
  return { shell, bridge, scope, context, client, page, reports, outbox, transfers, files, api, commands, routes };
}

/**
 * A small cloud service on the harness's routes: mutations, commits with revision checks, the
 * manifest route, asset descriptors and upload sessions.
 */
export function fakeCloud(h: Harness) {
  const mutations = new Map<string, string>();
  const canvases = new Map<string, { revision: string; manifest: unknown }>();
  const assets = new Map<string, number>();
  const uploads = new Map<string, { uploadId: string; assetId: string; state: string; expiresAt: number; parts: unknown[]; bytes: number; mutationId: string }>();
  let revisions = 0;
  let uploadCount = 0;
  h.routes.push((call) => {
    const { method, path } = call;
    let m = /^\/mutations\/(.+)$/.exec(path);
    if (method === 'GET' && m) {
      const revision = mutations.get(m[1]);
      return revision ? { status: 200, body: { mutationId: m[1], operation: 'commit_manifest', resultId: revision } } : { status: 404, body: { code: 'not_found' } };
    }
    m = /^\/canvases\/([^/]+)\/commits$/.exec(path);
    if (method === 'POST' && m) {
      const body = call.body as { mutationId: string; manifest: unknown };
      const existing = canvases.get(m[1]);
      if ((call.revision === null && existing) || (call.revision !== null && existing?.revision !== call.revision)) {
        return { status: 412, body: { code: 'revision_mismatch' } };
      }
      const revision = `r${++revisions}`;
      canvases.set(m[1], { revision, manifest: body.manifest });
      mutations.set(body.mutationId, revision);
      return { status: 200, body: { canvasId: m[1], mutationId: body.mutationId, revision } };
    }
    m = /^\/canvases\/([^/]+)\/manifest$/.exec(path);
    if (method === 'GET' && m) {
      const found = canvases.get(m[1]);
      return found ? { status: 200, body: found.manifest, etag: `"${found.revision}"` } : { status: 404, body: { code: 'not_found' } };
    }
    m = /^\/assets\/uploads\/([^/]+)\/complete$/.exec(path);
    if (method === 'POST' && m) {
      const upload = uploads.get(m[1]);
      if (!upload) return { status: 404 };
      upload.state = 'complete';
      assets.set(upload.assetId, upload.bytes);
      return { status: 200, body: { assetId: upload.assetId, bytes: upload.bytes } };
    }
    m = /^\/assets\/uploads\/([^/]+)$/.exec(path);
    if (method === 'GET' && m) {
      const upload = uploads.get(m[1]);
      return upload ? { status: 200, body: upload } : { status: 404 };
    }
    if (method === 'POST' && path === '/assets/uploads') {
      const body = call.body as { mutationId: string; bytes: number };
      uploadCount += 1;
      const upload = {
        uploadId: `upload-${uploadCount}`,
        assetId: `asset-${uploadCount}`,
        state: 'open',
        expiresAt: 4_000_000_000,
        parts: [],
        bytes: body.bytes,
        mutationId: body.mutationId,
      };
      uploads.set(upload.uploadId, upload);
      return { status: 201, body: upload };
    }
    m = /^\/assets\/([^/]+)$/.exec(path);
    if (method === 'GET' && m) {
      const bytes = assets.get(m[1]);
      return bytes === undefined ? { status: 404 } : { status: 200, body: { assetId: m[1], bytes } };
    }
    return undefined;
  });
  return { mutations, canvases, assets, uploads };
}
