// The start-up session check asked again after it failed for the network. The check fails in the
// main view, which then closes for the sign-in page; the account gate keeps this retry, so it
// outlives that view. It asks again on the browser's next "online" event and on the back-off of
// the live sync (500 ms doubling to 30 s), since the service can be out of reach while the machine
// stays online and no such event comes.
import type { Clock, PageSignals } from '../services/cloudSync/clock';
import type { StartupFinding } from '../services/cloudController/startupCheck';
import { BackoffTimer } from '../services/live/backoff';

export interface CheckRetryPorts {
  page: PageSignals;
  clock: Clock;
  /** One start-up check. */
  check: () => Promise<StartupFinding>;
  /** What a check found that ends the retries (anything but another network failure). */
  settle: (finding: StartupFinding) => void;
}

const noop = () => undefined;

export class CheckRetry {
  private readonly timer: BackoffTimer;
  private stopped = true;
  private running = false;
  private onlineWhileRunning = false;
  private removeListener: () => void = noop;

  constructor(private readonly ports: CheckRetryPorts) {
    this.timer = new BackoffTimer(ports.clock, () => void this.attempt());
  }

  /** Starts waiting for the next chance to check. */
  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.removeListener = this.ports.page.on('online', this.onOnline);
    this.timer.schedule();
  }

  /** No more checks; a check still running settles nothing. */
  stop(): void {
    this.stopped = true;
    this.timer.reset();
    this.removeListener();
    this.removeListener = noop;
  }

  private readonly onOnline = (): void => {
    if (this.stopped) return;
    if (this.running) {
      this.onlineWhileRunning = true;
      return;
    }
    this.timer.cancel();
    void this.attempt();
  };

  private async attempt(): Promise<void> {
    if (this.stopped || this.running) return;
    this.running = true;
    this.onlineWhileRunning = false;
    let finding: StartupFinding;
    try {
      finding = await this.ports.check();
    } catch {
      finding = { found: false, notice: { message: '', error: true }, networkLike: true };
    }
    this.running = false;
    if (this.stopped) return;
    if (finding.found || !finding.networkLike) {
      this.stop();
      this.ports.settle(finding);
      return;
    }
    // Came online while the check was out: it may have failed just before; ask again now.
    if (this.onlineWhileRunning && this.ports.page.online()) void this.attempt();
    else this.timer.schedule();
  }
}
