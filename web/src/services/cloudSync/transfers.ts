// Asset transfers of the sync engine: resumable multipart uploads (the native side measures, hashes
// and sends the parts; the interface reserves, decides which parts are missing, completes and keeps
// the progress in the outbox's transfer metadata), verified downloads, and hydration marks.
import { canvasAssetIds, type Canvas } from '../../base/model/document';
import { isCloudIdentifier, isNonNegativeSafeInteger, type OperationContext } from '../live/cloudPort';
import { gatewayPath, type AssetBinding } from '@kelpdawn/contract';
import { MAX_UPLOAD_BYTES, PART_BYTES } from './constants';
import { classifyReply, codedError, inStage } from './errors';

export interface AssetPart {
  partNumber: number;
  bytes: number;
  sha256: string;
}

/** What `cloud_asset_info` measured of a file: its size and its parts of 8 MiB. */
export interface AssetInfo {
  bytes: number;
  partBytes: number;
  partCount: number;
  parts: AssetPart[];
}

export interface UploadState {
  mutationId: string;
  bytes: number;
  uploadId?: string;
  assetId?: string;
  complete?: true;
}

export interface PreparedUpload {
  info: AssetInfo;
  key: string;
  state: UploadState;
}

export interface CloudReply {
  status: number;
  body: unknown;
  etag?: string;
}

/** What the transfers need of the cloud client. */
export interface TransferPort {
  assertAccountWorkspace(context: OperationContext): void;
  /** An outbox or transfer command through the bridge; its failure text reaches the caller unchanged. */
  native<T>(command: string, args: Record<string, unknown>, context: OperationContext): Promise<T>;
  /** A network command whose failures are mapped like REST failures. */
  network<T>(command: string, args: Record<string, unknown>, context: OperationContext): Promise<T>;
  raw(method: 'GET' | 'POST', path: string, body: unknown, context: OperationContext): Promise<CloudReply>;
  transfer(key: string, context: OperationContext, value?: unknown): Promise<unknown>;
  randomUUID(): string;
  now(): number;
  /** Records a download of the asset in flight (the guard's `pendingDownloads`) until it settles. */
  trackDownload(localAssetId: string, download: Promise<unknown>): void;
}

const SHA256 = /^[0-9a-f]{64}$/;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

function checkInfo(value: unknown): AssetInfo {
  const invalid = () => new Error('Invalid asset information');
  if (!isObject(value) || !isNonNegativeSafeInteger(value.bytes) || !Array.isArray(value.parts)) throw invalid();
  return value as unknown as AssetInfo;
}

function checkParts(info: AssetInfo): void {
  const invalid = () => new Error('Invalid asset information');
  let total = 0;
  info.parts.forEach((part, index) => {
    if (!isObject(part) || part.partNumber !== index + 1 || !SHA256.test(String(part.sha256))) throw invalid();
    if (!isNonNegativeSafeInteger(part.bytes) || part.bytes < 1 || part.bytes > PART_BYTES) throw invalid();
    total += part.bytes;
  });
  if (total !== info.bytes) throw invalid();
}

async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

/** "asset:", the local asset id, ":" and the SHA-256 of the parts exactly as the native side listed them. */
export async function transferKey(localAssetId: string, parts: readonly unknown[]): Promise<string> {
  return `asset:${localAssetId}:${await sha256Hex(JSON.stringify(parts))}`;
}

function freshState(port: TransferPort, bytes: number): UploadState {
  return { mutationId: port.randomUUID(), bytes };
}

/** The stored state of a file of `bytes`: none gives a fresh one, another size is refused. */
function storedState(port: TransferPort, value: unknown, bytes: number): UploadState {
  if (value === null || value === undefined || !isObject(value)) return freshState(port, bytes);
  if (value.bytes !== bytes) throw new Error('Asset identity changed');
  const state: UploadState = { mutationId: typeof value.mutationId === 'string' && value.mutationId !== '' ? value.mutationId : port.randomUUID(), bytes };
  if (isCloudIdentifier(value.uploadId) && isCloudIdentifier(value.assetId)) {
    state.uploadId = value.uploadId;
    state.assetId = value.assetId;
    if (value.complete === true) state.complete = true;
  }
  return state;
}

/** The first stage: measure the file, find its stored state, and finish at once when the asset is already there. */
export function prepareAsset(port: TransferPort, localAssetId: string, context: OperationContext): Promise<AssetBinding | PreparedUpload> {
  return inStage('asset_prepare', async () => {
    port.assertAccountWorkspace(context);
    const info = checkInfo(await port.native<unknown>('cloud_asset_info', { assetId: localAssetId, source: 'cloud' }, context));
    context.assertCurrent();
    if (info.bytes < 1 || info.bytes > MAX_UPLOAD_BYTES) throw codedError('Cloud upload exceeds 50 MB', 'invalid_upload_size');
    checkParts(info);
    const key = await transferKey(localAssetId, info.parts);
    let state = storedState(port, await port.transfer(key, context), info.bytes);
    if (state.complete && state.assetId) {
      const reply = await port.raw('GET', gatewayPath('/assets/{id}', { id: state.assetId }), undefined, context);
      if (reply.status === 200 && isObject(reply.body) && reply.body.bytes === info.bytes) {
        return { localAssetId, assetId: state.assetId, bytes: info.bytes };
      }
      if (reply.status === 404 || reply.status === 410) state = freshState(port, info.bytes);
      else throw classifyReply(reply.status, reply.body);
    }
    await port.transfer(key, context, state);
    return { info, key, state };
  });
}

interface UploadSession {
  uploadId: string;
  assetId: string;
  state: string;
  parts: unknown[];
}

function finishing(state: unknown): boolean {
  return state === 'complete' || state === 'completing';
}

async function reserve(port: TransferPort, prepared: PreparedUpload, context: OperationContext): Promise<{ state: UploadState; session: UploadSession }> {
  return inStage('asset_reserve', async () => {
    let { state } = prepared;
    let body: Record<string, unknown> | undefined;
    if (state.uploadId) {
      const reply = await port.raw('GET', gatewayPath('/assets/uploads/{id}', { id: state.uploadId }), undefined, context);
      const session = isObject(reply.body) ? reply.body : {};
      const expiresAt = session.expiresAt;
      const reusable =
        reply.status === 200 &&
        session.state !== 'aborted' &&
        ((typeof expiresAt === 'number' && expiresAt * 1000 > port.now()) || finishing(session.state));
      if (reusable) body = session;
      else if (reply.status === 404 || reply.status === 410 || reply.status === 200) {
        state = freshState(port, state.bytes);
        await port.transfer(prepared.key, context, state);
      } else throw classifyReply(reply.status, reply.body);
    }
    if (!body) {
      const reply = await port.raw('POST', gatewayPath('/assets/uploads'), { mutationId: state.mutationId, bytes: state.bytes }, context);
      if (!isSuccess(reply.status)) throw classifyReply(reply.status, reply.body);
      body = isObject(reply.body) ? reply.body : {};
    }
    if (!isCloudIdentifier(body.uploadId) || !isCloudIdentifier(body.assetId)) throw new Error('Invalid cloud identifier');
    state = { mutationId: state.mutationId, bytes: state.bytes, uploadId: body.uploadId, assetId: body.assetId };
    await port.transfer(prepared.key, context, state);
    const session: UploadSession = {
      uploadId: body.uploadId,
      assetId: body.assetId,
      state: typeof body.state === 'string' ? body.state : '',
      parts: Array.isArray(body.parts) ? body.parts : [],
    };
    return { state, session };
  });
}

async function sendParts(port: TransferPort, localAssetId: string, info: AssetInfo, uploadId: string, context: OperationContext): Promise<void> {
  await inStage('asset_part', async () => {
    const reply = await port.raw('GET', gatewayPath('/assets/uploads/{id}', { id: uploadId }), undefined, context);
    if (reply.status !== 200) throw classifyReply(reply.status, reply.body);
    const held = isObject(reply.body) && Array.isArray(reply.body.parts) ? reply.body.parts : [];
    const has = (part: AssetPart) =>
      held.some((h: unknown) => isObject(h) && h.partNumber === part.partNumber && h.bytes === part.bytes && h.sha256 === part.sha256);
    for (const part of info.parts) {
      context.assertCurrent();
      if (has(part)) continue;
      await port.network(
        'cloud_asset_upload_part',
        { assetId: localAssetId, source: 'cloud', uploadId, partNumber: part.partNumber, sha256: part.sha256 },
        context,
      );
    }
    context.assertCurrent();
  });
}

async function complete(port: TransferPort, localAssetId: string, prepared: PreparedUpload, state: UploadState, context: OperationContext): Promise<AssetBinding> {
  return inStage('asset_complete', async () => {
    // reserve() gave the state its upload's id.
    const reply = await port.raw('POST', gatewayPath('/assets/uploads/{id}/complete', { id: state.uploadId! }), {}, context);
    if (!isSuccess(reply.status)) throw classifyReply(reply.status, reply.body);
    const body = isObject(reply.body) ? reply.body : {};
    if (body.assetId !== state.assetId || body.bytes !== prepared.info.bytes) throw new Error('Asset completion mismatch');
    await port.transfer(prepared.key, context, { ...state, complete: true });
    return { localAssetId, assetId: body.assetId as string, bytes: body.bytes as number };
  });
}

/** Makes sure the local asset exists on the server (resuming an earlier upload) and gives its binding. */
export async function uploadAsset(port: TransferPort, localAssetId: string, context: OperationContext): Promise<AssetBinding> {
  const prepared = await prepareAsset(port, localAssetId, context);
  if (!('info' in prepared)) return prepared;
  const { state, session } = await reserve(port, prepared, context);
  if (!finishing(session.state)) await sendParts(port, localAssetId, prepared.info, session.uploadId, context);
  return complete(port, localAssetId, prepared, state, context);
}

/** Uploads the assets, at most `limit` at once, keeping the bindings in the order of the ids; the first failure fails all. */
export function uploadAll(ids: readonly string[], limit: number, upload: (id: string) => Promise<AssetBinding>): Promise<AssetBinding[]> {
  return new Promise<AssetBinding[]>((resolve, reject) => {
    const results: AssetBinding[] = new Array(ids.length);
    let next = 0;
    let done = 0;
    let failed = false;
    if (ids.length === 0) {
      resolve([]);
      return;
    }
    const startNext = () => {
      if (failed || next >= ids.length) return;
      const index = next++;
      upload(ids[index]).then(
        (binding) => {
          results[index] = binding;
          done += 1;
          if (done === ids.length) resolve(results);
          else startNext();
        },
        (error: unknown) => {
          failed = true;
          reject(error);
        },
      );
    };
    for (let i = 0; i < Math.min(limit, ids.length); i += 1) startNext();
  });
}

/** Brings one asset of a received manifest into the account's asset folder, verified. */
export async function receiveAsset(port: TransferPort, binding: AssetBinding, context: OperationContext): Promise<void> {
  if (!isCloudIdentifier(binding.assetId)) throw new Error('Invalid cloud identifier');
  context.assertCurrent();
  const reply = await port.network<unknown>('cloud_asset_download', { localAssetId: binding.localAssetId, assetId: binding.assetId }, context);
  if (!isObject(reply) || reply.id !== binding.localAssetId || reply.bytes !== binding.bytes) throw new Error('Asset descriptor mismatch');
  context.assertCurrent();
}

/** `receiveAsset` under hydration marks: while it runs, the asset's media address stays empty. */
export async function hydrateAsset(port: TransferPort, binding: AssetBinding, context: OperationContext): Promise<void> {
  port.assertAccountWorkspace(context);
  const download = receiveAsset(port, binding, context);
  port.trackDownload(binding.localAssetId, download);
  await download;
}

/** Before a local canvas becomes a cloud canvas: every medium within the upload limit. */
export async function precheckLocalMedia(port: TransferPort, canvas: Pick<Canvas, 'items'>, context: OperationContext): Promise<void> {
  for (const assetId of canvasAssetIds(canvas)) {
    context.assertCurrent();
    const info = checkInfo(await port.native<unknown>('cloud_asset_info', { assetId, source: 'local' }, context));
    if (info.bytes < 1 || info.bytes > MAX_UPLOAD_BYTES) throw codedError('Cloud upload exceeds 50 MB', 'invalid_upload_size');
  }
  context.assertCurrent();
}
