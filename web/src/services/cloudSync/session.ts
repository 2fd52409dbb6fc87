// The interface's own record of the signed-in account: every sign-in, sign-out and account change
// advances it and aborts what still runs under the old lease.
import { isCloudIdentifier, type OperationContext, type SessionLease } from '../live/cloudPort';
import { SessionChangedError } from './errors';

export type { OperationContext, SessionLease };

export const CLOUD_ENVIRONMENT = 'production';

export function isCloudEnvironment(value: unknown): value is 'development' | 'production' {
  return value === 'development' || value === 'production';
}

export function checkEnvironment(value: unknown): 'production' | 'development' {
  if (!isCloudEnvironment(value)) throw new Error('Invalid cloud environment');
  return value;
}

export class AccountSessionScope {
  readonly environment = CLOUD_ENVIRONMENT;
  accountId: string | null = null;
  generation = 0;
  controller = new AbortController();

  /** Changes the account (null: none); aborts everything under the old lease. */
  switchAccount(accountId: string | null): void {
    if (accountId !== null && !isCloudIdentifier(accountId)) throw new Error('Invalid cloud account');
    this.controller.abort(new SessionChangedError());
    this.controller = new AbortController();
    this.accountId = accountId;
    this.generation += 1;
  }

  capture(): SessionLease {
    if (this.accountId === null) throw new Error('A signed-in account is required.');
    return Object.freeze({
      accountId: this.accountId,
      environment: this.environment,
      generation: this.generation,
      signal: this.controller.signal,
    });
  }

  isCurrent(lease: SessionLease): boolean {
    return (
      lease.accountId === this.accountId &&
      lease.environment === this.environment &&
      lease.generation === this.generation &&
      lease.signal === this.controller.signal &&
      !lease.signal.aborted
    );
  }

  assertCurrent(lease: SessionLease): void {
    if (!this.isCurrent(lease)) throw new SessionChangedError();
  }

  /** Runs a step under a fresh lease and asserts it afterwards, whether the step succeeded or failed. */
  async run<T>(step: (lease: SessionLease) => Promise<T>): Promise<T> {
    const lease = this.capture();
    try {
      const result = await step(lease);
      this.assertCurrent(lease);
      return result;
    } catch (error) {
      this.assertCurrent(lease);
      throw error;
    }
  }

  /** A context for one operation under the current account (aborts with the account or the given signal). */
  context(signal?: AbortSignal): OperationContext {
    const session = this.capture();
    const own = signal ?? session.signal;
    return {
      session,
      signal: own,
      assertCurrent: () => {
        this.assertCurrent(session);
        if (own.aborted) throw new DOMException('Cancelled', 'AbortError');
      },
    };
  }
}
