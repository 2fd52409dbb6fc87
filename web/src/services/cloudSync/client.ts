// The interface's only way to the cloud service. Every REST call is one native command,
// `cloud_api_request`, through the bridge's account-workspace channel; the account session calls go
// to the native sign-in and status commands on the raw channel. Every account call carries an
// operation context that is checked before and after each await, so a reply that arrives after a
// sign-out, an account change or a cancelled operation is dropped instead of applied.
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import { currentShell } from '../../base/bridge/flag';
import { currentLanguage, translate, type Language } from '../../base/i18n';
import { canvasAssetIds, isValidCloudCanvas, type Canvas } from '../../base/model/document';
import { CLOUD_SAVED_EVENT } from '../workspace/store';
import {
  cancelledError,
  isCloudIdentifier,
  isCloudRevision,
  isNonNegativeSafeInteger,
  type CloudMethod,
  type CloudRequestOptions,
  type OperationContext,
} from '../live/cloudPort';
import { createLiveApi, type LiveApi } from '../live/protocol';
import { gatewayPath, type AssetBinding } from '@kelpdawn/contract';
import { pageSignals, systemClock, type Clock, type PageSignals } from './clock';
import {
  CANVAS_LIST_LIMIT,
  CANVAS_PAGE_LIMIT,
  CONTENT_SCHEMA_VERSION,
  EXPLICIT_RETRY_BUDGET_MS,
  MAX_ASSET_BYTES,
  POLL_MS,
  SAVE_LONGEST_MS,
  SAVE_QUIET_MS,
  STATE_REPORT_MS,
  SYNC_PROTOCOL_VERSION,
  UPLOAD_CONCURRENCY,
  VERIFY_PAUSE_MS,
} from './constants';
import { recordDiagnostic, recordSyncReport, type SyncReport } from './diagnostics';
import { blockingReason, SyncEngine, type BlockReason, type MutationLookup, type MutationReceipt, type OutboxAdapter, type OutboxCanvas, type PendingMutation, type SyncState, type SyncTransport } from './engine';
import { classifyReply, codedError, inStage, mapNativeError, onSessionEnded, SyncTransportError, type FailureDetail } from './errors';
import { CLOUD_ENVIRONMENT } from './session';
import { hydrateAsset, precheckLocalMedia, prepareAsset, receiveAsset, uploadAll, uploadAsset, type CloudReply, type PreparedUpload, type TransferPort } from './transfers';

export interface ClientSession {
  accountId: string;
  expiresAt: number;
  nativeGeneration: number;
}

export type LocalSession = { state: 'none' } | { state: 'expired' } | { state: 'stored'; session: ClientSession };

/**
 * A start-up session check already sent: the stored session's read (`cloud_auth_metadata`) and the
 * service's check of it (`cloud_auth_status`), asked in that order.
 */
export interface SentSessionCheck {
  metadata: Promise<unknown>;
  status: Promise<unknown>;
}

export interface AccountProfile {
  profile: { name?: string; jobTitle?: string } | null;
  welcomeCanvasId?: string;
}

export interface AccountQuota {
  usedBytes: number;
  reservedBytes: number;
  quotaBytes: number;
  historyDays: number;
  liveCanvasLimit?: number | null;
  liveCanvasCount?: number;
  accountEmail?: string;
}

export interface CanvasListEntry {
  canvasId: string;
  revision: string;
  name?: unknown;
  updatedAt?: unknown;
  live?: unknown;
  livePaused?: unknown;
  generation?: unknown;
  seq?: unknown;
  slotOccupied?: unknown;
}

export interface Collaboration {
  token: string;
  canvasId: string;
  name: string;
  ownerName: string;
  updatedAt: number;
  firstEditedAt: number;
}

export interface TakenCanvas {
  canvasId: string;
  project: Canvas;
  revision: string;
}

export interface CanvasManifest {
  syncProtocolVersion: 1;
  contentSchemaVersion: 3;
  canvasId: string;
  project: Canvas;
  assets: AssetBinding[];
}

export interface CloudClientOptions {
  bridge: NativeBridge;
  clock?: Clock;
  page?: PageSignals;
  random?: () => number;
  randomUUID?: () => string;
  /** The cloud service's web address the browser sign-in must lead to (the page flag's by default). */
  cloudWebUrl?: string;
  /** Opens an address in the system browser (the shell's opener by default). */
  openUrl?: (url: string) => Promise<void>;
  language?: () => Language;
  /** Receives the sync engine's failure reports (recorded as diagnostics by default). */
  onSyncReport?: (report: SyncReport) => void;
  /** Whether this page runs in the desktop shell (the page flag by default). */
  desktop?: boolean;
}

const SESSION_ENDED_REASONS: Record<string, 'device_limit' | 'remote'> = {
  device_limit: 'device_limit',
  session_device_limit: 'device_limit',
  remote: 'remote',
  session_signed_out_remotely: 'remote',
};

const TOKEN = /^[A-Za-z0-9_-]{43}$/;
const SIGN_IN_ID = /^[0-9a-f-]{36}$/;
const ENTITY_TAG = /^"([\x21\x23-\x7e]{1,128})"$/;

// The one browser sign-in of the page.
let browserSignInRunning = false;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

function textOfAtMost(value: unknown, limit: number): value is string {
  return typeof value === 'string' && value.length <= limit;
}

/** The revision an entity tag carries: exactly one quoted revision; weak tags and anything else give "". */
export function revisionFromEntityTag(etag: unknown): string {
  if (typeof etag !== 'string') return '';
  const match = ENTITY_TAG.exec(etag);
  return match ? match[1] : '';
}

/** The reply of a session command; a failure text becomes an Error of that text. */
async function sessionReply(reply: Promise<unknown>): Promise<unknown> {
  try {
    return await reply;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

function checkSignal(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw cancelledError();
}

/** A received manifest of the canvas, and its bindings naming exactly the canvas's asset ids. */
export function checkManifest(value: unknown, canvasId: string): CanvasManifest {
  if (
    !isObject(value) ||
    value.syncProtocolVersion !== SYNC_PROTOCOL_VERSION ||
    value.contentSchemaVersion !== CONTENT_SCHEMA_VERSION ||
    value.canvasId !== canvasId ||
    !isValidCloudCanvas(value.project) ||
    value.project.id !== canvasId ||
    !Array.isArray(value.assets)
  ) {
    throw new Error('Invalid manifest');
  }
  const ids = new Set(canvasAssetIds(value.project));
  const seen = new Set<string>();
  const assets: AssetBinding[] = [];
  for (const binding of value.assets as unknown[]) {
    if (!isObject(binding) || typeof binding.localAssetId !== 'string' || !ids.has(binding.localAssetId) || seen.has(binding.localAssetId)) {
      throw new Error('Invalid asset bindings');
    }
    if (!isCloudIdentifier(binding.assetId)) throw new Error('Invalid cloud identifier');
    const bytes = binding.bytes;
    if (!isNonNegativeSafeInteger(bytes) || bytes > MAX_ASSET_BYTES) throw new Error('Invalid asset bindings');
    seen.add(binding.localAssetId);
    assets.push({ localAssetId: binding.localAssetId, assetId: binding.assetId, bytes });
  }
  if (seen.size !== ids.size) throw new Error('Invalid asset bindings');
  return {
    syncProtocolVersion: SYNC_PROTOCOL_VERSION,
    contentSchemaVersion: CONTENT_SCHEMA_VERSION,
    canvasId,
    project: value.project,
    assets,
  };
}

interface Actor {
  engine: SyncEngine;
  context: OperationContext;
  only: string | undefined;
}

export class CloudClient {
  /** The status's sign-in-unreadable flag, from the last tracked status. */
  unreadable = false;
  /** The last signed-out reason. */
  ended: 'device_limit' | 'remote' | null = null;
  explicitRetryBudgetMs = EXPLICIT_RETRY_BUDGET_MS;
  private actor: Actor | undefined;
  readonly bridge: NativeBridge;
  private readonly clock: Clock;
  private readonly page: PageSignals;
  private readonly random: () => number;
  private readonly newId: () => string;
  private readonly options: CloudClientOptions;

  constructor(options: CloudClientOptions) {
    this.options = options;
    this.bridge = options.bridge;
    this.clock = options.clock ?? systemClock;
    this.page = options.page ?? pageSignals;
    this.random = options.random ?? Math.random;
    this.newId = options.randomUUID ?? (() => crypto.randomUUID());
  }

  // -------------------------------------------------------------------------------------------
  // Sending

  /** One REST call; any status comes back as data. */
  async raw(method: CloudMethod, path: string, body: unknown, context: OperationContext, signal: AbortSignal = context.signal, revision?: string | null): Promise<CloudReply> {
    const check = () => {
      context.assertCurrent();
      checkSignal(signal);
    };
    check();
    const args: Record<string, unknown> = { method, path };
    if (body !== undefined) args.body = body;
    if (revision !== undefined) args.revision = revision;
    let reply: unknown;
    try {
      reply = await this.bridge.callCloud('cloud_api_request', args, context.session.accountId);
    } catch (error) {
      check();
      throw mapNativeError(error);
    }
    check();
    if (!isObject(reply) || !Number.isSafeInteger(reply.status)) throw new SyncTransportError('retryable', { fault: 'invalid_response' });
    const result: CloudReply = { status: reply.status as number, body: reply.body };
    if (typeof reply.etag === 'string') result.etag = reply.etag;
    return result;
  }

  /** A REST call that gives the body of a 2xx reply and throws the classified error for any other. */
  readonly request = async (method: CloudMethod, path: string, body: unknown, options: CloudRequestOptions): Promise<unknown> => {
    const reply = await this.raw(method, path, body, options.context, options.signal ?? options.context.signal, options.revision);
    if (!isSuccess(reply.status)) throw classifyReply(reply.status, reply.body);
    return reply.body;
  };

  // -------------------------------------------------------------------------------------------
  // Account session

  /** Hands a session status to the guard and keeps its sign-in flags. */
  track(status: unknown): Record<string, unknown> {
    if (!isObject(status)) throw new Error('Invalid session response');
    this.bridge.guard.acceptSessionMetadata(status);
    this.unreadable = status.signInUnreadable === true;
    this.ended = typeof status.signedOutReason === 'string' ? (SESSION_ENDED_REASONS[status.signedOutReason] ?? null) : null;
    return status;
  }

  /** A session command on the raw channel; a failure text becomes an Error of that text. */
  private session(command: string, args?: Record<string, unknown>): Promise<unknown> {
    return sessionReply(this.bridge.raw(command, args));
  }

  signInUnreadable(): boolean {
    return this.unreadable;
  }

  signedOutReason(): 'device_limit' | 'remote' | null {
    return this.ended;
  }

  onSessionEnded(listener: () => void): () => void {
    return onSessionEnded(listener);
  }

  private clientSession(status: Record<string, unknown>): ClientSession {
    if (!isCloudIdentifier(status.accountId)) throw new Error('Invalid cloud account');
    const expiresAt = status.expiresAt;
    if (!Number.isSafeInteger(expiresAt) || (expiresAt as number) * 1000 <= this.clock.now()) throw new Error('Invalid session response');
    return { accountId: status.accountId, expiresAt: expiresAt as number, nativeGeneration: status.generation as number };
  }

  /** The stored session as the native side has it; `sent` is a `cloud_auth_metadata` read already on its way. */
  async localSession(signal?: AbortSignal, sent?: Promise<unknown>): Promise<LocalSession> {
    checkSignal(signal);
    const status = this.track(await (sent ? sessionReply(sent) : this.session('cloud_auth_metadata')));
    checkSignal(signal);
    return this.storedSession(status);
  }

  async me(signal?: AbortSignal): Promise<ClientSession | null> {
    checkSignal(signal);
    const status = this.track(await this.session('cloud_auth_status'));
    checkSignal(signal);
    return this.checkedSession(status);
  }

  /**
   * The stored session and the service's check of it, asked together: the check does not wait for
   * the stored session's answer. The answers are taken in the order they were asked whichever
   * comes back first, so the guard sees the generations in the order the native side gave them,
   * and the check's answer is taken only after the stored session's was: when that one fails, or
   * is refused, its failure is the result, as if the check had never been asked. `sent` is a check
   * already on its way (sent before this page's view could ask), taken instead of asking again.
   */
  async startupSession(sent?: SentSessionCheck): Promise<{ local: LocalSession; session: ClientSession | null }> {
    const [stored, checked] = await Promise.allSettled(
      sent ? [sessionReply(sent.metadata), sessionReply(sent.status)] : [this.session('cloud_auth_metadata'), this.session('cloud_auth_status')],
    );
    if (stored.status === 'rejected') throw stored.reason;
    const local = this.storedSession(this.track(stored.value));
    if (checked.status === 'rejected') throw checked.reason;
    return { local, session: this.checkedSession(this.track(checked.value)) };
  }

  private storedSession(status: Record<string, unknown>): LocalSession {
    if (status.accountId == null || status.expiresAt == null) return { state: 'none' };
    if (Number.isSafeInteger(status.expiresAt) && (status.expiresAt as number) * 1000 <= this.clock.now()) return { state: 'expired' };
    return { state: 'stored', session: this.clientSession(status) };
  }

  private checkedSession(status: Record<string, unknown>): ClientSession | null {
    if (status.accountId == null || status.expiresAt == null) return null;
    return this.clientSession(status);
  }

  async logout(signal?: AbortSignal): Promise<void> {
    checkSignal(signal);
    const reply = await this.session('cloud_auth_logout', { expectedGeneration: this.bridge.guard.currentGeneration() });
    if (isObject(reply)) this.track(reply);
    checkSignal(signal);
  }

  /**
   * Sign-in through the system browser; one at a time per page. When no browser can be opened,
   * `showAddress` receives the sign-in address for the user to open by hand, and the wait for the
   * browser's callback goes on.
   */
  async signInBrowser(showAddress: (url: string) => void, signal?: AbortSignal): Promise<ClientSession> {
    const shell = currentShell();
    const desktop = this.options.desktop ?? shell !== undefined;
    if (!desktop) throw new Error('Browser login unavailable');
    checkSignal(signal);
    if (browserSignInRunning) throw new Error('Browser login already in progress');
    browserSignInRunning = true;
    let cancelling: Promise<void> | undefined;
    const cancel = () => {
      cancelling ??= this.bridge.raw('cloud_auth_browser_cancel').then(
        () => undefined,
        () => undefined,
      );
    };
    signal?.addEventListener('abort', cancel, { once: true });
    try {
      const language = (this.options.language ?? currentLanguage)();
      const started = await this.session('cloud_auth_browser_start', { language });
      checkSignal(signal);
      const base = (this.options.cloudWebUrl ?? shell?.cloudWebUrl ?? '').replace(/\/+$/, '');
      const url = isObject(started) ? started.url : undefined;
      const prefix = `${base}/auth?desktop=`;
      if (base === '' || typeof url !== 'string' || !url.startsWith(prefix) || !SIGN_IN_ID.test(url.slice(prefix.length))) {
        throw new Error('Invalid login URL');
      }
      let scheme = '';
      try {
        scheme = new URL(url).protocol;
      } catch {
        // an unreadable address has no scheme
      }
      if (scheme !== 'http:' && scheme !== 'https:') throw new Error(translate('仅支持 HTTP 和 HTTPS 链接。'));
      const open = this.options.openUrl ?? (shell?.openUrl ? (address: string) => shell.openUrl!(address) : undefined);
      if (!open) throw new Error('Browser login unavailable');
      try {
        await open(url);
      } catch {
        // No browser is registered (or it would not start): the address goes to the user instead.
        checkSignal(signal);
        showAddress(url);
      }
      checkSignal(signal);
      const status = this.track(await this.session('cloud_auth_browser_finish'));
      checkSignal(signal);
      return this.clientSession(status);
    } catch (error) {
      cancel();
      if (signal?.aborted) throw cancelledError();
      throw error;
    } finally {
      signal?.removeEventListener('abort', cancel);
      if (cancelling) await cancelling;
      browserSignInRunning = false;
    }
  }

  // -------------------------------------------------------------------------------------------
  // Account data

  async profile(context: OperationContext, complete = false): Promise<AccountProfile | null> {
    const body = complete
      ? await this.request('POST', gatewayPath('/account/welcome/complete'), undefined, { context })
      : await this.request('GET', gatewayPath('/account/profile'), undefined, { context });
    if (!isObject(body)) return null;
    let profile: AccountProfile['profile'] = null;
    if (body.profile !== undefined && body.profile !== null) {
      const p = body.profile;
      if (!isObject(p) || (p.name !== undefined && !textOfAtMost(p.name, 80)) || (p.jobTitle !== undefined && !textOfAtMost(p.jobTitle, 120))) {
        throw new Error('Invalid profile');
      }
      profile = {};
      if (p.name !== undefined) profile.name = p.name as string;
      if (p.jobTitle !== undefined) profile.jobTitle = p.jobTitle as string;
    }
    const result: AccountProfile = { profile };
    if (body.welcomeCanvasId !== undefined && body.welcomeCanvasId !== null) {
      if (!isCloudIdentifier(body.welcomeCanvasId)) throw new Error('Invalid cloud identifier');
      result.welcomeCanvasId = body.welcomeCanvasId;
    }
    return result;
  }

  async quota(context: OperationContext): Promise<AccountQuota> {
    const body = await this.request('GET', gatewayPath('/quota'), undefined, { context });
    const b = isObject(body) ? body : {};
    if (![b.usedBytes, b.reservedBytes, b.quotaBytes, b.historyDays].every(isNonNegativeSafeInteger)) throw new Error('Invalid quota');
    if (
      (b.liveCanvasLimit !== undefined && b.liveCanvasLimit !== null && !isNonNegativeSafeInteger(b.liveCanvasLimit)) ||
      (b.liveCanvasCount !== undefined && !isNonNegativeSafeInteger(b.liveCanvasCount))
    ) {
      throw new Error('Invalid live quota');
    }
    if (b.accountEmail !== undefined && !(textOfAtMost(b.accountEmail, 254) && b.accountEmail.includes('@'))) throw new Error('Invalid account email');
    const quota: AccountQuota = {
      usedBytes: b.usedBytes as number,
      reservedBytes: b.reservedBytes as number,
      quotaBytes: b.quotaBytes as number,
      historyDays: b.historyDays as number,
    };
    if (b.liveCanvasLimit !== undefined) quota.liveCanvasLimit = b.liveCanvasLimit as number | null;
    if (b.liveCanvasCount !== undefined) quota.liveCanvasCount = b.liveCanvasCount as number;
    if (b.accountEmail !== undefined) quota.accountEmail = b.accountEmail as string;
    return quota;
  }

  async listCanvases(context: OperationContext): Promise<CanvasListEntry[]> {
    const list: CanvasListEntry[] = [];
    let cursor: string | null = null;
    // Every cursor sent: one handed back again (also after others, x → y → x) would list forever.
    const sent = new Set<string>();
    do {
      if (cursor !== null) sent.add(cursor);
      const path: string = `${gatewayPath('/canvases')}?limit=${CANVAS_PAGE_LIMIT}${cursor === null ? '' : `&cursor=${encodeURIComponent(cursor)}`}`;
      const body = await this.request('GET', path, undefined, { context });
      const page = isObject(body) ? body.canvases : undefined;
      if (!Array.isArray(page) || page.length > CANVAS_PAGE_LIMIT || list.length > CANVAS_LIST_LIMIT) throw new Error('Invalid canvas list');
      for (const entry of page) {
        if (!isObject(entry) || !isCloudIdentifier(entry.canvasId)) throw new Error('Invalid cloud identifier');
        if (!isCloudRevision(entry.revision)) throw new Error('Invalid cloud revision');
      }
      const next = isObject(body) ? body.nextCursor : undefined;
      if (typeof next === 'string' && sent.has(next)) throw new Error('Pagination did not advance');
      if (next !== null && next !== undefined && !isCloudIdentifier(next)) throw new Error('Invalid cloud identifier');
      list.push(...(page as CanvasListEntry[]));
      cursor = (next as string | null | undefined) ?? null;
    } while (cursor !== null);
    return list;
  }

  async collaborations(context: OperationContext): Promise<Collaboration[]> {
    const body = await this.request('GET', gatewayPath('/collaborations'), undefined, { context });
    const canvases = isObject(body) ? body.canvases : undefined;
    if (!Array.isArray(canvases) || canvases.length > 100) throw new Error('Invalid collaborations');
    return canvases.map((entry: unknown) => {
      if (
        !isObject(entry) ||
        typeof entry.token !== 'string' ||
        !TOKEN.test(entry.token) ||
        !textOfAtMost(entry.name, 512) ||
        !textOfAtMost(entry.ownerName, 320) ||
        !Number.isSafeInteger(entry.updatedAt) ||
        !Number.isSafeInteger(entry.firstEditedAt)
      ) {
        throw new Error('Invalid collaborations');
      }
      if (!isCloudIdentifier(entry.canvasId)) throw new Error('Invalid cloud identifier');
      return {
        token: entry.token,
        canvasId: entry.canvasId,
        name: entry.name as string,
        ownerName: entry.ownerName as string,
        updatedAt: entry.updatedAt as number,
        firstEditedAt: entry.firstEditedAt as number,
      };
    });
  }

  async leaveCollaboration(token: string, context: OperationContext): Promise<void> {
    if (typeof token !== 'string' || !TOKEN.test(token)) throw new Error('Invalid share');
    await this.request('POST', gatewayPath('/shared/{token}/leave', { token }), {}, { context });
  }

  async sharing(canvasId: string, context: OperationContext, body?: unknown): Promise<unknown> {
    if (!isCloudIdentifier(canvasId)) throw new Error('Invalid cloud identifier');
    const path = gatewayPath('/canvases/{id}/sharing', { id: canvasId });
    return body === undefined ? this.request('GET', path, undefined, { context }) : this.request('POST', path, body, { context });
  }

  // -------------------------------------------------------------------------------------------
  // Outbox and transfer metadata

  /** The context is current and its account's workspace is the selected one, in step with the native session. */
  assertAccountWorkspace(context: OperationContext): void {
    context.assertCurrent();
    const guard = this.bridge.guard;
    const accountId = context.session.accountId;
    if (guard.workspaceMode !== 'cloud' || guard.workspaceAccountId !== accountId) throw new Error('Select this account workspace first');
    if (guard.nativeAccountId !== accountId || guard.workspaceGeneration !== guard.knownGeneration) throw new Error('Workspace changed');
  }

  /** An outbox or transfer command: context checked before and after; failures keep their native text. */
  async native<T>(command: string, args: Record<string, unknown>, context: OperationContext): Promise<T> {
    context.assertCurrent();
    let reply: T;
    try {
      reply = await this.bridge.callCloud<T>(command, args, context.session.accountId);
    } catch (error) {
      context.assertCurrent();
      throw error;
    }
    context.assertCurrent();
    return reply;
  }

  /** A network transfer command whose failures are mapped like REST failures. */
  async network<T>(command: string, args: Record<string, unknown>, context: OperationContext): Promise<T> {
    context.assertCurrent();
    let reply: T;
    try {
      reply = await this.bridge.callCloud<T>(command, args, context.session.accountId);
    } catch (error) {
      context.assertCurrent();
      throw mapNativeError(error);
    }
    context.assertCurrent();
    return reply;
  }

  outbox(context: OperationContext): OutboxAdapter {
    this.assertAccountWorkspace(context);
    return {
      accountId: context.session.accountId,
      environment: CLOUD_ENVIRONMENT,
      drain: () => context.assertCurrent(),
      list: async () => {
        const reply = await this.native<unknown>('cloud_outbox_list', {}, context);
        if (!Array.isArray(reply)) throw new Error('Invalid outbox list');
        return reply as OutboxCanvas[];
      },
      acknowledge: (canvasId, mutationId, revision, ctx) => this.native('cloud_outbox_ack', { canvasId, mutationId, revision }, ctx),
      block: (canvasId, mutationId, reason, ctx) => this.native('cloud_outbox_block', { canvasId, mutationId, reason }, ctx),
    };
  }

  async getCanvasState(canvasId: string, context: OperationContext): Promise<OutboxCanvas | undefined> {
    this.assertAccountWorkspace(context);
    if (!isCloudIdentifier(canvasId)) throw new Error('Invalid cloud identifier');
    const record = await this.native<OutboxCanvas | null>('cloud_outbox_get', { canvasId }, context);
    return record ?? undefined;
  }

  async transfer(key: string, context: OperationContext, value?: unknown): Promise<unknown> {
    this.assertAccountWorkspace(context);
    if (value !== undefined) {
      await this.native('cloud_transfer_put', { key, value }, context);
      return value;
    }
    const stored = await this.native<unknown>('cloud_transfer_get', { key }, context);
    return stored ?? undefined;
  }

  // -------------------------------------------------------------------------------------------
  // Asset transfers

  private get port(): TransferPort {
    return {
      assertAccountWorkspace: (context) => this.assertAccountWorkspace(context),
      native: (command, args, context) => this.native(command, args, context),
      network: (command, args, context) => this.network(command, args, context),
      raw: (method, path, body, context) => this.raw(method, path, body, context),
      transfer: (key, context, value) => this.transfer(key, context, value),
      randomUUID: () => this.newId(),
      now: () => this.clock.now(),
      trackDownload: (id, download) => this.bridge.trackDownload(id, download),
    };
  }

  uploadAsset(localAssetId: string, context: OperationContext): Promise<AssetBinding> {
    return uploadAsset(this.port, localAssetId, context);
  }

  prepareAsset(localAssetId: string, context: OperationContext): Promise<AssetBinding | PreparedUpload> {
    return prepareAsset(this.port, localAssetId, context);
  }

  receiveAsset(binding: AssetBinding, context: OperationContext, hydrate = false): Promise<void> {
    return hydrate ? hydrateAsset(this.port, binding, context) : receiveAsset(this.port, binding, context);
  }

  precheckLocalMedia(canvas: Pick<Canvas, 'items'>, context: OperationContext): Promise<void> {
    return precheckLocalMedia(this.port, canvas, context);
  }

  /** The live endpoint set of one canvas on this client's requests and transfers. */
  liveApi(canvasId: string, context: OperationContext): LiveApi {
    return createLiveApi(canvasId, context, this.request, {
      upload: (localAssetId, ctx) => this.uploadAsset(localAssetId, ctx),
      hydrate: (binding, ctx) => this.receiveAsset(binding, ctx, true),
    });
  }

  // -------------------------------------------------------------------------------------------
  // Sync

  transport(): SyncTransport {
    const query = (mutation: PendingMutation, context: OperationContext): Promise<MutationLookup> =>
      inStage('query', async () => {
        const reply = await this.raw('GET', gatewayPath('/mutations/{id}', { id: mutation.mutationId }), undefined, context);
        if (reply.status === 404) return { state: 'not_found' };
        if (reply.status !== 200) throw classifyReply(reply.status, reply.body);
        const body = isObject(reply.body) ? reply.body : {};
        if (body.operation !== 'commit_manifest') throw new Error('Mutation kind mismatch');
        if (!isCloudRevision(body.resultId)) throw new Error('Invalid cloud revision');
        return { state: 'committed', receipt: { mutationId: body.mutationId as string, revision: body.resultId } };
      });
    const commit = (mutation: PendingMutation, context: OperationContext): Promise<MutationReceipt> =>
      inStage('commit', async () => {
        const project = mutation.snapshot.project;
        const assets = await uploadAll(canvasAssetIds(project), UPLOAD_CONCURRENCY, (id) => this.uploadAsset(id, context));
        context.assertCurrent();
        const manifest: CanvasManifest = {
          syncProtocolVersion: SYNC_PROTOCOL_VERSION,
          contentSchemaVersion: CONTENT_SCHEMA_VERSION,
          canvasId: mutation.canvasId,
          project,
          assets,
        };
        const body = { mutationId: mutation.mutationId, baseRevision: mutation.baseRevision, manifest };
        const path = gatewayPath('/canvases/{id}/commits', { id: mutation.canvasId });
        const reply = await this.raw('POST', path, body, context, context.signal, mutation.baseRevision);
        if (!isSuccess(reply.status)) throw classifyReply(reply.status, reply.body);
        const answer = isObject(reply.body) ? reply.body : {};
        if (!isCloudRevision(answer.revision)) throw new Error('Invalid cloud revision');
        return { mutationId: typeof answer.mutationId === 'string' ? answer.mutationId : mutation.mutationId, revision: answer.revision };
      });
    return { query, commit };
  }

  /** The client's engine for this context and canvas filter; another one is stopped and replaced. */
  engine(context: OperationContext, only?: string): SyncEngine {
    const actor = this.actor;
    if (actor && actor.context === context && actor.only === only) return actor.engine;
    this.actor = undefined;
    if (actor) actor.engine.stop().catch(() => undefined);
    const outbox = this.outbox(context);
    const adapter: OutboxAdapter =
      only === undefined ? outbox : { ...outbox, list: async () => (await outbox.list()).filter((record) => record.canvasId === only) };
    const isCurrent = () => {
      try {
        context.assertCurrent();
        return true;
      } catch {
        return false;
      }
    };
    const session = {
      capture: () => {
        context.assertCurrent();
        return context.session;
      },
      assertCurrent: () => context.assertCurrent(),
      isCurrent,
    };
    const engine = new SyncEngine(adapter, session, this.transport(), {
      online: this.page.online(),
      random: this.random,
      clock: this.clock,
      onFailure: this.options.onSyncReport ?? recordSyncReport,
    });
    const stopOnAbort = () => {
      engine.stop().catch(() => undefined);
    };
    if (context.signal.aborted) stopOnAbort();
    else context.signal.addEventListener('abort', stopOnAbort, { once: true });
    this.actor = { engine, context, only };
    return engine;
  }

  /** The engine this client runs for the context (any filter), if any. */
  currentEngine(context: OperationContext): SyncEngine | undefined {
    return this.actor?.context === context ? this.actor.engine : undefined;
  }

  /** Waits the given time; an abort of the context's signal ends it with "Cancelled". */
  pause(ms: number, context: OperationContext): Promise<void> {
    const signal = context.signal;
    if (signal.aborted) return Promise.reject(cancelledError());
    return new Promise<void>((resolve, reject) => {
      const onAbort = () => {
        this.clock.clearTimeout(timer);
        reject(cancelledError());
      };
      const timer = this.clock.setTimeout(() => {
        signal.removeEventListener('abort', onAbort);
        resolve();
      }, ms);
      signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  /** An explicit sync: waits through back-off within the budget, and reports what blocks the queue. */
  async syncNow(context: OperationContext, only?: string): Promise<void> {
    const engine = this.engine(context, only);
    await engine.start();
    context.assertCurrent();
    const deadline = this.clock.now() + this.explicitRetryBudgetMs;
    while (engine.state.status === 'backoff') {
      const wait = engine.state.retryInMs ?? 0;
      if (this.clock.now() + wait > deadline) throw failureWith('retryable', engine.state.lastFailure);
      await this.pause(wait, context);
      context.assertCurrent();
      await engine.syncNow();
      context.assertCurrent();
    }
    const state = engine.state;
    if (state.status === 'blocked') {
      const records = await engine.outbox.list();
      context.assertCurrent();
      throw failureWith(blockingReason(records, state.canvasId), state.lastFailure);
    }
    if (state.status === 'error') throw new Error('Synchronization failed');
  }

  /** Links the canvas when needed, resumes a login or quota block, syncs it and waits for the server's confirmation. */
  async uploadProject(canvas: Pick<Canvas, 'id'>, context: OperationContext): Promise<{ canvasId: string; revision: string }> {
    this.assertAccountWorkspace(context);
    const canvasId = canvas.id;
    let record = await this.getCanvasState(canvasId, context);
    if (record?.blocked === 'quota_exceeded' || record?.blocked === 'needs_login') {
      await this.native('cloud_outbox_resume', { canvasId, reason: record.blocked }, context);
    } else if (!record) {
      await this.native('cloud_outbox_enable', { canvasId }, context);
    }
    context.assertCurrent();
    await this.syncNow(context, canvasId);
    record = await this.getCanvasState(canvasId, context);
    const deadline = this.clock.now() + this.explicitRetryBudgetMs;
    while ((!record?.baseRevision || record.pending) && !record?.blocked && this.clock.now() < deadline) {
      await this.pause(VERIFY_PAUSE_MS, context);
      context.assertCurrent();
      await this.syncNow(context, canvasId);
      record = await this.getCanvasState(canvasId, context);
    }
    if (!record?.baseRevision || record.pending) {
      recordDiagnostic({ outcome: 'error', reason: 'retryable', stage: 'verify', fault: 'client' });
      throw new SyncTransportError('retryable', { stage: 'verify', fault: 'client' });
    }
    return { canvasId, revision: record.baseRevision };
  }

  downloadCanvas(canvasId: string, context: OperationContext): Promise<TakenCanvas> {
    return this.takeCanvas(canvasId, context, false);
  }

  resolveConflict(canvasId: string, context: OperationContext): Promise<TakenCanvas> {
    return this.takeCanvas(canvasId, context, true);
  }

  private async takeCanvas(canvasId: string, context: OperationContext, resolve: boolean): Promise<TakenCanvas> {
    this.assertAccountWorkspace(context);
    if (!isCloudIdentifier(canvasId)) throw new Error('Invalid cloud identifier');
    const record = await this.getCanvasState(canvasId, context);
    if (resolve) {
      if (record?.blocked !== 'conflict' || !record.pending) throw new Error('Only a confirmed conflict can be resolved');
    } else if (record?.pending) {
      throw codedError('conflict_pending', 'conflict_pending');
    }
    const reply = await this.raw('GET', gatewayPath('/canvases/{id}/manifest', { id: canvasId }), undefined, context);
    if (reply.status !== 200) throw classifyReply(reply.status, reply.body);
    const revision = revisionFromEntityTag(reply.etag);
    if (!isCloudRevision(revision)) throw new Error('Invalid cloud revision');
    const manifest = checkManifest(reply.body, canvasId);
    for (const binding of manifest.assets) await this.receiveAsset(binding, context);
    const command = resolve ? 'cloud_outbox_resolve_conflict' : 'cloud_outbox_adopt';
    await this.native(command, { canvasId, project: manifest.project, revision }, context);
    context.assertCurrent();
    return { canvasId, project: manifest.project, revision };
  }

  /**
   * The background triggers of the account workspace: a pass 3 s after the last save of a burst (at
   * most 15 s after its first), on coming online, and every minute with a poll of the remote
   * canvases. The engine's state is handed to `onState` every 300 ms while it changes: a change
   * starts the 300 ms wait, so a watch at rest sets no timer but its minute's poll. Returns the
   * function that ends them.
   */
  watch(context: OperationContext, onState: (state: SyncState) => void, onRemote?: (changed: CanvasListEntry[], all: CanvasListEntry[]) => void): () => void {
    const clock = this.clock;
    let open = true;
    let engine: SyncEngine | undefined;
    let stopFollowing = () => undefined as void;
    let stateTimer: unknown;
    const isCurrent = () => {
      try {
        context.assertCurrent();
        return true;
      } catch {
        return false;
      }
    };
    const reportState = () => {
      stateTimer = undefined;
      if (open && engine && isCurrent()) onState(engine.state);
    };
    const stateChanged = () => {
      if (open && stateTimer === undefined) stateTimer = clock.setTimeout(reportState, STATE_REPORT_MS);
    };
    // The engine whose state is handed on: the client's current one for this context.
    const follow = (next: SyncEngine) => {
      if (next === engine) return;
      stopFollowing();
      engine = next;
      stopFollowing = next.onChange(stateChanged);
      stateChanged();
    };
    const trigger = () => {
      if (!open || !isCurrent()) return;
      try {
        follow(this.engine(context));
        engine?.start().catch(() => undefined);
      } catch {
        // the workspace is not selected now; the next trigger tries again
      }
    };
    follow(this.engine(context));
    trigger();

    let quiet: unknown;
    let longest: unknown;
    const clearSaveTimers = () => {
      if (quiet !== undefined) clock.clearTimeout(quiet);
      if (longest !== undefined) clock.clearTimeout(longest);
      quiet = longest = undefined;
    };
    const fire = () => {
      clearSaveTimers();
      trigger();
    };
    const onSaved = () => {
      if (!open) return;
      if (quiet !== undefined) clock.clearTimeout(quiet);
      quiet = clock.setTimeout(fire, SAVE_QUIET_MS);
      longest ??= clock.setTimeout(fire, SAVE_LONGEST_MS);
    };
    const onConnectivity = () => {
      if (!open) return;
      const online = this.page.online();
      const engines = new Set([engine, this.currentEngine(context)]);
      for (const e of engines) e?.setOnline(online);
    };

    let polling = false;
    const poll = async () => {
      if (!open || polling || !onRemote || !this.page.online() || this.page.hidden()) return;
      polling = true;
      try {
        const list = await this.listCanvases(context);
        const records = await this.outbox(context).list();
        context.assertCurrent();
        const revisions = new Map(records.map((record) => [record.canvasId, record.baseRevision]));
        const changed = list.filter((entry) => entry.live === true || entry.livePaused === true || revisions.get(entry.canvasId) !== entry.revision);
        if (open) onRemote(changed, list);
      } catch {
        // a failed poll is tried again on the next tick
      } finally {
        polling = false;
      }
    };
    const pollTimer = clock.setInterval(() => {
      trigger();
      void poll();
    }, POLL_MS);
    const onVisibility = () => {
      if (!this.page.hidden()) void poll();
    };
    void poll();

    const removals = [
      this.page.on(CLOUD_SAVED_EVENT, onSaved),
      this.page.on('online', onConnectivity),
      this.page.on('offline', onConnectivity),
      this.page.on('visibilitychange', onVisibility),
    ];
    return () => {
      if (!open) return;
      open = false;
      stopFollowing();
      if (stateTimer !== undefined) clock.clearTimeout(stateTimer);
      clock.clearInterval(pollTimer);
      clearSaveTimers();
      for (const remove of removals) remove();
      engine?.stop().catch(() => undefined);
    };
  }
}

function failureWith(reason: SyncTransportError['reason'], detail: FailureDetail | undefined): SyncTransportError {
  return new SyncTransportError(reason, { ...(detail ?? {}) });
}

export type { BlockReason, OutboxAdapter, OutboxCanvas, PendingMutation, SyncState };
