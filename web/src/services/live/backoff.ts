// The retry delays of the live sync: 500 ms at first, doubling to at most 30 s. The window's other
// retries of work the cloud may refuse for a while (the start-up session check, the account's first
// read) wait the same way.

/** First retry delay and its ceiling, in milliseconds. */
export const RETRY_FIRST_MS = 500;
export const RETRY_MAX_MS = 30_000;

/** The timers a back-off needs. */
export interface BackoffClock {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/**
 * One pending retry at a time on the back-off: `schedule` waits 500 ms, then 1 s, 2 s … 30 s on the
 * calls after it; `reset` drops a pending retry and starts over at 500 ms.
 */
export class BackoffTimer {
  private delay = RETRY_FIRST_MS;
  private handle: unknown = undefined;

  constructor(
    private readonly clock: BackoffClock,
    private readonly run: () => void,
  ) {}

  get pending(): boolean {
    return this.handle !== undefined;
  }

  /** Runs the retry after the next delay, unless one is already pending. */
  schedule(): void {
    if (this.handle !== undefined) return;
    const wait = this.delay;
    this.delay = Math.min(this.delay * 2, RETRY_MAX_MS);
    this.handle = this.clock.setTimeout(() => {
      this.handle = undefined;
      this.run();
    }, wait);
  }

  /** Drops a pending retry; the delays stay where they were. */
  cancel(): void {
    if (this.handle !== undefined) this.clock.clearTimeout(this.handle);
    this.handle = undefined;
  }

  /** Drops a pending retry and starts the delays over. */
  reset(): void {
    this.cancel();
    this.delay = RETRY_FIRST_MS;
  }
}
