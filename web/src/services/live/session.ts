// One live canvas kept in step with the server: every local edit is journaled as a draft, the canvas
// is opened on first use, the server's changes are read strictly in sequence, the oldest draft is
// sent, drafts that collide with other people's edits are rebased or blocked, a long poll waits for
// news, the media the canvas references are fetched, and one status is reported. Everything that
// must survive a restart is in the journal; the fields here are only the running state.
import { RETRY_FIRST_MS, RETRY_MAX_MS } from './backoff';
import { isValidCloudCanvas, type Canvas } from '../../base/model/document';
import { isCloudIdentifier, isNonNegativeSafeInteger } from './cloudPort';
import { LiveJournal, mergeBindings, requiredBindings } from './journal';
import {
  advanceDrafts,
  applyOps,
  canRebase,
  composeProject,
  diffCanvas,
  draftApplies,
  isValidOps,
  makeDraft,
  rebaseFirstDraft,
} from '@kelpdawn/contract';
import { buildCommitBody, MAX_LIVE_ASSET_BYTES, type LiveApi, type LiveBase } from './protocol';
import type { AssetBinding, BlockedReason, LiveChange, LiveCommitBody, LiveDraft, LiveRecord } from '@kelpdawn/contract';

export type LiveStatus = 'connecting' | 'pending' | 'synced' | 'offline' | 'error' | 'conflict';
export type ConflictChoice = 'use-cloud' | 'keep-local';

/** What the session reads of the browser. */
export interface LiveEnvironment {
  /** False when the browser reports itself offline. */
  online(): boolean;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export function browserEnvironment(): LiveEnvironment {
  return {
    online: () => {
      const nav = (globalThis as { navigator?: { onLine?: boolean } }).navigator;
      return nav?.onLine !== false;
    },
    setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

export interface LiveSessionOptions {
  accountId: string;
  canvasId: string;
  api: LiveApi;
  /** The revision to open the canvas with when the journal has no canonical canvas. */
  baseRevision: string;
  onProject(canvas: Canvas): void;
  onStatus(status: LiveStatus): void;
  onModeChanged?(): void;
  onRecovery?(canvas: Canvas): void;
  /** The journal to use; one on the page's database by default. */
  journal?: LiveJournal;
  /** The database factory of the default journal. */
  factory?: IDBFactory;
  environment?: LiveEnvironment;
}

export { RETRY_FIRST_MS, RETRY_MAX_MS };
/** Delay before the long poll is asked again after a reply. */
export const WAIT_REARM_MS = 100;
/** Rebases after "live_conflict" within one flush before the pass gives way to a retry. */
const CONFLICT_REBASES = 3;

/** A live failure with the server's error code (raised by the session itself too). */
export class LiveError extends Error {
  readonly code: string | undefined;
  constructor(message: string, code?: string) {
    super(message);
    this.name = 'LiveError';
    this.code = code;
  }
}

export function sessionClosedError(): Error {
  return new DOMException('Live session closed', 'AbortError');
}

const MODE_CODES = new Set(['canvas_removed', 'live_disabled', 'live_generation_changed']);
// Failures no retry can mend: the first draft is held until the user resolves it. A medium over
// the upload limit is one of them: every pass would refuse it again.
const PERMANENT_CODES = new Set(['quota_exceeded', 'quota_or_upload_limit', 'invalid_upload_size']);

function failureCode(error: unknown): string | undefined {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === 'string' ? code : undefined;
}

function failureStatus(error: unknown): number | undefined {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === 'number' ? status : undefined;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function bindingKey(binding: AssetBinding): string {
  return `${binding.localAssetId}:${binding.assetId}`;
}

/** The checked `changes` reply: same generation, sane cursor, and no gap right after the asked one. */
export function checkChangesReply(value: unknown, asked: number, generation: number): { seq: number; changes: unknown[] } {
  if (!isObject(value)) throw new LiveError('Live replay gap');
  const replyGeneration = value.generation === undefined ? 0 : value.generation;
  if (replyGeneration !== generation) throw new LiveError('Live generation changed', 'live_generation_changed');
  const { seq, changes } = value;
  if (!isNonNegativeSafeInteger(seq) || seq < asked || !Array.isArray(changes)) throw new LiveError('Live replay gap');
  if (seq > asked) {
    // The reply must continue exactly where the client stands, or the next ask would be the same.
    const next = changes.some((change) => isObject(change) && change.seq === asked + 1);
    if (!next) throw new LiveError('Live replay gap');
  }
  return { seq, changes };
}

function isBinding(value: unknown): value is AssetBinding {
  return (
    isObject(value) &&
    typeof value.localAssetId === 'string' &&
    isCloudIdentifier(value.assetId) &&
    Number.isSafeInteger(value.bytes) &&
    (value.bytes as number) >= 1 &&
    (value.bytes as number) <= MAX_LIVE_ASSET_BYTES
  );
}

/** One server change applied to the record in place (inside a journal change). */
export function applyLiveChange(record: LiveRecord, value: unknown): void {
  if (!isObject(value) || !isNonNegativeSafeInteger(value.seq)) throw new LiveError('Live replay gap');
  if (value.seq <= record.seq) return;
  if (value.seq !== record.seq + 1 || record.canonical === undefined) throw new LiveError('Live replay gap');
  if (typeof value.mutationId !== 'string' || !isValidOps(value.ops)) throw new LiveError('Invalid live project');
  const assets = value.assets === undefined ? [] : value.assets;
  if (!Array.isArray(assets) || !assets.every(isBinding)) throw new LiveError('Invalid live asset');
  const canonical = applyOps(record.canonical, value.ops);
  if (!isValidCloudCanvas(canonical)) throw new LiveError('Invalid live project');
  const change: LiveChange = { seq: value.seq, mutationId: value.mutationId, ops: value.ops, assets };
  record.canonical = canonical;
  record.seq = change.seq;
  record.knownAssets = mergeBindings(record.knownAssets ?? record.assets, change.assets);
  record.assets = requiredBindings(record.knownAssets, canonical);
  advanceDrafts(record, change);
}

export class LiveSession {
  readonly accountId: string;
  readonly canvasId: string;
  private readonly options: LiveSessionOptions;
  private readonly api: LiveApi;
  private readonly env: LiveEnvironment;
  private readonly journal: LiveJournal;
  private readonly abort = new AbortController();

  private readonly writing = new Map<string, LiveDraft>();
  private readonly hydrated = new Set<string>();
  private hydrating = false;
  private mediaState: LiveRecord | null = null;
  private mediaTimer: unknown = undefined;
  private mediaBackoff = RETRY_FIRST_MS;
  private latest: LiveRecord | null = null;
  private started = false;
  private stopped = false;
  private busy = false;
  private queued = false;
  private waiting = false;
  private backoff = RETRY_FIRST_MS;
  private retryTimer: unknown = undefined;
  private waitTimer: unknown = undefined;
  private lastStatus: LiveStatus | null = null;

  constructor(options: LiveSessionOptions) {
    this.options = options;
    this.accountId = options.accountId;
    this.canvasId = options.canvasId;
    this.api = options.api;
    this.env = options.environment ?? browserEnvironment();
    this.journal = options.journal ?? new LiveJournal([options.accountId, options.canvasId], { factory: options.factory });
  }

  get isStopped(): boolean {
    return this.stopped;
  }

  /** While the journal is blocked: the code of the failure that blocked it, when it had one. */
  get blockedCode(): string | undefined {
    const latest = this.latest;
    return latest?.blocked !== undefined ? latest.blockedCode : undefined;
  }

  /** The last status reported, or null before the first. */
  get status(): LiveStatus | null {
    return this.lastStatus;
  }

  // -------------------------------------------------------------------------------------------
  // Interface

  async start(): Promise<void> {
    if (this.started || this.stopped) return;
    const record = await this.journal.read();
    if (this.stopped || this.started) return;
    this.started = true;
    this.publish(record);
    const latest = this.latest as LiveRecord;
    if (latest.recovery !== undefined) this.options.onRecovery?.(latest.recovery);
    this.report(latest.blocked !== undefined ? 'conflict' : 'connecting');
    this.retry();
  }

  /**
   * The user changed the canvas from `before` to `after`. Accepted from construction until `stop`;
   * the promise settles when the draft is durable in the journal.
   */
  async edit(before: Canvas, after: Canvas): Promise<void> {
    if (this.stopped || before.id !== this.canvasId || after.id !== this.canvasId) throw new Error('Live canvas changed');
    const ops = diffCanvas(before, after);
    if (ops.length === 0) return;
    const draft: LiveDraft = structuredClone(makeDraft(before, ops));
    if (this.latest !== null) draft.observedSeq = this.latest.seq;
    // Visible to every publish from here on, before anything is awaited.
    this.writing.set(draft.mutationId, draft);
    this.report('pending');
    try {
      const record = await this.journal.change((stored) => {
        stored.drafts.push(draft.observedSeq === undefined ? { ...draft, observedSeq: stored.seq } : draft);
      });
      this.remember(record);
    } catch (error) {
      this.report('error');
      throw error;
    } finally {
      this.writing.delete(draft.mutationId);
      this.retry();
    }
  }

  retry(): void {
    if (!this.started || this.stopped) return;
    this.clearRetryTimer();
    if (this.busy) {
      this.queued = true;
      return;
    }
    void this.sync();
  }

  /** The local view of a blocked journal, else the stored recovery canvas, else null. */
  async getRecovery(): Promise<Canvas | null> {
    this.remember(await this.journal.read());
    const record = this.latest as LiveRecord;
    if (record.blocked !== undefined) return composeProject(record, [...this.writing.values()]);
    return record.recovery ?? null;
  }

  async resolveConflict(choice: ConflictChoice): Promise<void> {
    if (this.stopped) throw sessionClosedError();
    const record = await this.journal.change((stored) => {
      if (this.stopped) throw sessionClosedError();
      const index = stored.blocked === undefined ? -1 : stored.drafts.findIndex((draft) => draft.mutationId === stored.blocked);
      const canonical = stored.canonical;
      if (index < 0 || canonical === undefined) throw new Error('Missing live conflict');
      const draft = stored.drafts[index];
      let replacement: LiveDraft | null = null;
      if (choice === 'keep-local') {
        const present = new Set(canonical.items.map((item) => item.id));
        const orphan = draft.ops.some((op) => (op.type === 'add' && present.has(op.item.id)) || (op.type === 'set' && !present.has(op.id)));
        if (orphan) throw new Error('Recover this card as a copy');
        const ops = diffCanvas(canonical, applyOps(canonical, draft.ops));
        if (ops.length > 0) replacement = { ...makeDraft(canonical, ops), observedSeq: stored.seq };
      }
      const view = composeProject(stored);
      if (view !== null) stored.recovery = view;
      stored.drafts = replacement === null ? stored.drafts.filter((_, at) => at !== index) : stored.drafts.map((entry, at) => (at === index ? replacement : entry));
      delete stored.blocked;
      delete stored.blockedReason;
      delete stored.blockedCode;
    });
    this.remember(record);
    if (this.stopped) return;
    const latest = this.latest as LiveRecord;
    if (latest.recovery !== undefined) this.options.onRecovery?.(latest.recovery);
    this.publish(latest);
    this.retry();
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.abort.abort(sessionClosedError());
    this.clearRetryTimer();
    if (this.waitTimer !== undefined) this.env.clearTimeout(this.waitTimer);
    if (this.mediaTimer !== undefined) this.env.clearTimeout(this.mediaTimer);
    this.waitTimer = undefined;
    this.mediaTimer = undefined;
    this.journal.close();
  }

  // -------------------------------------------------------------------------------------------
  // Reporting and remembering

  private report(status: LiveStatus): void {
    if (this.stopped) return;
    const shown = this.latest?.blocked !== undefined ? 'conflict' : status;
    if (shown === this.lastStatus) return;
    this.lastStatus = shown;
    this.options.onStatus(shown);
  }

  /** Keeps the newer of the record and the newest one seen; returns the newest. */
  private remember(record: LiveRecord): LiveRecord {
    if (this.latest === null || (record.version ?? 0) >= (this.latest.version ?? 0)) this.latest = record;
    return this.latest;
  }

  /** Shows the newest remembered record with the drafts still being written. */
  private publish(record: LiveRecord): void {
    const latest = this.remember(record);
    if (this.stopped) return;
    const canvas = composeProject(latest, [...this.writing.values()]);
    if (canvas !== null) this.options.onProject(canvas);
  }

  private ensureRunning(): void {
    if (this.stopped) throw sessionClosedError();
  }

  // -------------------------------------------------------------------------------------------
  // Media

  /** The first binding of the newest media state not fetched in this session. */
  private outstandingMedia(): AssetBinding | undefined {
    return this.mediaState?.assets.find((binding) => !this.hydrated.has(bindingKey(binding)));
  }

  private media(record: LiveRecord): void {
    this.mediaState = this.remember(record);
    this.fetchMedia();
    this.publish(this.mediaState);
  }

  private fetchMedia(): void {
    if (this.stopped || this.hydrating || this.mediaTimer !== undefined) return;
    const binding = this.outstandingMedia();
    if (binding === undefined) return;
    this.hydrating = true;
    this.api.hydrate(binding).then(
      () => {
        if (this.stopped) return;
        this.hydrating = false;
        this.hydrated.add(bindingKey(binding));
        this.mediaBackoff = RETRY_FIRST_MS;
        this.publish(this.latest as LiveRecord);
        this.fetchMedia();
        const latest = this.latest as LiveRecord;
        const idle = !this.hydrating && this.outstandingMedia() === undefined;
        if (idle && latest.blocked === undefined && latest.drafts.length === 0 && this.writing.size === 0 && this.lastStatus === 'pending') {
          this.report('synced');
        }
      },
      () => {
        if (this.stopped) return;
        this.hydrating = false;
        this.report('error');
        // Failed fetches keep their own delay: completed passes must not make a missing asset be
        // asked for every half second.
        const delay = this.mediaBackoff;
        this.mediaBackoff = Math.min(this.mediaBackoff * 2, RETRY_MAX_MS);
        this.mediaTimer = this.env.setTimeout(() => {
          this.mediaTimer = undefined;
          this.retry();
        }, delay);
      },
    );
  }

  // -------------------------------------------------------------------------------------------
  // Sync pass

  private clearRetryTimer(): void {
    if (this.retryTimer !== undefined) this.env.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
  }

  private scheduleRetry(): void {
    if (this.stopped || this.retryTimer !== undefined) return;
    const delay = this.backoff;
    this.backoff = Math.min(this.backoff * 2, RETRY_MAX_MS);
    this.retryTimer = this.env.setTimeout(() => {
      this.retryTimer = undefined;
      this.retry();
    }, delay);
  }

  private async sync(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      let record = this.remember(await this.journal.read());
      this.ensureRunning();
      if (!this.env.online()) {
        this.report('offline');
        this.scheduleRetry();
        return;
      }
      if (record.canonical === undefined) record = await this.openCanvas();
      record = await this.receive(record);
      this.media(record);
      await this.flush();
      this.backoff = RETRY_FIRST_MS;
      this.watch();
    } catch (error) {
      if (!this.stopped) await this.failed(error);
    } finally {
      this.busy = false;
      if (this.queued) {
        this.queued = false;
        this.retry();
      }
    }
  }

  private async openCanvas(): Promise<LiveRecord> {
    const reply = await this.api.open(this.options.baseRevision);
    this.ensureRunning();
    const manifest = isObject(reply) && isObject(reply.manifest) ? reply.manifest : undefined;
    const project = manifest?.project;
    if (
      !isNonNegativeSafeInteger(reply?.seq) ||
      manifest === undefined ||
      manifest.canvasId !== this.canvasId ||
      !isValidCloudCanvas(project) ||
      project.id !== this.canvasId ||
      !Array.isArray(manifest.assets)
    ) {
      throw new LiveError('Invalid live bootstrap');
    }
    const assets = manifest.assets as AssetBinding[];
    const record = await this.journal.change((stored) => {
      if (stored.canonical !== undefined) return;
      stored.seq = reply.seq;
      stored.generation = reply.generation ?? 0;
      stored.canonical = project;
      stored.assets = [...assets];
      stored.knownAssets = [...assets];
    });
    this.ensureRunning();
    this.media(record);
    return this.latest as LiveRecord;
  }

  /** Reads and applies the server's changes until the record reaches the newest `seq`. */
  private async receive(from: LiveRecord): Promise<LiveRecord> {
    let record = this.remember(from);
    for (;;) {
      this.ensureRunning();
      const asked = record.seq;
      const reply = checkChangesReply(await this.api.changes(asked, this.abort.signal), asked, record.generation ?? 0);
      this.ensureRunning();
      if (reply.changes.length === 0) return record;
      const written = await this.journal.change((stored) => {
        for (const change of reply.changes) applyLiveChange(stored, change);
      });
      this.ensureRunning();
      this.media(written);
      record = this.latest as LiveRecord;
      if (record.seq >= reply.seq) return record;
    }
  }

  private async flush(): Promise<void> {
    let record = this.latest as LiveRecord;
    const first = record.drafts[0];
    if (
      record.blocked !== undefined &&
      record.blockedReason !== 'permanent' &&
      record.canonical !== undefined &&
      first !== undefined &&
      record.blocked === first.mutationId &&
      !draftApplies(record.canonical, first) &&
      canRebase(record.canonical, first)
    ) {
      await this.rebase(first);
    }
    let rebases = 0;
    for (;;) {
      this.ensureRunning();
      record = this.latest as LiveRecord;
      const canonical = record.canonical;
      const draft = record.drafts[0];
      if (record.blocked !== undefined || draft === undefined || canonical === undefined) break;
      let payload = draft.payload;
      if (payload === undefined) {
        if (draft.identityChanged === true || !draftApplies(canonical, draft)) {
          if (!canRebase(canonical, draft)) {
            await this.block(draft, 'conflict');
            break;
          }
          if (!(await this.rebase(draft))) break;
          continue;
        }
        payload = await this.freeze(record as LiveBase & LiveRecord, draft);
        if (payload === undefined) break;
      }
      let ack: unknown;
      let refused: unknown;
      let ok = false;
      try {
        ack = await this.api.commit(payload, this.abort.signal);
        ok = true;
      } catch (error) {
        refused = error;
      }
      this.ensureRunning();
      if (ok) {
        const acknowledged = isObject(ack) ? ack.seq : undefined;
        if (typeof acknowledged !== 'number' || !Number.isSafeInteger(acknowledged) || acknowledged < 1) {
          throw new LiveError('Invalid live acknowledgement');
        }
        const after = await this.receive(this.latest as LiveRecord);
        if (after.seq < acknowledged || after.drafts.some((entry) => entry.mutationId === payload.mutationId)) {
          throw new LiveError('Missing live acknowledgement');
        }
        continue;
      }
      const status = failureStatus(refused);
      if (status === 413 || status === 422) {
        await this.block(draft, 'permanent');
        break;
      }
      if (failureCode(refused) !== 'live_conflict') throw refused;
      const after = await this.receive(this.latest as LiveRecord);
      const current = after.drafts[0];
      if (current === undefined || current.mutationId !== payload.mutationId) continue;
      if (after.seq <= payload.baseSeq) {
        await this.block(current, 'permanent');
        break;
      }
      if (after.canonical === undefined || !canRebase(after.canonical, current)) {
        await this.block(current, 'conflict');
        break;
      }
      if (!(await this.rebase(current))) break;
      rebases += 1;
      if (rebases >= CONFLICT_REBASES) {
        this.report('pending');
        this.scheduleRetry();
        return;
      }
    }
    this.ensureRunning();
    const latest = this.latest as LiveRecord;
    if (latest.blocked !== undefined) this.report('conflict');
    else if (this.mediaTimer !== undefined) this.report('error');
    else if (latest.drafts.length > 0 || this.writing.size > 0 || this.hydrating || this.outstandingMedia() !== undefined) this.report('pending');
    else this.report('synced');
  }

  /** Builds the draft's commit body and freezes it; what the journal then holds as the body to send. */
  private async freeze(record: LiveBase & LiveRecord, draft: LiveDraft): Promise<LiveCommitBody | undefined> {
    const body = await buildCommitBody(record, draft, (localAssetId) => this.api.upload(localAssetId));
    this.ensureRunning();
    const written = await this.journal.change((stored) => {
      const first = stored.drafts[0];
      if (first !== undefined && first.mutationId === draft.mutationId && first.payload === undefined) {
        stored.drafts = [{ ...first, payload: body }, ...stored.drafts.slice(1)];
      }
    });
    this.ensureRunning();
    const latest = this.remember(written);
    const payload = latest.drafts[0]?.payload;
    return payload !== undefined && payload.mutationId === draft.mutationId ? payload : undefined;
  }

  /** Re-expresses the first draft on the canonical canvas; false when nothing changed. */
  private async rebase(draft: LiveDraft): Promise<boolean> {
    let changed = false;
    const record = await this.journal.change((stored) => {
      this.ensureRunning();
      if (stored.drafts[0]?.mutationId !== draft.mutationId || stored.canonical === undefined) return;
      changed = rebaseFirstDraft(stored);
    });
    this.ensureRunning();
    this.remember(record);
    const latest = this.latest as LiveRecord;
    if (latest.recovery !== undefined) this.options.onRecovery?.(latest.recovery);
    this.publish(latest);
    return changed;
  }

  private async block(draft: LiveDraft, reason: BlockedReason = 'conflict', code?: string): Promise<void> {
    const record = await this.journal.change((stored) => {
      this.ensureRunning();
      if (!stored.drafts.some((entry) => entry.mutationId === draft.mutationId)) return;
      stored.blocked = draft.mutationId;
      stored.blockedReason = reason;
      if (code !== undefined) stored.blockedCode = code;
      else delete stored.blockedCode;
      const view = composeProject(stored);
      if (view !== null) stored.recovery = view;
    });
    this.ensureRunning();
    this.remember(record);
    const latest = this.latest as LiveRecord;
    if (latest.recovery !== undefined && latest.blocked !== undefined) this.options.onRecovery?.(latest.recovery);
    this.publish(latest);
    if (latest.blocked !== undefined) this.report('conflict');
  }

  /** How a failed pass ends, by the failure's code and status. */
  private async failed(error: unknown): Promise<void> {
    const code = failureCode(error);
    const status = failureStatus(error);
    try {
      if (code === 'canvas_removed') {
        this.report('offline');
        this.options.onModeChanged?.();
      } else if (code !== undefined && MODE_CODES.has(code)) {
        this.report('offline');
        this.options.onModeChanged?.();
        this.scheduleRetry();
      } else if (code !== undefined && PERMANENT_CODES.has(code)) {
        const record = this.remember(await this.journal.read());
        const first = record.drafts[0];
        if (first !== undefined) await this.block(first, 'permanent', code);
        else this.report('error');
      } else if (status !== undefined && status < 500 && status !== 429) {
        this.report('error');
        const record = this.remember(await this.journal.read());
        if (record.drafts.length > 0) {
          const written = await this.journal.change((stored) => {
            this.ensureRunning();
            const view = composeProject(stored);
            if (view !== null) stored.recovery = view;
          });
          this.remember(written);
          const recovery = (this.latest as LiveRecord).recovery;
          if (recovery !== undefined && !this.stopped) this.options.onRecovery?.(recovery);
        }
      } else {
        this.report('offline');
        this.scheduleRetry();
      }
    } catch {
      // The journal failed while recording the failure: try again later.
      if (this.stopped) return;
      this.report('offline');
      this.scheduleRetry();
    }
  }

  // -------------------------------------------------------------------------------------------
  // Long poll

  private watch(): void {
    if (this.stopped || this.waiting || this.waitTimer !== undefined) return;
    const latest = this.latest;
    if (latest === null || latest.canonical === undefined) return;
    const asked = latest.seq;
    this.waiting = true;
    this.api
      .wait(asked, this.abort.signal)
      .then((reply) => {
        this.waiting = false;
        if (this.stopped) return;
        const now = this.latest as LiveRecord;
        if (!isObject(reply)) throw new LiveError('Invalid live signal');
        const generation = reply.generation === undefined ? 0 : reply.generation;
        if (generation !== (now.generation ?? 0)) {
          this.options.onModeChanged?.();
          this.retry();
          return;
        }
        if (!isNonNegativeSafeInteger(reply.seq) || reply.seq < asked) throw new LiveError('Invalid live signal');
        if (reply.seq > now.seq) {
          // The pass this starts re-arms the poll when it succeeds.
          this.retry();
          return;
        }
        this.waitTimer = this.env.setTimeout(() => {
          this.waitTimer = undefined;
          this.watch();
        }, WAIT_REARM_MS);
      })
      .catch((error: unknown) => {
        this.waiting = false;
        if (this.stopped) return;
        const code = failureCode(error);
        if (code !== undefined && MODE_CODES.has(code)) this.options.onModeChanged?.();
        this.report('offline');
        this.scheduleRetry();
      });
  }
}
