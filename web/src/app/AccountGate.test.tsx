import { act, cleanup, configure, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShell } from '../base/bridge/flag';
import { setLanguage } from '../base/i18n/current';
import type { PreferencesView } from '../base/preferences/usePreferences';
import type { CloudClient } from '../services/cloudSync/client';
import { fakeShell } from '../testing/fakeShell';
import { AccountGate } from './AccountGate';

// A file's first render loads the page's modules: slow on a busy machine.
configure({ asyncUtilTimeout: 25_000 });

// The main view's code arrives when the test lets it. A main view shown while `signOuts` holds a
// notice hands it back to the gate as its start-up check would.
const code = vi.hoisted(() => {
  let release!: () => void;
  const loaded = new Promise<void>((resolve) => (release = resolve));
  return { loaded, release, signOuts: [] as { message: string; error: boolean; retry?: true }[], views: 0 };
});
vi.mock('./MainView', async () => {
  await code.loaded;
  const { useEffect } = await import('react');
  function MainView({ onSignedOut }: { onSignedOut: (notice: unknown) => void }) {
    useEffect(() => {
      code.views += 1;
      const notice = code.signOuts.shift();
      if (notice !== undefined) onSignedOut(notice);
    }, [onSignedOut]);
    return <p>the main view</p>;
  }
  return { MainView };
});

beforeEach(() => setLanguage('zh-CN'));

afterEach(() => {
  cleanup();
  installShell(undefined);
});

it('a stored session keeps the check\'s status until the main view\'s code is in, then shows the main view with no other placeholder between', async () => {
  installShell(fakeShell({ cloud_device_hint: () => 'ab12cd34' }));
  let checked = false;
  const client = {
    localSession: async () => {
      checked = true;
      return { state: 'stored', session: { accountId: '3f2a9c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b', expiresAt: 4_000_000_000, nativeGeneration: 1 } };
    },
    me: async () => null,
    signInUnreadable: () => false,
  } as unknown as CloudClient;
  // Every status the page shows on the way, by its text.
  const shown: string[] = [];
  const watch = new MutationObserver(() => {
    const status = document.querySelector('[role="status"]');
    if (status) shown.push(status.textContent ?? '');
  });
  watch.observe(document.body, { childList: true, subtree: true, characterData: true });
  try {
    render(<AccountGate preferences={{} as PreferencesView} client={client} />);
    await waitFor(() => expect(checked).toBe(true));
    // The check has ended; what follows from it is applied (the task the answer came in has
    // run out) while the code is still on its way.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(screen.getByRole('status').textContent).toBe('正在检查登录状态…');
    code.release();
    await screen.findByText('the main view');
  } finally {
    watch.disconnect();
  }
  expect(screen.queryByRole('status')).toBeNull();
  expect(new Set(shown)).toEqual(new Set(['正在检查登录状态…']));
});

it('the sign-in page and the check\'s status redraw in a language set after they are shown (the detected one on a first start)', async () => {
  installShell(fakeShell({ cloud_device_hint: () => 'ab12cd34' }));
  let answer!: (local: unknown) => void;
  const client = {
    localSession: () => new Promise((resolve) => (answer = resolve)),
    me: async () => null,
    signInUnreadable: () => false,
  } as unknown as CloudClient;
  setLanguage('en');
  render(<AccountGate preferences={{} as PreferencesView} client={client} />);
  await screen.findByText('Checking sign-in…');
  act(() => setLanguage('zh-TW'));
  await screen.findByText('正在檢查登入狀態…');
  answer({ state: 'none' });
  await screen.findByRole('button', { name: '登入或註冊' });
  act(() => setLanguage('zh-CN'));
  await screen.findByRole('button', { name: '登录或注册' });
  expect(screen.getByRole('heading').textContent).toBe('欢迎来到岚苇');
});

describe('a start-up check that failed for the network', () => {
  const network = { message: '暂时无法检查登录状态。恢复联网后会自动重试。', error: true, retry: true as const };
  const session = { accountId: '3f2a9c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b', expiresAt: 4_000_000_000, nativeGeneration: 1 };
  // A check answers at once; the fake clock runs on with real time too, so the page's own waits work.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'], shouldAdvanceTime: true });
    installShell(fakeShell({ cloud_device_hint: () => 'ab12cd34' }));
    code.release();
    code.views = 0;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function client(fields: Record<string, unknown>): CloudClient {
    return {
      localSession: async () => ({ state: 'stored', session }),
      me: async () => null,
      signInUnreadable: () => false,
      signedOutReason: () => null,
      ...fields,
    } as unknown as CloudClient;
  }

  it('opens the main view again once a check on the back-off finds the session, with no "online" event', async () => {
    let checks = 0;
    // The service stays out of reach for two more checks.
    const gate = client({
      startupSession: async () => {
        checks += 1;
        if (checks <= 2) throw new Error('cloud_network_unavailable');
        return { local: { state: 'stored', session }, session };
      },
    });
    code.signOuts.push(network);
    render(<AccountGate preferences={{} as PreferencesView} client={gate} />);
    await screen.findByText(network.message);
    screen.getByRole('button', { name: '登录或注册' });
    // 500 ms, 1 s and 2 s later.
    await act(() => vi.advanceTimersByTimeAsync(3_500));
    await screen.findByText('the main view');
    expect([checks, code.views]).toEqual([3, 2]);
  });

  it('a retried check that finds the session ended shows why and asks no more', async () => {
    let checks = 0;
    const gate = client({
      signedOutReason: () => 'remote',
      startupSession: async () => {
        checks += 1;
        return { local: { state: 'stored', session }, session: null };
      },
    });
    code.signOuts.push(network);
    render(<AccountGate preferences={{} as PreferencesView} client={gate} />);
    await screen.findByText(network.message);
    await act(() => vi.advanceTimersByTimeAsync(500));
    await screen.findByText('这台设备已被你在其他设备上退出登录，未同步的修改已保留。');
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(checks).toBe(1);
    expect(screen.queryByText(network.message)).toBeNull();
  });

  it('a sign-in started before the service is back ends the retries', async () => {
    let checks = 0;
    const gate = client({
      startupSession: async () => {
        checks += 1;
        throw new Error('cloud_network_unavailable');
      },
      signInBrowser: () => new Promise(() => undefined),
    });
    code.signOuts.push(network);
    render(<AccountGate preferences={{} as PreferencesView} client={gate} />);
    await screen.findByText(network.message);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(checks).toBe(1);
    act(() => screen.getByRole('button', { name: '登录或注册' }).click());
    await screen.findByRole('button', { name: '请在浏览器中完成登录…' });
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(checks).toBe(1);
  });
});
