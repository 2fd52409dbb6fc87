// The account's cloud work, one operation at a time: the running operation and its abort, what the
// controller is doing, and the last notice to show. A failure of the running operation becomes the
// notice unless the operation was stopped or replaced meanwhile.
import { recordDiagnostic, recordOperationFailure } from '../cloudSync/diagnostics';
import { sourceText } from '../../base/i18n/translate';
import type { Changes, Lifetime, ViewOptions } from './life';
import { CancellationError, failureNotice } from './messages';
import type { Activity, ControllerNotice } from './types';

interface Slot {
  id: number;
  controller: AbortController;
  kind: Activity;
}

export class Operations {
  private slot: Slot | null = null;
  private counter = 0;
  private doing: Activity | null;
  private shown: ControllerNotice | null = null;

  constructor(
    /** Whether the cloud can be used here; a disabled controller runs nothing. */
    readonly enabled: boolean,
    private readonly changes: Changes,
    private readonly life: Lifetime,
    private readonly options: ViewOptions,
  ) {
    // An enabled controller is checking the session from its first render: a view must not take
    // the moments before the check starts for a finished check without a session.
    this.doing = enabled ? 'checking' : null;
  }

  get activity(): Activity | null {
    return this.doing;
  }

  get notice(): ControllerNotice | null {
    return this.shown;
  }

  /** The kind of the running operation; null when none runs. */
  get running(): Activity | null {
    return this.slot?.kind ?? null;
  }

  /** No operation runs and no check either. */
  get idle(): boolean {
    return this.slot === null && this.doing === null;
  }

  show(notice: ControllerNotice | null): void {
    this.shown = notice;
    this.changes.signal();
  }

  info(message: string): void {
    this.show({ message, error: false });
  }

  fail(message: string): void {
    this.show({ message, error: true });
  }

  /**
   * Runs `work` as the one operation, or refuses when one runs (or the cloud is unavailable):
   * silently, or with `rethrow` as a busy notice and a cancellation. `quiet`: a background run that
   * leaves the notice shown (the remote check).
   */
  async run<T>(kind: Activity, work: (abort: AbortController) => Promise<T>, rethrow = false, quiet = false): Promise<T | undefined> {
    const running = this.slot;
    if (running !== null || !this.enabled) {
      if (!rethrow) return undefined;
      // Diagnostic notes are plain words: the kind's underscore becomes a space.
      const note = running !== null ? `Busy with ${running.kind.replace('_', ' ')}` : 'Cloud unavailable';
      recordDiagnostic({ outcome: 'error', op: kind, note });
      if (running !== null) this.fail(sourceText('另一项云端操作还在进行，请稍候再试。'));
      throw new CancellationError(running !== null ? `busy with ${running.kind}` : 'cloud unavailable');
    }
    this.counter += 1;
    const id = this.counter;
    const controller = new AbortController();
    this.slot = { id, controller, kind };
    this.doing = kind;
    if (!quiet) this.shown = null;
    this.changes.signal();
    try {
      return await work(controller);
    } catch (error) {
      if (!this.life.closed && this.slot?.id === id && !controller.signal.aborted) {
        if (kind !== 'signing_in') recordOperationFailure(kind, error);
        this.show(failureNotice(error, this.options.deviceHint));
      }
      if (rethrow) throw error;
      return undefined;
    } finally {
      if (this.slot?.id === id) {
        this.slot = null;
        this.doing = null;
        this.changes.signal();
      }
      controller.abort();
    }
  }

  /** Stops the running operation without a notice (its failure is dropped); true when one ran. */
  stop(): boolean {
    const slot = this.slot;
    this.slot = null;
    this.counter += 1;
    slot?.controller.abort();
    this.doing = null;
    return slot !== null;
  }

  /** The view closed: the running operation stops and nothing shows as running. */
  end(): void {
    this.counter += 1;
    const slot = this.slot;
    this.slot = null;
    this.doing = null;
    slot?.controller.abort();
  }

  /** Shows the start-up check as running; the token tells whether it is still the latest work. */
  beginCheck(): number {
    this.doing = 'checking';
    return this.counter;
  }

  /** The check of the token is still the latest work of an open view. */
  current(token: number): boolean {
    return !this.life.closed && this.counter === token;
  }

  endCheck(): void {
    this.doing = null;
  }
}
