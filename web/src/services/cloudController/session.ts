// The signed-in session the window holds and its checks: the start-up check, a check 5 s after a
// session is adopted and then every 6 hours, a check when a request finds the session ended (at
// most one per 30 s), and the expiry, moved later when a check learns a later one. The contexts of
// account calls are tied to this session. A session that ends is reported through `ended`; ending
// it (back to the local workspace) is the controller's.
import type { CloudClient, ClientSession, SentSessionCheck } from '../cloudSync/client';
import type { Clock, PageSignals } from '../cloudSync/clock';
import { AccountSessionScope } from '../cloudSync/session';
import { translate } from '../../base/i18n/translate';
import { combinedSignal, type OperationContext } from '../live/cloudPort';
import type { Changes, Lifetime, ViewOptions } from './life';
import { CancellationError, codedFailure } from './messages';
import type { Operations } from './operations';
import { checkAtStartup, endedMessage } from './startupCheck';
import type { ControllerNotice } from './types';

export const FIRST_CHECK_MS = 5_000;
export const CHECK_INTERVAL_MS = 21_600_000;
export const SIGNAL_CHECK_GAP_MS = 30_000;
/** The longest delay one platform timer takes. */
export const LONGEST_TIMER_MS = 2 ** 31 - 1;

/** What the start-up check found: the session to adopt, or the notice of a check that failed. */
export type StartupOutcome =
  | { found: true; session: ClientSession | null; notice: ControllerNotice | null }
  | { found: false; notice: ControllerNotice; again: boolean };

export interface HeldSessionPorts {
  client: CloudClient;
  clock: Clock;
  page: PageSignals;
  options: ViewOptions;
  operations: Operations;
  changes: Changes;
  life: Lifetime;
  /** Ends a session the native side has already ended, showing the message; resolves when done. */
  ended: (session: ClientSession, message: string) => Promise<void>;
}

export class HeldSession {
  readonly scope = new AccountSessionScope();
  private held: ClientSession | null = null;
  private extended: { accountId: string; expiresAt: number } | null = null;
  private isOnline: boolean;
  private checkTimers: unknown[] = [];
  private expiryTimer: unknown = undefined;
  private lastSignalCheck = -Infinity;
  private checking = false;
  private retryWhenOnline = false;
  private onlineDuringCheck = false;
  private startupRunning = false;
  private waitingAddress: string | null = null;

  constructor(private readonly ports: HeldSessionPorts) {
    this.isOnline = ports.page.online();
  }

  get current(): ClientSession | null {
    return this.held;
  }

  /** The browser's online flag as the page's events left it. */
  get online(): boolean {
    return this.isOnline;
  }

  /** The sign-in address shown while the browser sign-in waits without a browser. */
  get signInAddress(): string | null {
    return this.waitingAddress;
  }

  showSignInAddress(url: string | null): void {
    this.waitingAddress = url;
    this.ports.changes.signal();
  }

  /** The session's expiry in Unix seconds, a later one learnt by a check applied. */
  expiryOf(session: ClientSession): number {
    const extended = this.extended;
    return extended !== null && extended.accountId === session.accountId && extended.expiresAt > session.expiresAt ? extended.expiresAt : session.expiresAt;
  }

  /** The held session while it has not expired; else a "needs_login" failure. */
  signedIn(): ClientSession {
    const session = this.held;
    if (session === null || this.expiryOf(session) * 1000 <= this.ports.clock.now()) {
      throw codedFailure('Sign in again', 'needs_login');
    }
    return session;
  }

  /** The context of one account call, tied to the abort controller, the scope's lease and the session. */
  context(abort: AbortController): OperationContext {
    const session = this.signedIn();
    const lease = this.scope.capture();
    if (lease.signal.aborted) abort.abort();
    else {
      const onAbort = () => abort.abort();
      lease.signal.addEventListener('abort', onAbort, { once: true });
      abort.signal.addEventListener('abort', () => lease.signal.removeEventListener('abort', onAbort), { once: true });
    }
    return {
      session: lease,
      signal: abort.signal,
      assertCurrent: () => {
        if (this.ports.life.closed) throw new CancellationError('view closed');
        if (abort.signal.aborted) throw new CancellationError('operation stopped');
        if (this.held !== session) throw new CancellationError('account session changed');
        this.scope.assertCurrent(lease);
      },
    };
  }

  /** A lease for a session's lifetime (the live registry's); null when nobody is signed in. */
  lease(lifetime: AbortSignal): OperationContext | null {
    if (this.held === null || this.ports.life.closed) return null;
    try {
      const lease = this.scope.capture();
      const { signal } = combinedSignal([lifetime, lease.signal]);
      return this.scope.context(signal);
    } catch {
      return null;
    }
  }

  /** Holds another session (or none); its checks start with `arm`. */
  adopt(session: ClientSession | null): void {
    this.scope.switchAccount(session?.accountId ?? null);
    this.held = session;
    this.extended = null;
  }

  /** Starts the checks and the expiry timer of the held session. */
  arm(): void {
    this.clearTimers();
    const session = this.held;
    if (session === null || this.ports.life.closed) return;
    const { clock } = this.ports;
    this.checkTimers.push(
      clock.setTimeout(() => {
        void this.check(session);
        this.checkTimers.push(clock.setInterval(() => void this.check(session), CHECK_INTERVAL_MS));
      }, FIRST_CHECK_MS),
    );
    this.armExpiry();
  }

  /** The view closed: no check runs any more. */
  detach(): void {
    this.startupRunning = false;
    this.clearTimers();
  }

  /**
   * Asks the native side for the session at start-up and hands what it found to `settle` in the
   * same step that ends the check: a view drawn in between would show a finished check without the
   * session it found. Nothing is settled when other work replaced the check meanwhile; a failure
   * caused by the network is checked again once the browser is online. `sent` is a check the page
   * sent already, taken instead of asking.
   */
  async startupCheck(settle: (outcome: StartupOutcome) => void, sent?: SentSessionCheck): Promise<void> {
    const { client, operations, changes } = this.ports;
    const token = operations.beginCheck();
    this.startupRunning = true;
    this.onlineDuringCheck = false;
    changes.signal();
    const finding = await checkAtStartup(client, () => this.ports.options.deviceHint, sent);
    if (!operations.current(token)) return;
    let outcome: StartupOutcome;
    if (finding.found) {
      outcome = finding;
    } else {
      let again = false;
      if (finding.networkLike) {
        if (this.onlineDuringCheck && this.ports.page.online()) again = true;
        else this.retryWhenOnline = true;
      }
      outcome = { found: false, notice: finding.notice, again };
    }
    this.startupRunning = false;
    operations.endCheck();
    settle(outcome);
  }

  /** The browser came online; true when a start-up check waits for that to run again. */
  wentOnline(): boolean {
    this.isOnline = true;
    if (this.startupRunning) this.onlineDuringCheck = true;
    if (!this.retryWhenOnline) return false;
    this.retryWhenOnline = false;
    return true;
  }

  wentOffline(): void {
    this.isOnline = false;
  }

  /** A request found the session ended: check it, at most once per 30 s. */
  readonly sessionEndedSignal = (): void => {
    const session = this.held;
    if (session === null) return;
    const now = this.ports.clock.now();
    if (now - this.lastSignalCheck < SIGNAL_CHECK_GAP_MS) return;
    this.lastSignalCheck = now;
    void this.check(session);
  };

  private clearTimers(): void {
    const { clock } = this.ports;
    for (const timer of this.checkTimers.splice(0)) {
      clock.clearTimeout(timer);
      clock.clearInterval(timer);
    }
    if (this.expiryTimer !== undefined) clock.clearTimeout(this.expiryTimer);
    this.expiryTimer = undefined;
  }

  private armExpiry(): void {
    const { clock } = this.ports;
    if (this.expiryTimer !== undefined) clock.clearTimeout(this.expiryTimer);
    this.expiryTimer = undefined;
    const session = this.held;
    if (session === null || this.ports.life.closed) return;
    const wait = this.expiryOf(session) * 1000 - clock.now();
    if (wait <= 0) {
      void this.ports.ended(session, translate('登录已过期。请重新登录以打开云画布。'));
      return;
    }
    this.expiryTimer = clock.setTimeout(() => {
      this.expiryTimer = undefined;
      this.armExpiry();
    }, Math.min(wait, LONGEST_TIMER_MS));
  }

  private async check(session: ClientSession): Promise<void> {
    if (this.checking || !this.isOnline || this.held !== session || this.ports.life.closed) return;
    this.checking = true;
    try {
      const found = await this.ports.client.me();
      if (this.held !== session || this.ports.life.closed) return;
      if (found === null) {
        await this.ports.ended(session, endedMessage(this.ports.client) ?? translate('登录已过期。请重新登录以打开云画布。'));
      } else if (found.accountId === session.accountId && found.expiresAt > this.expiryOf(session)) {
        this.extended = { accountId: session.accountId, expiresAt: found.expiresAt };
        this.armExpiry();
        this.ports.changes.signal();
      }
    } catch {
      // the next check asks again
    } finally {
      this.checking = false;
    }
  }
}
