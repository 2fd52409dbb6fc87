// The outbox sync engine: drains the account outbox one pending mutation at a time (look it up,
// otherwise upload its media and commit it) and reports each answer back to the outbox as an
// acknowledgement or a block, with back-off for retryable failures.
import type { Canvas } from '../../base/model/document';
import { isCloudRevision, isNonNegativeSafeInteger, type OperationContext, type SessionLease } from '../live/cloudPort';
import { systemClock, type Clock, type TimerHandle } from './clock';
import type { SyncReport } from './diagnostics';
import { failureDetail, SyncTransportError, type FailureDetail, type SyncReason } from './errors';

export type BlockReason = 'needs_login' | 'quota_exceeded' | 'conflict' | 'remote_deleted' | 'error';

export interface PendingMutation {
  accountId: string;
  canvasId: string;
  mutationId: string;
  baseRevision: string | null;
  snapshot: { project: Canvas } & Record<string, unknown>;
}

/** One linked canvas as the outbox reports it (the members the engine reads). */
export interface OutboxCanvas {
  canvasId: string;
  pending: PendingMutation | null;
  blocked: BlockReason | null;
  baseRevision: string | null;
  [member: string]: unknown;
}

export interface OutboxAdapter {
  readonly accountId: string;
  readonly environment: 'production';
  drain(): Promise<void> | void;
  list(): Promise<OutboxCanvas[]>;
  acknowledge(canvasId: string, mutationId: string, revision: string, context: OperationContext): Promise<unknown>;
  block(canvasId: string, mutationId: string, reason: BlockReason, context: OperationContext): Promise<unknown>;
}

export interface EngineSession {
  capture(): SessionLease;
  assertCurrent(lease: SessionLease): void;
  isCurrent(lease: SessionLease): boolean;
}

export interface MutationReceipt {
  mutationId: string;
  revision: string;
}

export type MutationLookup = { state: 'committed'; receipt: MutationReceipt } | { state: 'not_found' } | { state: 'in_progress' };

export interface SyncTransport {
  query(mutation: PendingMutation, context: OperationContext): Promise<MutationLookup>;
  commit(mutation: PendingMutation, context: OperationContext): Promise<MutationReceipt>;
}

export type SyncStatus = 'stopped' | 'offline' | 'syncing' | 'backoff' | 'blocked' | 'synced' | 'error';

export interface SyncState {
  readonly status: SyncStatus;
  readonly pendingCount: number | null;
  readonly canvasId?: string;
  readonly mutationId?: string;
  readonly retryInMs?: number;
  readonly errorCode?: 'storage_failed' | 'transport_failed';
  readonly lastFailure?: FailureDetail;
}

export interface SyncEngineOptions {
  online?: boolean;
  /** Jitter source, uniform in [0, 1). */
  random?: () => number;
  onFailure?: (report: SyncReport) => void;
  clock?: Clock;
}

const BACKOFF_MS = [2_000, 5_000, 15_000, 30_000, 60_000, 120_000, 240_000, 300_000];
const BACKOFF_CAP_MS = 300_000;

/** The delay before retry number `attempt` (from 0) with jitter r in [0, 1]. */
export function backoffDelay(attempt: number, jitter: number): number {
  if (!isNonNegativeSafeInteger(attempt)) throw new Error('Invalid retry attempt');
  if (typeof jitter !== 'number' || !Number.isFinite(jitter) || jitter < 0 || jitter > 1) throw new Error('Invalid retry jitter');
  const base = BACKOFF_MS[Math.min(attempt, BACKOFF_MS.length - 1)];
  return Math.min(BACKOFF_CAP_MS, Math.round(base * (0.8 + 0.4 * jitter)));
}

export const RUN_CANCELLED = 'Cloud synchronization run cancelled';

function cancelledRun(): Error {
  return new Error(RUN_CANCELLED);
}

function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}

/** Waits for the step, or ends with the cancellation error when the signal aborts first. */
function raceAbort<T>(step: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) return Promise.reject(cancelledRun());
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(cancelledRun());
    signal.addEventListener('abort', onAbort, { once: true });
    step.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
  });
}

export class SyncEngine {
  private snapshot: SyncState = Object.freeze({ status: 'stopped', pendingCount: null });
  private started = false;
  private online: boolean;
  private lease: SessionLease | undefined;
  private detachLease: (() => void) | undefined;
  private controller: AbortController | undefined;
  private active: Promise<void> | undefined;
  private requested = false;
  private timer: TimerHandle | undefined;
  private retryAttempt = 0;
  private readonly random: () => number;
  private readonly clock: Clock;
  private readonly onFailure: (report: SyncReport) => void;
  private readonly changeListeners = new Set<() => void>();

  constructor(
    readonly outbox: OutboxAdapter,
    private readonly session: EngineSession,
    private readonly transport: SyncTransport,
    options: SyncEngineOptions = {},
  ) {
    this.online = options.online ?? true;
    this.random = options.random ?? Math.random;
    this.clock = options.clock ?? systemClock;
    this.onFailure = options.onFailure ?? (() => undefined);
  }

  get state(): SyncState {
    return this.snapshot;
  }

  private set(state: SyncState): void {
    this.snapshot = Object.freeze(state);
    for (const listener of [...this.changeListeners]) {
      try {
        listener();
      } catch {
        // a listener never changes what the engine does
      }
    }
  }

  /** Calls `listener` after every change of the state; returns the function that stops it. */
  onChange(listener: () => void): () => void {
    this.changeListeners.add(listener);
    return () => {
      this.changeListeners.delete(listener);
    };
  }

  private report(report: SyncReport): void {
    try {
      this.onFailure(report);
    } catch {
      // recording a failure never changes what the engine does
    }
  }

  async start(): Promise<void> {
    if (!this.started) {
      const lease = this.session.capture();
      if (lease.accountId !== this.outbox.accountId || lease.environment !== this.outbox.environment) {
        throw new Error('The session and outbox belong to different accounts or environments');
      }
      this.lease = lease;
      this.started = true;
      const onAbort = () => {
        this.stop().catch(() => undefined);
      };
      lease.signal.addEventListener('abort', onAbort, { once: true });
      this.detachLease = () => lease.signal.removeEventListener('abort', onAbort);
    }
    return this.syncNow();
  }

  syncNow(): Promise<void> {
    const lease = this.lease;
    if (!this.started || !lease) return Promise.reject(new Error('Start the cloud sync engine before requesting work'));
    try {
      this.session.assertCurrent(lease);
    } catch (error) {
      return Promise.reject(error);
    }
    this.clearTimer();
    if (!this.online) {
      this.set({ status: 'offline', pendingCount: null });
      return Promise.resolve();
    }
    this.requested = true;
    const active = this.active;
    if (active) {
      if (this.controller?.signal.aborted) {
        return active.then(
          () => this.askAgain(),
          () => this.askAgain(),
        );
      }
      return active;
    }
    return this.runPass(lease);
  }

  private askAgain(): Promise<void> {
    return this.started && this.online ? this.syncNow() : Promise.resolve();
  }

  /** Resolves once the running pass, if any, has ended (however it ended). */
  idle(): Promise<void> {
    return (this.active ?? Promise.resolve()).then(
      () => undefined,
      () => undefined,
    );
  }

  setOnline(online: boolean): void {
    this.online = online;
    if (online) {
      if (this.started) this.syncNow().catch(() => undefined);
    } else {
      this.cancel('offline');
    }
  }

  async stop(): Promise<void> {
    this.cancel('stopped');
    this.started = false;
    this.lease = undefined;
    this.detachLease?.();
    this.detachLease = undefined;
    const active = this.active;
    if (active) await active.catch(() => undefined);
    try {
      await this.outbox.drain();
    } catch (error) {
      this.set({ status: 'error', pendingCount: null, errorCode: 'storage_failed' });
      throw error;
    }
  }

  private cancel(status: 'stopped' | 'offline'): void {
    this.clearTimer();
    this.controller?.abort();
    this.set({ status, pendingCount: null });
  }

  private clearTimer(): void {
    if (this.timer !== undefined) {
      this.clock.clearTimeout(this.timer);
      this.timer = undefined;
    }
  }

  private runPass(lease: SessionLease): Promise<void> {
    const controller = new AbortController();
    this.controller = controller;
    const context: OperationContext = {
      session: lease,
      signal: controller.signal,
      assertCurrent: () => {
        if (!this.started || !this.online || controller.signal.aborted || this.lease !== lease) throw cancelledRun();
        this.session.assertCurrent(lease);
      },
    };
    const cancelled = () => controller.signal.aborted || !this.started || this.lease !== lease || !this.session.isCurrent(lease);
    let pass: Promise<void> | undefined = undefined;
    const run = async () => {
      try {
        do {
          this.requested = false;
          await this.drain(context);
          if (this.requested) this.clearTimer();
        } while (this.requested && !cancelled());
      } catch (error) {
        if (cancelled()) return;
        if (this.state.status !== 'error') {
          const detail: FailureDetail = { stage: failureDetail(error)?.stage ?? 'outbox', fault: 'client' };
          this.report({ outcome: 'error', detail, attempt: this.retryAttempt, error });
          this.set({ status: 'error', pendingCount: null, errorCode: 'storage_failed', lastFailure: detail });
        }
        throw error;
      } finally {
        if (this.active === pass) {
          this.active = undefined;
          if (this.controller === controller) this.controller = undefined;
        }
      }
    };
    pass = run();
    this.active = pass;
    return pass;
  }

  /** An outbox or transport step with the context asserted before and after, raced against the pass's abort. */
  private async checked<T>(context: OperationContext, step: () => Promise<T> | T): Promise<T> {
    context.assertCurrent();
    let result: T;
    try {
      result = await raceAbort(Promise.resolve().then(step), context.signal);
    } catch (error) {
      context.assertCurrent();
      throw error;
    }
    context.assertCurrent();
    return result;
  }

  private async drain(context: OperationContext): Promise<void> {
    for (;;) {
      await this.checked(context, () => this.outbox.drain());
      const records = await this.checked(context, () => this.outbox.list());
      const pending = records.filter((record) => record.pending != null);
      const pendingCount = pending.length;
      if (pending.some((record) => record.blocked === 'needs_login' || record.blocked === 'quota_exceeded')) {
        this.set({ status: 'blocked', pendingCount });
        return;
      }
      const next = pending.find((record) => record.blocked == null);
      if (!next) {
        this.set({ status: pendingCount > 0 ? 'blocked' : 'synced', pendingCount });
        return;
      }
      const mutation = deepFreeze(structuredClone(next.pending as PendingMutation));
      if (mutation.accountId !== context.session.accountId) throw new Error('Pending mutation account mismatch');
      const { canvasId } = next;
      const { mutationId } = mutation;
      this.set({ status: 'syncing', pendingCount, canvasId, mutationId });

      let receipt: MutationReceipt;
      try {
        const answer = await this.checked(context, () => this.transport.query(mutation, context));
        if (answer?.state === 'committed') receipt = answer.receipt;
        else if (answer?.state === 'not_found') receipt = await this.checked(context, () => this.transport.commit(mutation, context));
        else if (answer?.state === 'in_progress') {
          this.scheduleRetry(context, pendingCount, canvasId, mutationId);
          return;
        } else throw new Error('Invalid mutation lookup response');
        if (receipt?.mutationId !== mutationId) throw new Error('Server acknowledged a different mutation');
        if (!isCloudRevision(receipt.revision)) throw new Error('Invalid cloud revision');
      } catch (error) {
        context.assertCurrent();
        const attempt = this.retryAttempt;
        if (!(error instanceof SyncTransportError)) {
          const stage = failureDetail(error)?.stage;
          const detail: FailureDetail = stage === undefined ? { fault: 'client' } : { stage, fault: 'client' };
          this.report({ outcome: 'error', detail, attempt, error });
          this.set({ status: 'error', pendingCount, errorCode: 'transport_failed', lastFailure: detail });
          throw error;
        }
        const detail = failureDetail(error) ?? {};
        if (error.reason === 'retryable') {
          this.report({ outcome: 'retry', reason: error.reason, detail, attempt, error });
          this.scheduleRetry(context, pendingCount, canvasId, mutationId, error);
          return;
        }
        this.report({ outcome: 'blocked', reason: error.reason, detail, attempt, error });
        await this.checked(context, () => this.outbox.block(canvasId, mutationId, error.reason as BlockReason, context));
        this.set({ status: 'blocked', pendingCount, canvasId, lastFailure: detail });
        return;
      }
      await this.checked(context, () => this.outbox.acknowledge(canvasId, mutationId, receipt.revision, context));
      this.retryAttempt = 0;
    }
  }

  private scheduleRetry(context: OperationContext, pendingCount: number, canvasId: string, mutationId: string, error?: unknown): void {
    context.assertCurrent();
    const retryInMs = backoffDelay(this.retryAttempt, this.random());
    this.retryAttempt += 1;
    this.clearTimer();
    const lastFailure = error === undefined ? undefined : failureDetail(error);
    this.set({ status: 'backoff', pendingCount, canvasId, mutationId, retryInMs, ...(lastFailure ? { lastFailure } : {}) });
    const lease = this.lease;
    this.timer = this.clock.setTimeout(() => {
      this.timer = undefined;
      if (this.started && this.online && lease !== undefined && this.lease === lease && this.session.isCurrent(lease)) {
        this.syncNow().catch(() => undefined);
      }
    }, retryInMs);
  }
}

/** The reason an explicit sync reports for a blocked queue. */
export function blockingReason(records: readonly OutboxCanvas[], canvasId: string | undefined): SyncReason {
  const blocked = records.filter((record) => record.blocked != null);
  const pick =
    blocked.find((record) => record.canvasId === canvasId) ??
    blocked.find((record) => record.blocked === 'needs_login' || record.blocked === 'quota_exceeded') ??
    blocked[0];
  return pick?.blocked ?? 'error';
}
