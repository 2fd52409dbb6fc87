// What the live code needs of the cloud client: the operation context every account call carries,
// the client's `request` (one REST call through the native gateway), its asset transfers, and the
// validation rules shared by every reply check. The cloud client provides these; tests provide
// doubles.

/** The account lease an operation runs under. */
export interface SessionLease {
  readonly accountId: string;
  readonly environment: 'production';
  readonly generation: number;
  readonly signal: AbortSignal;
}

/** Carried by every account call and asserted before it and after every await. */
export interface OperationContext {
  readonly session: SessionLease;
  readonly signal: AbortSignal;
  /** Throws when the context is no longer valid (signed out, account changed, view closed, cancelled). */
  assertCurrent(): void;
}

export type CloudMethod = 'GET' | 'POST' | 'PUT' | 'DELETE';

export interface CloudRequestOptions {
  readonly context: OperationContext;
  /** Decides whether the reply is still wanted; the context's signal when not given. */
  readonly signal?: AbortSignal;
  /** Only the outbox commit sends one; live requests never do. */
  readonly revision?: string | null;
}

/**
 * One REST call below the cloud API's base path. Resolves with the parsed reply body of a 2xx reply;
 * any other reply, or a transport failure, rejects with the client's transport error, which carries
 * the server's `code` and the reply's `status`.
 */
export type CloudRequest = (method: CloudMethod, path: string, body: unknown, options: CloudRequestOptions) => Promise<unknown>;

/** The transport failure shape the live code reads: the server's error code and the HTTP status. */
export interface CloudFailure extends Error {
  code?: string;
  status?: number;
}

// ---------------------------------------------------------------------------------------------
// Validation rules of cloud replies

const IDENTIFIER = /^[a-zA-Z0-9][a-zA-Z0-9_-]{0,127}$/;
const REVISION = /^[\x21\x23-\x7e]{1,128}$/;

/** Ids of accounts, canvases, assets, uploads and cursors. */
export function isCloudIdentifier(value: unknown): value is string {
  return typeof value === 'string' && IDENTIFIER.test(value);
}

/** 1 to 128 printable ASCII characters other than the double quote. */
export function isCloudRevision(value: unknown): value is string {
  return typeof value === 'string' && REVISION.test(value);
}

export function isNonNegativeSafeInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

/** The error of a cancelled call. */
export function cancelledError(): Error {
  return new DOMException('Cancelled', 'AbortError');
}

/**
 * A signal that aborts when any of the given ones does, and the release of what ties it to them
 * (call it once the operation ended, so a long-lived signal does not collect listeners).
 */
export function combinedSignal(signals: readonly AbortSignal[]): { signal: AbortSignal; release(): void } {
  const distinct = [...new Set(signals)];
  if (distinct.length === 1) return { signal: distinct[0], release: () => undefined };
  const controller = new AbortController();
  const listeners: [AbortSignal, () => void][] = [];
  const release = () => {
    for (const [signal, listener] of listeners.splice(0)) signal.removeEventListener('abort', listener);
  };
  for (const signal of distinct) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      release();
      break;
    }
    const listener = () => {
      controller.abort(signal.reason);
      release();
    };
    listeners.push([signal, listener]);
    signal.addEventListener('abort', listener, { once: true });
  }
  return { signal: controller.signal, release };
}
