// The cloud client's one error type for transport failures, how failed replies and native transport
// texts become it, and the failure detail the diagnostics keep.

export const SYNC_REASONS = ['retryable', 'needs_login', 'quota_exceeded', 'conflict', 'remote_deleted', 'error'] as const;
export type SyncReason = (typeof SYNC_REASONS)[number];

export const SYNC_STAGES = ['query', 'asset_prepare', 'asset_reserve', 'asset_part', 'asset_complete', 'commit', 'verify', 'outbox'] as const;
export type SyncStage = (typeof SYNC_STAGES)[number];

export const FAULTS = ['network', 'invalid_response', 'client'] as const;
export type Fault = (typeof FAULTS)[number];

export function isSyncReason(value: unknown): value is SyncReason {
  return typeof value === 'string' && (SYNC_REASONS as readonly string[]).includes(value);
}

export function isSyncStage(value: unknown): value is SyncStage {
  return typeof value === 'string' && (SYNC_STAGES as readonly string[]).includes(value);
}

export function isFault(value: unknown): value is Fault {
  return typeof value === 'string' && (FAULTS as readonly string[]).includes(value);
}

const REQUEST_ID = /^[0-9A-Fa-f-]{36}$/;

/** A server request id is kept only in its 36-character form. */
export function isRequestId(value: unknown): value is string {
  return typeof value === 'string' && REQUEST_ID.test(value);
}

export interface SyncTransportErrorInit {
  code?: string;
  status?: number;
  requestId?: string;
  fault?: Fault;
  stage?: SyncStage;
}

export class SyncTransportError extends Error {
  readonly reason: SyncReason;
  code?: string;
  status?: number;
  requestId?: string;
  fault?: Fault;
  stage?: SyncStage;

  constructor(reason: SyncReason, init: SyncTransportErrorInit = {}) {
    super(`Cloud synchronization transport failed: ${reason}`);
    this.name = 'SyncTransportError';
    this.reason = reason;
    if (init.code !== undefined) this.code = init.code;
    if (init.status !== undefined) this.status = init.status;
    if (isRequestId(init.requestId)) this.requestId = init.requestId;
    if (init.fault !== undefined) this.fault = init.fault;
    if (init.stage !== undefined) this.stage = init.stage;
  }
}

/** The error of a call whose account session changed while it ran. */
export class SessionChangedError extends Error {
  constructor() {
    super('The account session changed before this operation completed.');
    this.name = 'SessionChangedError';
  }
}

/** A plain error that carries a code besides its message ("invalid_upload_size", "conflict_pending"). */
export function codedError(message: string, code: string): Error & { code: string } {
  const error = new Error(message) as Error & { code: string };
  error.code = code;
  return error;
}

/** Which step of a sync failed, and how, as far as the error tells. */
export interface FailureDetail {
  code?: string;
  status?: number;
  requestId?: string;
  stage?: SyncStage;
  fault?: Fault;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

/** The detail of an error, or undefined when it carries none of the five. */
export function failureDetail(error: unknown): FailureDetail | undefined {
  if (!isObject(error)) return undefined;
  const detail: FailureDetail = {};
  if (typeof error.code === 'string') detail.code = error.code;
  if (typeof error.status === 'number') detail.status = error.status;
  if (typeof error.requestId === 'string') detail.requestId = error.requestId;
  if (isSyncStage(error.stage)) detail.stage = error.stage;
  if (isFault(error.fault)) detail.fault = error.fault;
  return Object.keys(detail).length === 0 ? undefined : detail;
}

/** Writes the stage into an error object that has no valid stage yet; text errors and frozen objects keep theirs. */
export function attachStage(error: unknown, stage: SyncStage): void {
  if (!isObject(error) || isSyncStage(error.stage)) return;
  try {
    (error as { stage?: SyncStage }).stage = stage;
  } catch {
    // a frozen error keeps what it has
  }
}

/** Runs a step inside a named stage: its failure leaves with the stage written in. */
export async function inStage<T>(stage: SyncStage, step: () => Promise<T>): Promise<T> {
  try {
    return await step();
  } catch (error) {
    attachStage(error, stage);
    throw error;
  }
}

// ---------------------------------------------------------------------------------------------
// Classification

const SESSION_ENDED_CODES = new Set([
  'session_expired',
  'session_reauthentication_required',
  'session_device_limit',
  'session_signed_out_remotely',
  'session_required',
  'invalid_session_credential',
]);
const QUOTA_CODES = new Set(['quota_exceeded', 'quota_or_upload_limit', 'live_canvas_limit']);
const BUSY_CODES = new Set(['upload_busy', 'part_busy', 'session_refresh_busy']);

/** The reason a failed reply gives; the first rule that matches wins. */
export function reasonFor(status: number, code: string | undefined): SyncReason {
  if (status === 401) return 'needs_login';
  if (code === 'canvas_removed') return 'remote_deleted';
  if (status === 412) return 'conflict';
  if (code !== undefined && QUOTA_CODES.has(code)) return 'quota_exceeded';
  if (status >= 500 || status === 429 || (code !== undefined && BUSY_CODES.has(code))) return 'retryable';
  return 'error';
}

/** Whether a 401 reply with this code means the session has ended. */
export function endsSession(status: number, code: string | undefined): boolean {
  return status === 401 && code !== undefined && SESSION_ENDED_CODES.has(code);
}

// The listeners are process-wide: every client of the page shares them.
const sessionEndedListeners = new Set<() => void>();

/** Adds a session-ended listener; returns the function that removes it. */
export function onSessionEnded(listener: () => void): () => void {
  const entry = () => listener();
  sessionEndedListeners.add(entry);
  return () => {
    sessionEndedListeners.delete(entry);
  };
}

function runSessionEndedListeners(): void {
  for (const listener of [...sessionEndedListeners]) {
    try {
      listener();
    } catch {
      // one failing listener does not keep the others from running
    }
  }
}

/** The transport error of a failed reply (status outside 200 to 299 that the caller does not handle). */
export function classifyReply(status: number, body: unknown, fault?: Fault): SyncTransportError {
  const code = isObject(body) && typeof body.code === 'string' ? body.code : undefined;
  const requestId = isObject(body) ? body.requestId : undefined;
  if (endsSession(status, code)) runSessionEndedListeners();
  return new SyncTransportError(reasonFor(status, code), {
    code,
    status,
    requestId: isRequestId(requestId) ? requestId : undefined,
    fault,
  });
}

const HTTP_FAILURE = /^cloud_http_(\d{3})(?::([a-z0-9_]{0,64}):([0-9A-Fa-f-]{0,36}))?$/;

/**
 * The error a native transport failure text becomes: network and invalid-response failures are
 * retryable, "cloud_http_<status>[:<code>:<request id>]" is classified like a reply, and any other
 * text is thrown unchanged (as an Error of that text).
 */
export function mapNativeError(error: unknown): unknown {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : undefined;
  if (text === undefined) return error;
  if (text === 'cloud_network_unavailable') return new SyncTransportError('retryable', { fault: 'network' });
  if (text === 'cloud_invalid_response') return new SyncTransportError('retryable', { fault: 'invalid_response' });
  const match = HTTP_FAILURE.exec(text);
  if (match) {
    const body: Record<string, string> = {};
    if (match[2]) body.code = match[2];
    if (match[3]) body.requestId = match[3];
    return classifyReply(Number(match[1]), body);
  }
  return typeof error === 'string' ? new Error(error) : error;
}
