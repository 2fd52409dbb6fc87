import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { classifyReply } from '../cloudSync/errors';
import { setLanguage } from '../../base/i18n';
import { ACCOUNT, fixture, testCanvas, workspaceOf, World, type Fixture } from '../../testing/testWorld';

const DAY_MS = 86_400_000;
const START = Date.UTC(2026, 0, 1);

let open: Fixture | undefined;
beforeEach(() => {
  setLanguage('zh-CN');
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(START);
});
afterEach(() => {
  open?.detach();
  open = undefined;
  vi.useRealTimers();
});

/** Lets promises and due timers run without moving the clock further than asked. */
async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  for (let n = 0; n < 20; n += 1) await vi.advanceTimersByTimeAsync(0);
}

async function start(world: World): Promise<Fixture> {
  open = fixture(world);
  await settle();
  return open;
}

const statusChecks = (world: World) => world.shell.callsOf('cloud_auth_status').length;
const state = (f: Fixture) => f.controller.view().state;

describe('start-up check', () => {
  it('adopts the stored session and shows nothing', async () => {
    const f = await start(new World());
    expect(state(f)).toMatchObject({ signedIn: true, activity: null, notice: null });
  });

  it('after a network failure it waits for the browser to come online, then checks again', async () => {
    const world = new World();
    world.statusFailure = 'cloud_network_unavailable';
    const f = await start(world);
    expect(state(f)).toMatchObject({ signedIn: false, activity: null, notice: { message: '暂时无法检查登录状态。恢复联网后会自动重试。', error: true } });
    world.statusFailure = null;
    f.page.fire('online');
    await settle();
    expect(state(f)).toMatchObject({ signedIn: true, notice: null });
  });

  it('after any other failure it waits for the user', async () => {
    const world = new World();
    world.statusFailure = 'cloud_storage_failed';
    const f = await start(world);
    expect(state(f).notice?.message).toBe('暂时无法检查登录状态，你可以重新尝试登录。');
    world.statusFailure = null;
    const checks = statusChecks(world);
    f.page.fire('online');
    await settle(60_000);
    expect(statusChecks(world)).toBe(checks);
    expect(state(f).signedIn).toBe(false);
  });

  it.each([
    [null, '登录已过期。请重新登录以打开云画布。'],
    ['session_signed_out_remotely', '这台设备已被你在其他设备上退出登录，未同步的修改已保留。'],
    ['session_device_limit', '已在其他设备登录，这台已退出，未同步的修改已保留。'],
  ])('a stored session the check finds ended (%s) is reported', async (reason, message) => {
    const world = new World();
    world.endOnNextStatus = reason ?? 'unknown';
    const f = await start(world);
    expect(state(f)).toMatchObject({ signedIn: false, notice: { message, error: true } });
  });

  it('a status that fails its checks ends as a notice, never as a session', async () => {
    const world = new World();
    world.expiresAt = START / 1000 - 10;
    const f = await start(world);
    expect(state(f)).toMatchObject({ signedIn: false, notice: { message: '暂时无法检查登录状态，你可以重新尝试登录。', error: true } });
    expect(f.controller.view().session).toBeNull();
  });

  it('an unreadable stored sign-in asks to sign in again; a credential failure shows its own message', async () => {
    const world = new World();
    world.accountId = null;
    world.signInUnreadable = true;
    let f = await start(world);
    expect(state(f).notice?.message).toBe('无法读取这台电脑上保存的登录信息，请重新登录。');
    f.detach();
    const failing = new World();
    failing.statusFailure = 'cloud_credential_unavailable';
    f = await start(failing);
    expect(state(f).notice).toEqual({ message: '无法读取这台电脑上保存的登录信息，请重新登录。', error: true, detail: 'cloud_credential_unavailable' });
  });
});

describe('a start-up check the page sent before the view opened', () => {
  // Sent on the world's shell as the account gate sends it: the stored session's read, then the check.
  const sentCheck = (world: World) => ({
    metadata: world.shell.invoke('cloud_auth_metadata'),
    status: world.shell.invoke('cloud_auth_status'),
  });

  it.each<[string, string | null, object]>([
    ['that found the session', null, { signedIn: true, activity: null, notice: null }],
    ['that failed for the network', 'cloud_network_unavailable', { signedIn: false, notice: { message: '暂时无法检查登录状态。恢复联网后会自动重试。', error: true, retry: true } }],
    ['that failed otherwise', 'cloud_storage_failed', { signedIn: false, notice: { message: '暂时无法检查登录状态，你可以重新尝试登录。', error: true } }],
  ])('is the first check\'s, %s, with nothing asked again', async (_name, failure, expected) => {
    const world = new World();
    world.statusFailure = failure;
    const sent = sentCheck(world);
    let taken = 0;
    open = fixture(world, {
      takeSentCheck: () => {
        taken += 1;
        return taken === 1 ? sent : undefined;
      },
    });
    await settle();
    expect(state(open)).toMatchObject(expected);
    expect([statusChecks(world), taken]).toEqual([1, 1]);
  });

  it('is not taken again: the check after a network failure asks afresh', async () => {
    const world = new World();
    world.statusFailure = 'cloud_network_unavailable';
    const sent = sentCheck(world);
    const f = (open = fixture(world, { takeSentCheck: () => sent }));
    await settle();
    expect(state(f).signedIn).toBe(false);
    world.statusFailure = null;
    f.page.fire('online');
    await settle();
    expect(state(f)).toMatchObject({ signedIn: true, notice: null });
    expect(statusChecks(world)).toBe(2);
  });
});

describe('the account\'s first read', () => {
  const quotaReads = (world: World) => world.api.filter((call) => call.method === 'GET' && call.path === '/quota').length;

  it('while the quota is unknown, a failed read is asked again after 500 ms, 1 s, 2 s … 30 s, and once it succeeds no more', async () => {
    const world = new World();
    world.unavailable = /^GET \/quota$/;
    const f = await start(world);
    expect(state(f)).toMatchObject({ signedIn: true, quota: null });
    const reads = [quotaReads(world)];
    for (const wait of [499, 1, 999, 1, 1_999, 1, 4_000, 8_000, 16_000, 30_000, 30_000]) {
      await settle(wait);
      reads.push(quotaReads(world));
    }
    expect(reads).toEqual([1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9]);
    world.unavailable = null;
    await settle(30_000);
    expect(state(f).quota).not.toBeNull();
    const done = quotaReads(world);
    await settle(120_000);
    expect(quotaReads(world)).toBe(done);
  });

  it('the browser coming online asks again at once while the quota is unknown, and not once it is known', async () => {
    const world = new World();
    world.unavailable = /^GET \/quota$/;
    const f = await start(world);
    await settle(499);
    world.unavailable = null;
    f.page.fire('online');
    await settle();
    expect([quotaReads(world), state(f).quota !== null]).toEqual([2, true]);
    f.page.fire('online');
    await settle(60_000);
    expect(quotaReads(world)).toBe(2);
  });

  it('a read that fails once the quota is known waits for the next focus', async () => {
    const world = new World();
    const f = await start(world);
    expect(state(f).quota).not.toBeNull();
    world.unavailable = /^GET \/quota$/;
    f.page.fire('focus');
    await settle();
    const reads = quotaReads(world);
    await settle(120_000);
    expect(quotaReads(world)).toBe(reads);
  });
});

describe('session checks and expiry', () => {
  it('checks 5 s after sign-in and then every 6 hours', async () => {
    const world = new World();
    const f = await start(world);
    const first = statusChecks(world);
    await settle(4_999);
    expect(statusChecks(world)).toBe(first);
    await settle(1);
    expect(statusChecks(world)).toBe(first + 1);
    await settle(6 * 3_600_000 - 1);
    expect(statusChecks(world)).toBe(first + 1);
    await settle(1);
    expect(statusChecks(world)).toBe(first + 2);
    expect(state(f).signedIn).toBe(true);
  });

  it('two session-ended signals 10 s apart start one check; one 30 s after the first starts another', async () => {
    const world = new World();
    await start(world);
    await settle(5_000);
    const before = statusChecks(world);
    classifyReply(401, { code: 'session_expired' });
    await settle(10_000);
    classifyReply(401, { code: 'session_expired' });
    await settle();
    expect(statusChecks(world)).toBe(before + 1);
    await settle(20_000);
    classifyReply(401, { code: 'session_expired' });
    await settle();
    expect(statusChecks(world)).toBe(before + 2);
  });

  it('a session whose expiry passes is signed out without asking the service; a 30-day session is still held after 25 days', async () => {
    const world = new World();
    world.expiresAt = START / 1000 + 30 * 86_400;
    const f = await start(world);
    f.detachStore();
    await settle(25 * DAY_MS);
    expect(state(f).signedIn).toBe(true);
    world.statusFailure = 'cloud_network_unavailable';
    await settle(5 * DAY_MS);
    expect(state(f)).toMatchObject({ signedIn: false, notice: { message: '登录已过期。请重新登录以打开云画布。', error: true } });
    expect(world.shell.callsOf('cloud_auth_logout')).toEqual([]);
    expect(world.api).toEqual(expect.not.arrayContaining([expect.objectContaining({ path: '/account/logout' })]));
  });

  it('a check that learns a later expiry extends the session', async () => {
    const world = new World();
    world.expiresAt = START / 1000 + 3_600;
    const f = await start(world);
    world.expiresAt = START / 1000 + 90 * 86_400;
    await settle(5_000);
    expect(f.controller.view().session?.expiresAt).toBe(world.expiresAt);
    await settle(2 * 3_600_000);
    expect(state(f).signedIn).toBe(true);
  });

  it('a session ended from another device signs out to the local workspace and keeps the pending change', async () => {
    const world = new World();
    const canvas = testCanvas('Draft', 1);
    world.account = workspaceOf(canvas);
    const f = await start(world);
    await f.controller['selectAccount']();
    await settle();
    world.outbox.set(canvas.id, { ...world.pending(canvas, 'r1'), blocked: 'needs_login' });
    world.endOnNextStatus = 'session_signed_out_remotely';
    await settle(5_000);
    expect(state(f)).toMatchObject({ signedIn: false, notice: { message: '这台设备已被你在其他设备上退出登录，未同步的修改已保留。', error: true } });
    expect(f.store.getState().scopeKey).toBe('local');
    expect(world.outbox.get(canvas.id)?.pending).not.toBeNull();
    expect(f.controller.view().session).toBeNull();
    expect(f.bridge.guard.currentScopeKey()).toBe('local');
    expect(ACCOUNT).toBe('acct-1');
  });
});
