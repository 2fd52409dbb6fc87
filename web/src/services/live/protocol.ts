// The live routes of one canvas ("/canvases/<id>/live…"), the checks applied to every reply, the
// commit body, and the live binding text under which the native outbox remembers that a canvas is
// live.
import { invoke } from '../../base/bridge/nativeBridge';
import { applyOps, gatewayPath, type GatewayTemplate } from '@kelpdawn/contract';
import { canvasAssetIds, isValidCloudCanvas, type Canvas, type Workspace } from '../../base/model/document';
import {
  cancelledError,
  combinedSignal,
  isCloudIdentifier,
  isCloudRevision,
  isNonNegativeSafeInteger,
  type CloudMethod,
  type CloudRequest,
  type OperationContext,
} from './cloudPort';
import type { AssetBinding, LiveCommitBody, LiveDraft, LiveManifest, LiveOpening, LiveRecord } from '@kelpdawn/contract';

// The live routes of a canvas whose only placeholder is the canvas (the checkpoint's has its number too).
type CanvasLiveTemplate = Exclude<Extract<GatewayTemplate, `/canvases/{id}/live${string}`>, '/canvases/{id}/live/history/{N}'>;

/** The largest asset a manifest may name (512 MiB). */
export const MAX_LIVE_ASSET_BYTES = 536_870_912;

/** The live generation and sequence number the server reports with a mode signal. */
export interface LiveModeSignal {
  generation: number;
  seq: number;
  live: boolean;
}

export interface LiveCheckpoint {
  seq: number;
  createdAt: number;
}

export interface LiveRemovalReceipt {
  removed: true;
  complete: boolean;
}

/** The asset transfers of the cloud client, as the live engine uses them. */
export interface LiveAssetTransfers {
  /** Uploads the local asset file (resumably) and gives its new binding. */
  upload(localAssetId: string, context: OperationContext): Promise<AssetBinding>;
  /** Downloads and verifies the bound asset, registered as the download in progress for its local id. */
  hydrate(binding: AssetBinding, context: OperationContext): Promise<void>;
}

/** The live endpoint set of one canvas. */
export interface LiveApi {
  readonly canvasId: string;
  open(baseRevision: string): Promise<LiveOpening>;
  snapshot(): Promise<LiveOpening>;
  enable(baseRevision: string, expectedGeneration: number): Promise<LiveOpening>;
  wasRemoved(): Promise<boolean>;
  remove(baseRevision: string, expectedGeneration: number, expectedSeq: number): Promise<LiveRemovalReceipt>;
  waitMode(generation: number, signal?: AbortSignal): Promise<LiveModeSignal>;
  /** {seq, generation, changes}; checked by the session. */
  changes(after: number, signal?: AbortSignal): Promise<unknown>;
  /** {seq, generation}: a long poll; checked by the session. */
  wait(after: number, signal?: AbortSignal): Promise<unknown>;
  /** {seq}; checked by the session. */
  commit(payload: LiveCommitBody, signal?: AbortSignal): Promise<unknown>;
  upload(localAssetId: string): Promise<AssetBinding>;
  hydrate(binding: AssetBinding): Promise<void>;
  history(): Promise<LiveCheckpoint[]>;
  /** The canvas at a checkpoint, after every asset it references is available locally. */
  checkpoint(seq: number): Promise<Canvas>;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A sequence number or generation as a route parameter: decimal without leading zeros. */
function decimal(value: number, message: string): string {
  if (!isNonNegativeSafeInteger(value)) throw new Error(message);
  return String(value);
}

// ---------------------------------------------------------------------------------------------
// Reply checks

/**
 * A live manifest of the canvas: its project a valid cloud canvas of that id, and exactly one
 * binding of sane size for every asset id the project references.
 */
export function checkLiveManifest(value: unknown, canvasId: string): LiveManifest {
  if (!isObject(value) || value.canvasId !== canvasId || !Array.isArray(value.assets)) throw new Error('Invalid live manifest');
  const project = value.project;
  if (!isValidCloudCanvas(project) || project.id !== canvasId) throw new Error('Invalid live manifest');
  const referenced = new Set(canvasAssetIds(project));
  const assets: AssetBinding[] = [];
  const bound = new Set<string>();
  for (const binding of value.assets as unknown[]) {
    if (!isObject(binding)) throw new Error('Invalid live asset');
    if (!isCloudIdentifier(binding.assetId)) throw new Error('Invalid cloud identifier');
    const { localAssetId, bytes } = binding;
    if (typeof localAssetId !== 'string' || !referenced.has(localAssetId) || bound.has(localAssetId)) throw new Error('Invalid live asset');
    if (!Number.isSafeInteger(bytes) || (bytes as number) < 1 || (bytes as number) > MAX_LIVE_ASSET_BYTES) throw new Error('Invalid live asset');
    bound.add(localAssetId);
    assets.push({ localAssetId, assetId: binding.assetId, bytes: bytes as number });
  }
  if (bound.size !== referenced.size) throw new Error('Missing live asset');
  return { canvasId, project, assets };
}

/** The reply of open, snapshot and enable. */
export function checkLiveOpening(value: unknown, canvasId: string): LiveOpening {
  const reply = isObject(value) ? value : {};
  const generation = reply.generation === undefined ? 0 : reply.generation;
  if (!isNonNegativeSafeInteger(reply.seq) || !isNonNegativeSafeInteger(generation)) throw new Error('Invalid live cursor');
  if (!isCloudRevision(reply.baseRevision)) throw new Error('Invalid cloud revision');
  const manifest = checkLiveManifest(reply.manifest, canvasId);
  return { seq: reply.seq, generation, baseRevision: reply.baseRevision, manifest, live: reply.live === true };
}

function checkModeSignal(value: unknown): LiveModeSignal {
  if (!isObject(value) || !isNonNegativeSafeInteger(value.generation) || !isNonNegativeSafeInteger(value.seq) || typeof value.live !== 'boolean') {
    throw new Error('Invalid mode signal');
  }
  return { generation: value.generation, seq: value.seq, live: value.live };
}

function checkRemoval(value: unknown): LiveRemovalReceipt {
  if (!isObject(value) || value.removed !== true || typeof value.complete !== 'boolean') throw new Error('Invalid removal receipt');
  return { removed: true, complete: value.complete };
}

function checkHistory(value: unknown): LiveCheckpoint[] {
  if (!isObject(value) || !Array.isArray(value.checkpoints)) throw new Error('Invalid live history');
  return value.checkpoints.map((entry: unknown) => {
    if (!isObject(entry) || !isNonNegativeSafeInteger(entry.seq) || !isNonNegativeSafeInteger(entry.createdAt)) {
      throw new Error('Invalid live history');
    }
    return { seq: entry.seq, createdAt: entry.createdAt };
  });
}

// ---------------------------------------------------------------------------------------------
// The endpoint set

/**
 * The live endpoint set of one canvas on the cloud client's `request` and asset transfers. Every
 * call checks the context before and after; calls given their own signal run under a signal that
 * aborts with either.
 */
export function createLiveApi(canvasId: string, context: OperationContext, request: CloudRequest, transfers: LiveAssetTransfers): LiveApi {
  if (!isCloudIdentifier(canvasId)) throw new Error('Invalid cloud identifier');
  const route = (template: CanvasLiveTemplate): string => gatewayPath(template, { id: canvasId });

  const call = async (method: CloudMethod, path: string, body: unknown, own?: AbortSignal): Promise<unknown> => {
    const { signal, release } = combinedSignal(own === undefined ? [context.signal] : [context.signal, own]);
    const check = () => {
      context.assertCurrent();
      if (signal.aborted) throw cancelledError();
    };
    try {
      check();
      const reply = await request(method, path, body, { context, signal });
      check();
      return reply;
    } finally {
      release();
    }
  };
  const step = async <T>(run: () => Promise<T>): Promise<T> => {
    context.assertCurrent();
    const result = await run();
    context.assertCurrent();
    return result;
  };
  const revision = (value: string): string => {
    if (!isCloudRevision(value)) throw new Error('Invalid cloud revision');
    return value;
  };
  const cursor = (value: number): number => {
    if (!isNonNegativeSafeInteger(value)) throw new Error('Invalid live cursor');
    return value;
  };

  const api: LiveApi = {
    canvasId,
    async open(baseRevision) {
      return checkLiveOpening(await call('POST', route('/canvases/{id}/live/open'), { baseRevision: revision(baseRevision) }), canvasId);
    },
    async snapshot() {
      return checkLiveOpening(await call('GET', route('/canvases/{id}/live/snapshot'), undefined), canvasId);
    },
    async enable(baseRevision, expectedGeneration) {
      const body = { baseRevision: revision(baseRevision), expectedGeneration: cursor(expectedGeneration) };
      return checkLiveOpening(await call('POST', route('/canvases/{id}/live/enable'), body), canvasId);
    },
    async wasRemoved() {
      const reply = await call('GET', route('/canvases/{id}/live/removed'), undefined);
      return isObject(reply) && reply.removed === true;
    },
    async remove(baseRevision, expectedGeneration, expectedSeq) {
      const body = { baseRevision: revision(baseRevision), expectedGeneration: cursor(expectedGeneration), expectedSeq: cursor(expectedSeq) };
      return checkRemoval(await call('POST', route('/canvases/{id}/live/remove'), body));
    },
    async waitMode(generation, signal) {
      const path = `${route('/canvases/{id}/live/mode')}?generation=${decimal(generation, 'Invalid live cursor')}`;
      return checkModeSignal(await call('GET', path, undefined, signal));
    },
    async changes(after, signal) {
      return call('GET', `${route('/canvases/{id}/live')}?after=${decimal(after, 'Invalid live cursor')}`, undefined, signal);
    },
    async wait(after, signal) {
      return call('GET', `${route('/canvases/{id}/live/wait')}?after=${decimal(after, 'Invalid live cursor')}`, undefined, signal);
    },
    async commit(payload, signal) {
      return call('POST', route('/canvases/{id}/live/ops'), payload, signal);
    },
    async upload(localAssetId) {
      return step(() => transfers.upload(localAssetId, context));
    },
    async hydrate(binding) {
      return step(() => transfers.hydrate(binding, context));
    },
    async history() {
      return checkHistory(await call('GET', route('/canvases/{id}/live/history'), undefined));
    },
    async checkpoint(seq) {
      const path = gatewayPath('/canvases/{id}/live/history/{N}', { id: canvasId, N: decimal(seq, 'Invalid checkpoint') });
      const reply = await call('GET', path, undefined);
      if (!isObject(reply) || reply.seq !== seq || !isNonNegativeSafeInteger(reply.createdAt)) throw new Error('Invalid checkpoint response');
      const manifest = checkLiveManifest(reply.manifest, canvasId);
      for (const binding of manifest.assets) await api.hydrate(binding);
      return manifest.project;
    },
  };
  return api;
}

// ---------------------------------------------------------------------------------------------
// The commit body

export type LiveBase = Pick<LiveRecord, 'seq' | 'generation' | 'assets' | 'knownAssets'> & { canonical: Canvas };

function checkUploaded(binding: unknown, localAssetId: string): AssetBinding {
  if (!isObject(binding) || binding.localAssetId !== localAssetId || !isCloudIdentifier(binding.assetId)) throw new Error('Invalid live asset');
  const bytes = binding.bytes;
  if (!Number.isSafeInteger(bytes) || (bytes as number) < 1 || (bytes as number) > MAX_LIVE_ASSET_BYTES) throw new Error('Invalid live asset');
  return { localAssetId, assetId: binding.assetId, bytes: bytes as number };
}

/**
 * The body that commits the draft: its operations against the base it was made on, with a binding
 * for every asset id the canvas would reference afterwards that the canonical canvas does not bind
 * yet (a known binding, else a fresh upload, in item order).
 */
export async function buildCommitBody(
  base: LiveBase,
  draft: LiveDraft,
  upload: (localAssetId: string) => Promise<AssetBinding>,
): Promise<LiveCommitBody> {
  const bound = new Set(base.assets.map((binding) => binding.localAssetId));
  const known = new Map<string, AssetBinding>();
  for (const binding of base.knownAssets ?? base.assets) if (!known.has(binding.localAssetId)) known.set(binding.localAssetId, binding);
  const assets: AssetBinding[] = [];
  for (const localAssetId of canvasAssetIds(applyOps(base.canonical, draft.ops))) {
    if (bound.has(localAssetId)) continue;
    const binding = known.get(localAssetId) ?? checkUploaded(await upload(localAssetId), localAssetId);
    assets.push({ localAssetId: binding.localAssetId, assetId: binding.assetId, bytes: binding.bytes });
  }
  const body: LiveCommitBody = {
    mutationId: draft.mutationId,
    baseSeq: draft.observedSeq ?? base.seq,
    ops: draft.ops,
    assets,
  };
  if ((base.generation ?? 0) !== 0) body.generation = base.generation;
  return body;
}

// ---------------------------------------------------------------------------------------------
// Live binding text

const LONG_FORM = /^(on|off):(\d+):(.+)$/s;

export interface LiveBinding {
  enabled: boolean;
  generation: number;
  revision: string;
}

/**
 * The text the native outbox keeps for a live canvas: the bare revision when on at generation 0,
 * else "on" or "off", the generation and the revision joined by colons. A revision that would itself
 * read as the long form is written in the long form.
 */
export function bindingText(revision: string, generation: number, on: boolean): string {
  if (on && generation === 0 && !LONG_FORM.test(revision)) return revision;
  return `${on ? 'on' : 'off'}:${generation}:${revision}`;
}

export function parseBinding(text: string | null | undefined): LiveBinding {
  const match = typeof text === 'string' ? LONG_FORM.exec(text) : null;
  if (match !== null) return { enabled: match[1] === 'on', generation: Number(match[2]), revision: match[3] };
  const revision = typeof text === 'string' ? text : '';
  return { enabled: revision !== '', generation: 0, revision };
}

/** The native commands of live bindings, reached through the guarded bridge. */
export interface LiveBindingBridge {
  /** The account-workspace check: the context's account workspace is the active one and in step. */
  assertAccountWorkspace(context: OperationContext): void;
  /** One guarded account-workspace command with the expected account. */
  callCloud<T>(command: 'cloud_live_bindings' | 'cloud_mark_live', args: Record<string, unknown>, expectedAccountId: string): Promise<T>;
}

/** The guard state the plain bridge needs: the session generation to send and the workspace check. */
export interface LiveBindingGuard {
  knownGeneration(): number;
  assertAccountWorkspace(context: OperationContext): void;
}

/** Live binding commands sent over the page's native channel, with the guard's generation. */
export function nativeBindingBridge(guard: LiveBindingGuard): LiveBindingBridge {
  return {
    assertAccountWorkspace: (context) => guard.assertAccountWorkspace(context),
    callCloud: <T>(command: string, args: Record<string, unknown>) => invoke<T>(command, { ...args, expectedGeneration: guard.knownGeneration() }),
  };
}

/** Every live binding of the account's outbox: canvas id → binding text, all checked. */
export async function readLiveBindings(context: OperationContext, bridge: LiveBindingBridge): Promise<Record<string, string>> {
  context.assertCurrent();
  bridge.assertAccountWorkspace(context);
  const reply = await bridge.callCloud<unknown>('cloud_live_bindings', {}, context.session.accountId);
  context.assertCurrent();
  return checkedBindings(reply);
}

/** A binding map as the native side sent it (canvas id → binding text), every entry checked. */
export function checkedBindings(reply: unknown): Record<string, string> {
  if (!isObject(reply)) throw new Error('Invalid cloud identifier');
  const entries = Object.entries(reply);
  for (const [canvasId, text] of entries) {
    if (!isCloudIdentifier(canvasId)) throw new Error('Invalid cloud identifier');
    if (!isCloudRevision(text)) throw new Error('Invalid cloud revision');
  }
  return Object.fromEntries(entries) as Record<string, string>;
}

/** The outbox record's part the binding needs: its pending change, if any. */
export interface OutboxPendingRef {
  pending?: { mutationId: string } | null;
}

/**
 * Switches the canvas to live in the native outbox: the workspace is stored, the canvas's outbox
 * record and pending change are dropped and the binding text kept. Native refusals reach the caller
 * unchanged.
 */
export async function markLiveBinding(
  workspace: Workspace,
  canvasId: string,
  text: string,
  record: OutboxPendingRef | null | undefined,
  context: OperationContext,
  bridge: LiveBindingBridge,
): Promise<void> {
  context.assertCurrent();
  bridge.assertAccountWorkspace(context);
  await bridge.callCloud<unknown>(
    'cloud_mark_live',
    { workspace, canvasId, revision: text, expectedMutation: record?.pending?.mutationId ?? null },
    context.session.accountId,
  );
  context.assertCurrent();
}
