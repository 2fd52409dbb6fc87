// Test doubles of the live engine's surroundings: an in-memory live server behind a `LiveApi`, with
// scripted failures per operation, held requests and parked long polls; and a manual clock.
import type { Canvas } from '../base/model/document';
import { applyOps } from '@kelpdawn/contract';
import type { LiveApi } from '../services/live/protocol';
import type { LiveEnvironment } from '../services/live/session';
import type { AssetBinding, LiveChange, LiveCommitBody } from '@kelpdawn/contract';

export type LiveOperation = 'open' | 'changes' | 'wait' | 'commit' | 'upload' | 'hydrate';

/** A failure as the cloud client reports it: the server's code and the status. */
export function failure(status: number | undefined, code?: string, message = 'Cloud synchronization transport failed'): Error {
  return Object.assign(new Error(message), { code, status });
}

interface Parked {
  after: number;
  resolve(value: unknown): void;
}

/** One server-side canvas in memory, with the stand-in's commit rules. */
export class FakeLiveServer {
  canvas: Canvas;
  seq = 0;
  generation = 0;
  changesList: LiveChange[] = [];
  pageSize = 100;
  /** Every call, as "open", "changes 3", "commit <mutationId> 2", "wait 3", "hydrate <asset>". */
  readonly calls: string[] = [];
  readonly bodies: LiveCommitBody[] = [];
  /** Replies or failures that take the place of the next calls of an operation, first first. */
  readonly script: Partial<Record<LiveOperation, (() => unknown)[]>> = {};
  /** Operations whose calls wait until `release` (the request is served then). */
  readonly holding = new Set<LiveOperation>();
  private held: (() => void)[] = [];
  private parked: Parked[] = [];
  uploads = 0;

  constructor(canvas: Canvas) {
    this.canvas = canvas;
  }

  /** Scripts the next calls of an operation to fail with the error. */
  fail(operation: LiveOperation, error: unknown, times = 1): void {
    const list = (this.script[operation] ??= []);
    for (let n = 0; n < times; n += 1) {
      list.push(() => {
        throw error;
      });
    }
  }

  /** A commit by somebody else. */
  push(ops: LiveChange['ops'], assets: AssetBinding[] = [], mutationId: string = crypto.randomUUID(), wake = true): number {
    this.canvas = applyOps(this.canvas, ops);
    this.seq += 1;
    this.changesList.push({ seq: this.seq, mutationId, ops, assets });
    if (wake) this.wake();
    return this.seq;
  }

  /** Answers every parked long poll with the present state. */
  wake(): void {
    for (const entry of this.parked.splice(0)) entry.resolve({ seq: this.seq, generation: this.generation });
  }

  get parkedPolls(): number {
    return this.parked.length;
  }

  release(): void {
    for (const done of this.held.splice(0)) done();
  }

  count(prefix: string): number {
    return this.calls.filter((call) => call.startsWith(prefix)).length;
  }

  private async serve<T>(operation: LiveOperation, label: string, signal: AbortSignal | undefined, run: () => T | Promise<T>): Promise<T> {
    this.calls.push(label);
    if (this.holding.has(operation)) {
      await new Promise<void>((resolve) => this.held.push(resolve));
    }
    if (signal?.aborted && operation !== 'commit') throw signal.reason;
    const scripted = this.script[operation]?.shift();
    const result = scripted !== undefined ? (scripted() as T) : await run();
    // A commit held until its client stopped waiting is still applied, as a server would.
    if (signal?.aborted) throw signal.reason;
    return result;
  }

  api(canvasId = this.canvas.id): LiveApi {
    const unused = () => Promise.reject(new Error('not used here'));
    return {
      canvasId,
      open: () =>
        this.serve('open', 'open', undefined, () => ({
          seq: this.seq,
          generation: this.generation,
          baseRevision: 'r1',
          manifest: { canvasId, project: this.canvas, assets: this.bindings() },
          live: true,
        })),
      snapshot: unused,
      enable: unused,
      wasRemoved: unused,
      remove: unused,
      waitMode: unused,
      history: unused,
      checkpoint: unused,
      changes: (after, signal) =>
        this.serve('changes', `changes ${after}`, signal, () => ({
          seq: this.seq,
          generation: this.generation,
          changes: this.changesList.filter((change) => change.seq > after).slice(0, this.pageSize),
        })),
      wait: (after, signal) =>
        this.serve('wait', `wait ${after}`, signal, () => {
          if (this.seq !== after) return { seq: this.seq, generation: this.generation };
          return new Promise((resolve, reject) => {
            const entry = { after, resolve };
            this.parked.push(entry);
            signal?.addEventListener('abort', () => {
              this.parked = this.parked.filter((other) => other !== entry);
              reject(signal.reason);
            });
          });
        }),
      commit: (payload, signal) =>
        this.serve('commit', `commit ${payload.mutationId} ${payload.baseSeq}`, signal, () => {
          this.bodies.push(structuredClone(payload));
          const known = this.changesList.find((change) => change.mutationId === payload.mutationId);
          if (known !== undefined) return { seq: known.seq };
          if (payload.baseSeq !== this.seq) throw failure(409, 'live_conflict');
          return { seq: this.push(payload.ops, payload.assets, payload.mutationId) };
        }),
      upload: (localAssetId) =>
        this.serve('upload', `upload ${localAssetId}`, undefined, () => {
          this.uploads += 1;
          return { localAssetId, assetId: `cloud-${localAssetId.replace(/\W/g, '')}`, bytes: 10 };
        }),
      hydrate: (binding) => this.serve('hydrate', `hydrate ${binding.localAssetId}`, undefined, () => undefined),
    };
  }

  private known: AssetBinding[] = [];

  bindings(): AssetBinding[] {
    const all = [...this.known, ...this.changesList.flatMap((change) => change.assets)];
    const used = new Set(this.canvas.items.map((entry) => entry.assetId).filter((id): id is string => typeof id === 'string'));
    const seen = new Set<string>();
    return all.filter((binding) => used.has(binding.localAssetId) && !seen.has(binding.localAssetId) && seen.add(binding.localAssetId));
  }

  /** Bindings the server knows from the start (assets of the opening canvas). */
  bind(...bindings: AssetBinding[]): void {
    this.known.push(...bindings);
  }
}

/** A clock whose timers run only when the test moves time on. */
export class ManualClock implements LiveEnvironment {
  now = 0;
  offline = false;
  private timers: { id: number; at: number; run: () => void; ms: number }[] = [];
  private nextId = 1;

  online(): boolean {
    return !this.offline;
  }

  setTimeout(run: () => void, ms: number): unknown {
    const id = this.nextId++;
    this.timers.push({ id, at: this.now + ms, run, ms });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.timers = this.timers.filter((timer) => timer.id !== handle);
  }

  /** The delays of the pending timers, soonest first. */
  pending(): number[] {
    return [...this.timers].sort((a, b) => a.at - b.at).map((timer) => timer.ms);
  }

  /** Runs the next timer (moving time to it); false when there is none. */
  fire(): boolean {
    const [next] = [...this.timers].sort((a, b) => a.at - b.at);
    if (next === undefined) return false;
    this.timers = this.timers.filter((timer) => timer !== next);
    this.now = next.at;
    next.run();
    return true;
  }
}

/** Lets the event loop run until the condition holds; fails after a bounded number of turns. */
export async function until(condition: () => boolean, what: string | (() => string) = 'condition', turns = 2_000): Promise<void> {
  for (let turn = 0; turn < turns; turn += 1) {
    if (condition()) return;
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
  throw new Error(`Timed out waiting for ${typeof what === 'string' ? what : what()}`);
}

/** Lets pending promise chains and database transactions finish. */
export async function settle(turns = 30): Promise<void> {
  for (let turn = 0; turn < turns; turn += 1) await new Promise<void>((resolve) => setImmediate(resolve));
}
