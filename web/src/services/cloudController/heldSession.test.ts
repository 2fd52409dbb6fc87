// The held session on its own: what the start-up check finds, and the expiry and checks of a held
// session, on a clock the test moves by hand.
import { beforeEach, describe, expect, it } from 'vitest';
import type { ClientSession, CloudClient } from '../cloudSync/client';
import type { Clock } from '../cloudSync/clock';
import { setLanguage } from '../../base/i18n';
import { Changes, Lifetime, ViewOptions } from './life';
import { Operations } from './operations';
import { CHECK_INTERVAL_MS, FIRST_CHECK_MS, HeldSession, type StartupOutcome } from './session';

const SESSION: ClientSession = { accountId: 'acct-1', expiresAt: 1_000 } as ClientSession;

/** A clock whose timers run only when the test moves it. */
class HandClock implements Clock {
  time = 0;
  private timers = new Map<number, { at: number; run: () => void; every?: number }>();
  private next = 1;
  now = () => this.time;
  setTimeout = (run: () => void, ms: number) => this.add(run, ms);
  setInterval = (run: () => void, ms: number) => this.add(run, ms, ms);
  clearTimeout = (handle: unknown) => void this.timers.delete(handle as number);
  clearInterval = (handle: unknown) => void this.timers.delete(handle as number);
  private add(run: () => void, ms: number, every?: number): number {
    const id = this.next++;
    this.timers.set(id, { at: this.time + ms, run, every });
    return id;
  }
  async advance(ms: number): Promise<void> {
    const end = this.time + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (due === undefined) break;
      const [id, timer] = due;
      this.time = timer.at;
      if (timer.every === undefined) this.timers.delete(id);
      else timer.at += timer.every;
      timer.run();
      for (let turn = 0; turn < 10; turn += 1) await Promise.resolve();
    }
    this.time = end;
  }
}

interface Answers {
  stored?: boolean;
  me?: ClientSession | null | Error;
  unreadable?: boolean;
  reason?: 'device_limit' | 'remote' | null;
}

function owner(answers: Answers, online = true) {
  const clock = new HandClock();
  const client = {
    startupSession: async () => {
      const found = answers.me ?? null;
      if (found instanceof Error) throw found;
      return { local: { state: answers.stored === true ? 'stored' : 'none' }, session: found };
    },
    me: async () => {
      const found = answers.me ?? null;
      if (found instanceof Error) throw found;
      return found;
    },
    signInUnreadable: () => answers.unreadable === true,
    signedOutReason: () => answers.reason ?? null,
  } as unknown as CloudClient;
  const changes = new Changes();
  const life = new Lifetime();
  life.open();
  const options = new ViewOptions({});
  const operations = new Operations(true, changes, life, options);
  const ended: [ClientSession, string][] = [];
  const session = new HeldSession({
    client,
    clock,
    page: { online: () => online, hidden: () => false, on: () => () => undefined },
    options,
    operations,
    changes,
    life,
    ended: async (held, message) => {
      ended.push([held, message]);
    },
  });
  return { session, clock, ended, answers, operations };
}

beforeEach(() => setLanguage('zh-CN'));

describe('HeldSession start-up check', () => {
  const error = (message: string, retry?: true): StartupOutcome => ({ found: false, notice: { message, error: true, ...(retry ? { retry } : {}) }, again: false });
  it.each<[string, Answers, StartupOutcome]>([
    ['a session', { me: SESSION }, { found: true, session: SESSION, notice: null }],
    ['no session, none stored', {}, { found: true, session: null, notice: null }],
    ['no session, a stored one expired', { stored: true }, { found: true, session: null, notice: { message: '登录已过期。请重新登录以打开云画布。', error: true } }],
    [
      'no session, the stored one unreadable',
      { stored: true, unreadable: true },
      { found: true, session: null, notice: { message: '无法读取这台电脑上保存的登录信息，请重新登录。', error: true } },
    ],
    [
      'no session, signed in elsewhere',
      { reason: 'device_limit' },
      { found: true, session: null, notice: { message: '已在其他设备登录，这台已退出，未同步的修改已保留。', error: true } },
    ],
    ['the network unavailable', { me: new Error('cloud_network_unavailable') }, error('暂时无法检查登录状态。恢复联网后会自动重试。', true)],
    ['another failure', { me: new Error('cloud_server_error') }, error('暂时无法检查登录状态，你可以重新尝试登录。')],
  ])('finds %s', async (_name, answers, outcome) => {
    const { session, operations } = owner(answers);
    const settled: [StartupOutcome, string | null][] = [];
    await session.startupCheck((found) => settled.push([found, operations.activity]));
    // The check has ended when its outcome is settled.
    expect(settled).toEqual([[outcome, null]]);
  });

  it('a check cut short by a network failure runs again once the browser comes online', async () => {
    const { session } = owner({ me: new Error('cloud_network_unavailable') });
    await session.startupCheck(() => undefined);
    expect([session.wentOnline(), session.wentOnline()]).toEqual([true, false]);
  });

  it('a check replaced by other work meanwhile finds nothing', async () => {
    const { session, operations } = owner({ me: SESSION });
    const settled: StartupOutcome[] = [];
    const checking = session.startupCheck((found) => settled.push(found));
    operations.stop();
    await checking;
    expect(settled).toEqual([]);
  });
});

describe('HeldSession checks and expiry', () => {
  it.each<[string, ClientSession | null, number, string | null]>([
    ['the server extends the session', { ...SESSION, expiresAt: 2_000 }, 2_000, null],
    ['the server keeps the same expiry', SESSION, 1_000, null],
    ['the server no longer knows the session', null, 1_000, '登录已过期。请重新登录以打开云画布。'],
  ])('the first check after adoption: %s', async (_name, found, expiry, endedWith) => {
    const { session, clock, ended, answers } = owner({});
    session.adopt(SESSION);
    session.arm();
    answers.me = found;
    await clock.advance(FIRST_CHECK_MS);
    expect(session.expiryOf(SESSION)).toBe(expiry);
    expect(ended.map(([, message]) => message)).toEqual(endedWith === null ? [] : [endedWith]);
  });

  it('checks every interval after the first, and ends the session at its expiry', async () => {
    const { session, clock, ended, answers } = owner({});
    let asked = 0;
    const expiring = { ...SESSION, expiresAt: (FIRST_CHECK_MS + 2 * CHECK_INTERVAL_MS + 1_000) / 1000 };
    answers.me = expiring;
    session.adopt(expiring);
    session.arm();
    const me = (session as unknown as { ports: { client: { me: () => Promise<unknown> } } }).ports.client;
    const original = me.me;
    me.me = () => {
      asked += 1;
      return original();
    };
    await clock.advance(FIRST_CHECK_MS + 2 * CHECK_INTERVAL_MS);
    expect([asked, ended.length]).toEqual([3, 0]);
    await clock.advance(1_000);
    expect(ended.map(([held]) => held)).toEqual([expiring]);
    expect(() => session.signedIn()).toThrow('Sign in again');
  });

  it('adopting another session stops the calls made for the last one', () => {
    const { session } = owner({});
    session.adopt(SESSION);
    const abort = new AbortController();
    const context = session.context(abort);
    expect(() => context.assertCurrent()).not.toThrow();
    session.adopt({ ...SESSION, accountId: 'acct-2' });
    expect(abort.signal.aborted).toBe(true);
    expect(() => context.assertCurrent()).toThrow('Cancelled: operation stopped');
  });
});
