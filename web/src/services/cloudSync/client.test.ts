import { describe, expect, it } from 'vitest';
import { SessionChangedError, SyncTransportError } from './errors';
import { AccountSessionScope } from './session';
import { ACCOUNT, harness } from '../../testing/cloudTestSupport';

const SIGN_IN_ID = '0a1b2c3d-0000-4000-8000-00000000abcd';

describe('sending', () => {
  it('sends one gateway command with the expected generation and gives the reply as data', async () => {
    const h = harness();
    h.routes.push(() => ({ status: 409, body: { code: 'x' }, etag: '"r1"' }));
    expect(await h.client.raw('POST', '/canvases/c1/commits', { a: 1 }, h.context, undefined, 'r1')).toEqual({ status: 409, body: { code: 'x' }, etag: '"r1"' });
    expect(h.shell.callsOf('cloud_api_request')[0].args).toEqual({ method: 'POST', path: '/canvases/c1/commits', body: { a: 1 }, revision: 'r1', expectedGeneration: 1 });
  });

  it('throws the classified error for a status outside 2xx', async () => {
    const h = harness();
    h.routes.push(() => ({ status: 503, body: { code: 'part_busy' } }));
    await expect(h.client.request('GET', '/quota', undefined, { context: h.context })).rejects.toMatchObject({ reason: 'retryable', status: 503 });
  });

  it.each([
    ['a reply', async () => ({ status: 200, body: {} })],
    ['a native failure', async () => Promise.reject('cloud_network_unavailable')],
  ])('discards %s that arrives after the account changed', async (_name, answer) => {
    const h = harness();
    h.shell.handlers.cloud_api_request = async () => {
      h.scope.switchAccount('account_2');
      return answer();
    };
    const error = await h.client.raw('GET', '/quota', undefined, h.context).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(SessionChangedError);
  });

  it('ends a cancelled call with AbortError "Cancelled" and sends nothing when cancelled before', async () => {
    const h = harness();
    const controller = new AbortController();
    controller.abort();
    const error = (await h.client.raw('GET', '/quota', undefined, h.context, controller.signal).catch((e: unknown) => e)) as DOMException;
    expect([error.name, error.message]).toEqual(['AbortError', 'Cancelled']);
    expect(h.shell.callsOf('cloud_api_request')).toEqual([]);
  });

  it('maps native transport failures and passes others on', async () => {
    const h = harness();
    h.shell.handlers.cloud_api_request = () => {
      throw 'cloud_http_503:part_busy:';
    };
    await expect(h.client.raw('GET', '/quota', undefined, h.context)).rejects.toMatchObject({ reason: 'retryable', status: 503, code: 'part_busy' });
    h.shell.handlers.cloud_api_request = () => {
      throw 'cloud_invalid_path';
    };
    const error = await h.client.raw('GET', '/quota', undefined, h.context).catch((e: unknown) => e);
    expect(error).not.toBeInstanceOf(SyncTransportError);
    expect((error as Error).message).toBe('cloud_invalid_path');
  });

  it('refuses while the selected account workspace is out of step', async () => {
    const h = harness();
    h.bridge.guard.acceptGeneration(2);
    await expect(h.client.raw('GET', '/quota', undefined, h.context)).rejects.toThrow('Workspace changed');
    expect(h.shell.callsOf('cloud_api_request')).toEqual([]);
  });
});

describe('the account workspace assertion', () => {
  it.each<[string, (h: ReturnType<typeof harness>) => void, string]>([
    ['the local workspace selected', (h) => h.bridge.guard.applyWorkspaceSwitch({ generation: 1, mode: 'local', accountId: null, assetsDir: '' }), 'Select this account workspace first'],
    ['another account workspace', (h) => h.bridge.guard.applyWorkspaceSwitch({ generation: 1, mode: 'cloud', accountId: 'account_2', assetsDir: '' }), 'Select this account workspace first'],
    ['a newer session generation', (h) => h.bridge.guard.acceptGeneration(3), 'Workspace changed'],
    ['a stale context', (h) => h.scope.switchAccount(ACCOUNT), 'The account session changed before this operation completed.'],
  ])('fails with %s', async (_name, change, message) => {
    const h = harness();
    change(h);
    expect(() => h.client.outbox(h.context)).toThrow(message);
    await expect(h.client.getCanvasState('c1', h.context)).rejects.toThrow(message);
    await expect(h.client.transfer('k', h.context)).rejects.toThrow(message);
  });

  it('reads and writes transfer metadata', async () => {
    const h = harness();
    expect(await h.client.transfer('k', h.context)).toBeUndefined();
    expect(await h.client.transfer('k', h.context, { a: 1 })).toEqual({ a: 1 });
    expect(await h.client.transfer('k', h.context)).toEqual({ a: 1 });
  });
});

describe('listing canvases', () => {
  const ids = (page: number, count = 100) => Array.from({ length: count }, (_, i) => ({ canvasId: `c${page}-${i}`, revision: 'r1' }));

  function serve(h: ReturnType<typeof harness>, pages: number, repeatLast = false) {
    h.routes.push((call) => {
      const cursor = /cursor=([^&]+)/.exec(call.path)?.[1];
      const page = cursor === undefined ? 0 : Number(decodeURIComponent(cursor).slice(1)) + 1;
      const last = page === pages - 1;
      const nextCursor = last ? null : repeatLast && page > 0 ? cursor && decodeURIComponent(cursor) : `p${page}`;
      return { status: 200, body: { canvases: ids(page), nextCursor } };
    });
  }

  it('accepts 101 full pages', async () => {
    const h = harness();
    serve(h, 101);
    expect(await h.client.listCanvases(h.context)).toHaveLength(10_100);
    expect(h.api[1].path).toBe('/canvases?limit=100&cursor=p0');
  });

  it('refuses a 102nd page', async () => {
    const h = harness();
    serve(h, 102);
    await expect(h.client.listCanvases(h.context)).rejects.toThrow('Invalid canvas list');
  });

  it('refuses a cursor that does not advance', async () => {
    const h = harness();
    serve(h, 5, true);
    await expect(h.client.listCanvases(h.context)).rejects.toThrow('Pagination did not advance');
  });

  it('stops at a cursor handed back after others, on empty pages', async () => {
    const h = harness();
    const next: Record<string, string> = { '': 'x', x: 'y', y: 'x' };
    h.routes.push((call) => {
      const cursor = /cursor=([^&]+)/.exec(call.path)?.[1] ?? '';
      return { status: 200, body: { canvases: [], nextCursor: next[cursor] } };
    });
    await expect(h.client.listCanvases(h.context)).rejects.toThrow('Pagination did not advance');
    expect(h.api.map((call) => call.path)).toEqual(['/canvases?limit=100', '/canvases?limit=100&cursor=x', '/canvases?limit=100&cursor=y']);
  });

  it.each<[string, unknown, string]>([
    ['a bad canvas id', { canvases: [{ canvasId: '-c', revision: 'r' }], nextCursor: null }, 'Invalid cloud identifier'],
    ['a bad revision', { canvases: [{ canvasId: 'c', revision: '' }], nextCursor: null }, 'Invalid cloud revision'],
    ['a bad cursor', { canvases: [], nextCursor: 'a/b' }, 'Invalid cloud identifier'],
    ['no list', { nextCursor: null }, 'Invalid canvas list'],
  ])('refuses %s', async (_name, body, message) => {
    const h = harness();
    h.routes.push(() => ({ status: 200, body }));
    await expect(h.client.listCanvases(h.context)).rejects.toThrow(message);
  });
});

describe('account data', () => {
  it('reads the profile with the welcome canvas at the top level', async () => {
    const h = harness();
    h.routes.push((c) => (c.path === '/account/profile' ? { status: 200, body: { profile: { name: 'Ann', jobTitle: 'Designer' }, welcomeCanvasId: 'c-welcome' } } : undefined));
    expect(await h.client.profile(h.context)).toEqual({ profile: { name: 'Ann', jobTitle: 'Designer' }, welcomeCanvasId: 'c-welcome' });
  });

  it.each<[string, unknown, string]>([
    ['a long name', { profile: { name: 'x'.repeat(81) } }, 'Invalid profile'],
    ['a bad welcome canvas', { profile: null, welcomeCanvasId: '../x' }, 'Invalid cloud identifier'],
  ])('refuses a profile with %s', async (_name, body, message) => {
    const h = harness();
    h.routes.push(() => ({ status: 200, body }));
    await expect(h.client.profile(h.context)).rejects.toThrow(message);
  });

  it.each<[string, Record<string, unknown>, string | undefined]>([
    ['a full quota', {}, undefined],
    ['a negative used size', { usedBytes: -1 }, 'Invalid quota'],
    ['a fractional limit', { liveCanvasLimit: 1.5 }, 'Invalid live quota'],
    ['an address without an at sign', { accountEmail: 'nobody' }, 'Invalid account email'],
  ])('checks %s', async (_name, extra, message) => {
    const h = harness();
    const body = { usedBytes: 1, reservedBytes: 0, quotaBytes: 10, historyDays: 30, liveCanvasLimit: null, liveCanvasCount: 0, accountEmail: 'a@b.example', ...extra };
    h.routes.push(() => ({ status: 200, body }));
    const result = h.client.quota(h.context);
    if (message) await expect(result).rejects.toThrow(message);
    else await expect(result).resolves.toEqual(body);
  });

  it('refuses a malformed share token before sending', async () => {
    const h = harness();
    await expect(h.client.leaveCollaboration('short', h.context)).rejects.toThrow('Invalid share');
    expect(h.api).toEqual([]);
  });
});

describe('account session', () => {
  const status = (extra: Record<string, unknown> = {}) => ({ accountId: ACCOUNT, expiresAt: 4_000_000_000, generation: 2, mode: 'cloud', offline: false, signInUnreadable: false, signedOutReason: null, ...extra });

  it.each<[string, Record<string, unknown>, unknown]>([
    ['no account', { accountId: null, expiresAt: null }, { state: 'none' }],
    ['an expired session', { expiresAt: 1 }, { state: 'expired' }],
    ['a stored session', {}, { state: 'stored', session: { accountId: ACCOUNT, expiresAt: 4_000_000_000, nativeGeneration: 2 } }],
  ])('reads the local session with %s', async (_name, extra, expected) => {
    const h = harness();
    h.shell.handlers.cloud_auth_metadata = () => status(extra);
    expect(await h.client.localSession()).toEqual(expected);
    expect(h.bridge.guard.knownGeneration).toBe(2);
  });

  it('keeps the signed-out reason and the unreadable flag of a tracked status', async () => {
    const h = harness();
    h.shell.handlers.cloud_auth_status = () => status({ accountId: null, expiresAt: null, signedOutReason: 'session_device_limit', signInUnreadable: true });
    expect(await h.client.me()).toBeNull();
    expect([h.client.signedOutReason(), h.client.signInUnreadable()]).toEqual(['device_limit', true]);
  });

  it('refuses a stale status', async () => {
    const h = harness();
    h.shell.handlers.cloud_auth_status = () => status({ generation: 0 });
    await expect(h.client.me()).rejects.toThrow('Stale native session');
  });

  describe('the start-up read', () => {
    const ended = status({ accountId: null, expiresAt: null, generation: 3, signedOutReason: 'session_signed_out_remotely' });

    it('asks the check without waiting for the stored session, and takes the answers in the order asked', async () => {
      const h = harness();
      let answerStored!: (value: unknown) => void;
      h.shell.handlers.cloud_auth_metadata = () => new Promise((resolve) => (answerStored = resolve));
      h.shell.handlers.cloud_auth_status = () => ended;
      const read = h.client.startupSession();
      await new Promise((resolve) => setTimeout(resolve, 0));
      // The check has answered (a sign-out: generation 3) before the stored session (generation 2).
      expect(h.shell.callsOf('cloud_auth_status')).toHaveLength(1);
      answerStored(status());
      await expect(read).resolves.toEqual({ local: { state: 'stored', session: { accountId: ACCOUNT, expiresAt: 4_000_000_000, nativeGeneration: 2 } }, session: null });
      expect([h.bridge.guard.knownGeneration, h.client.signedOutReason()]).toEqual([3, 'remote']);
    });

    it.each<[string, () => unknown, () => unknown, string, number]>([
      ['the stored session fails', () => Promise.reject('cloud_state_failed'), () => ended, 'cloud_state_failed', 1],
      ['the stored session is refused', () => status({ accountId: 'not an account' }), () => ended, 'Invalid', 1],
      ['the check fails', () => status(), () => Promise.reject('cloud_task_failed'), 'cloud_task_failed', 2],
    ])('when %s, that failure is the result and a later answer is not taken', async (_name, stored, checked, failure, generation) => {
      const h = harness();
      h.shell.handlers.cloud_auth_metadata = stored;
      h.shell.handlers.cloud_auth_status = checked;
      await expect(h.client.startupSession()).rejects.toThrow(failure);
      expect([h.bridge.guard.knownGeneration, h.client.signedOutReason()]).toEqual([generation, null]);
    });
  });

  it('signs out with the current generation', async () => {
    const h = harness();
    h.shell.handlers.cloud_auth_logout = () => status({ accountId: null, expiresAt: null, generation: 2 });
    await h.client.logout();
    expect(h.shell.callsOf('cloud_auth_logout')[0].args).toEqual({ expectedGeneration: 1 });
  });

  describe('browser sign-in', () => {
    const noAddress = (url: string) => {
      throw new Error(`the address ${url} was shown although the browser opened`);
    };

    function signIn(url = `https://cloud.example/auth?desktop=${SIGN_IN_ID}`, openUrl?: (url: string) => Promise<void>) {
      const h = harness({ openUrl });
      let finish!: (value: unknown) => void;
      let fail: ((text: string) => void) | undefined;
      h.shell.handlers.cloud_auth_browser_start = () => ({ url, expiresAt: 4_000_000_000 });
      h.shell.handlers.cloud_auth_browser_finish = () =>
        new Promise((resolve, reject) => {
          finish = resolve;
          fail = reject;
        });
      // A waiting finish fails once the attempt is cancelled.
      h.shell.handlers.cloud_auth_browser_cancel = () => {
        fail?.('cloud_browser_login_cancelled');
        return null;
      };
      return { h, finish: () => finish(status({ generation: 3 })) };
    }

    it('opens the service address and signs in', async () => {
      const { h, finish } = signIn();
      const result = h.client.signInBrowser(noAddress);
      await new Promise((resolve) => setTimeout(resolve, 0));
      finish();
      expect(await result).toEqual({ accountId: ACCOUNT, expiresAt: 4_000_000_000, nativeGeneration: 3 });
      expect(h.shell.callsOf('cloud_auth_browser_start')[0].args).toEqual({ language: 'en' });
      expect(h.shell.callsOf('cloud_auth_browser_cancel')).toEqual([]);
    });

    it('shows the address when no browser opens, and goes on waiting for the callback', async () => {
      const url = `https://cloud.example/auth?desktop=${SIGN_IN_ID}`;
      const { h, finish } = signIn(url, () => Promise.reject(new Error('No application is registered as handling this file')));
      const shown: string[] = [];
      const result = h.client.signInBrowser((address) => shown.push(address));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(shown).toEqual([url]);
      expect(h.shell.callsOf('cloud_auth_browser_finish')).toHaveLength(1);
      expect(h.shell.callsOf('cloud_auth_browser_cancel')).toEqual([]);
      finish();
      expect(await result).toEqual({ accountId: ACCOUNT, expiresAt: 4_000_000_000, nativeGeneration: 3 });
    });

    it('refuses a second sign-in while one waits, and cancels exactly once on abort', async () => {
      const { h } = signIn();
      const controller = new AbortController();
      const first = h.client.signInBrowser(noAddress, controller.signal).catch((e: unknown) => e);
      await new Promise((resolve) => setTimeout(resolve, 0));
      await expect(h.client.signInBrowser(noAddress)).rejects.toThrow('Browser login already in progress');
      controller.abort();
      const error = (await first) as DOMException;
      expect([error.name, error.message]).toEqual(['AbortError', 'Cancelled']);
      expect(h.shell.callsOf('cloud_auth_browser_cancel')).toHaveLength(1);
    });

    it.each([
      `https://elsewhere.example/auth?desktop=${SIGN_IN_ID}`,
      `https://cloud.example/auth?desktop=${SIGN_IN_ID.toUpperCase()}`,
      `https://cloud.example/auth?desktop=${SIGN_IN_ID}&next=x`,
      'javascript:alert(1)',
    ])('refuses the sign-in address %s and cancels', async (url) => {
      const { h } = signIn(url);
      await expect(h.client.signInBrowser(noAddress)).rejects.toThrow('Invalid login URL');
      expect(h.shell.callsOf('cloud_auth_browser_cancel')).toHaveLength(1);
      expect(h.shell.callsOf('cloud_auth_browser_finish')).toHaveLength(0);
    });
  });
});

describe('the session scope', () => {
  it('captures, checks and aborts leases', () => {
    const scope = new AccountSessionScope();
    expect(() => scope.capture()).toThrow('A signed-in account is required.');
    expect(() => scope.switchAccount('bad id')).toThrow('Invalid cloud account');
    scope.switchAccount(ACCOUNT);
    const lease = scope.capture();
    expect(Object.isFrozen(lease)).toBe(true);
    expect(scope.isCurrent(lease)).toBe(true);
    scope.switchAccount(ACCOUNT);
    expect(lease.signal.aborted).toBe(true);
    expect(scope.isCurrent(lease)).toBe(false);
    expect(() => scope.assertCurrent(lease)).toThrow(SessionChangedError);
  });

  it('asserts the lease after a step that failed', async () => {
    const scope = new AccountSessionScope();
    scope.switchAccount(ACCOUNT);
    await expect(
      scope.run(async () => {
        scope.switchAccount(null);
        throw new Error('step failed');
      }),
    ).rejects.toBeInstanceOf(SessionChangedError);
  });
});
