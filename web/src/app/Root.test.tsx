import { act, cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from '../testing/fakeShell';
import { installShell } from '../base/bridge/flag';
import { setLanguage } from '../base/i18n/current';
import { checkSession, type GateClient } from './gateSession';
import { renderFailureMessage, RenderErrorBoundary } from './RenderErrorBoundary';
import { Root } from './Root';
import { isCollectorPage } from './mainWindowStart';

// Bounded waits long enough for a busy machine: a file's first render loads the page's modules,
// which took over 10 s with the unit tests running beside the browser tests (each test may take 30).
configure({ asyncUtilTimeout: 25_000 });

const ACCOUNT = '3f2a9c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b';
const SIGN_IN_ID = '0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d';

beforeEach(() => setLanguage('zh-CN'));

afterEach(() => {
  cleanup();
  installShell(undefined);
  localStorage.clear();
  setLanguage('zh-CN');
  delete document.documentElement.dataset.theme;
  vi.restoreAllMocks();
});

function signedOutShell(label = 'main', extra: Parameters<typeof fakeShell>[0] = {}) {
  const shell = fakeShell(
    {
      cloud_auth_metadata: () => ({ accountId: null, expiresAt: null, generation: 0 }),
      cloud_device_hint: () => 'ab12cd34',
      get_install_language: () => 'zh-CN',
      get_system_language: () => null,
      load_workspace: () => ({ workspace: null, assetsDir: '/data/assets', recovered: false }),
      ...extra,
    },
    label,
  );
  const opened: string[] = [];
  Object.assign(shell, {
    cloudWebUrl: 'http://127.0.0.1:9/',
    openUrl: async (url: string) => {
      opened.push(url);
    },
  });
  return { shell, opened };
}

describe('the root', () => {
  it('signed out shows the sign-in page without a workspace store, and a quit request ends the program', async () => {
    const { shell } = signedOutShell();
    installShell(shell);
    render(<Root collector={false} />);
    await screen.findByRole('heading', { name: '欢迎来到岚苇' });
    expect(screen.getByRole('button', { name: '登录或注册' })).toBeTruthy();
    expect(document.documentElement.dataset.theme).toBe('light');
    // The local workspace is only read, once, for the export of older canvases.
    await waitFor(() => expect(shell.callsOf('load_workspace')).toHaveLength(1));
    expect(shell.callsOf('save_workspace')).toEqual([]);
    expect(shell.callsOf('cloud_auth_status')).toEqual([]);
    await waitFor(() => expect(shell.listened()).toContain('desktop-quit-request'));
    shell.deliver('desktop-quit-request');
    await waitFor(() => expect(shell.callsOf('desktop_exit')).toHaveLength(1));
  });

  it('in the collector window reads neither the session nor the workspace', async () => {
    const { shell } = signedOutShell('collector');
    installShell(shell);
    render(<Root collector />);
    await screen.findByRole('button');
    await waitFor(() => expect(shell.callsOf('desktop_collector_canvas')).toHaveLength(1));
    const commands = shell.calls.map((call) => call.command);
    expect(commands.filter((command) => command.startsWith('cloud_') || command.includes('workspace'))).toEqual([]);
    expect(localStorage.getItem('orvel-preferences-v1')).toBeNull();
  });

  it.each([
    ['?collector=1', true],
    ['?collector', true],
    ['?x=1&collector=1', true],
    ['?collectors=1', false],
    ['', false],
  ])('reads %j as collector page: %j', (search, expected) => {
    expect(isCollectorPage(search)).toBe(expected);
  });
});

describe('the sign-in page', () => {
  it('signs in through the browser: disabled button and cancel while it runs; a cancelled sign-in shows no error', async () => {
    let finish!: (value: unknown) => void;
    const { shell, opened } = signedOutShell('main', {
      cloud_auth_browser_start: () => ({ url: `http://127.0.0.1:9/auth?desktop=${SIGN_IN_ID}` }),
      cloud_auth_browser_finish: () =>
        new Promise((_resolve, reject) => {
          finish = reject;
        }),
      cloud_auth_browser_cancel: () => {
        finish('cloud_browser_login_cancelled');
        return null;
      },
    });
    installShell(shell);
    render(<Root collector={false} />);
    fireEvent.click(await screen.findByRole('button', { name: '登录或注册' }));
    const waiting = await screen.findByRole('button', { name: '请在浏览器中完成登录…' });
    expect((waiting as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(opened).toEqual([`http://127.0.0.1:9/auth?desktop=${SIGN_IN_ID}`]));
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    await screen.findByRole('button', { name: '登录或注册' });
    expect(shell.callsOf('cloud_auth_browser_cancel').length).toBeGreaterThan(0);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows a credential failure with its keyring help naming this device', async () => {
    const { shell } = signedOutShell('main', {
      cloud_auth_browser_start: () => ({ url: `http://127.0.0.1:9/auth?desktop=${SIGN_IN_ID}` }),
      cloud_auth_browser_finish: () => {
        throw 'cloud_credential_save_failed';
      },
      cloud_auth_browser_cancel: () => null,
    });
    installShell(shell);
    render(<Root collector={false} />);
    fireEvent.click(await screen.findByRole('button', { name: '登录或注册' }));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('账号已验证，但无法在这台电脑上保存登录信息');
    expect(alert.querySelector('details')?.textContent).toContain('ab12cd34');
  });

  it('a failed session check offers a retry that checks again', async () => {
    let fail = true;
    const { shell } = signedOutShell('main', {
      cloud_auth_metadata: () => {
        if (fail) throw 'cloud_network_unavailable';
        return { accountId: null, expiresAt: null, generation: 0 };
      },
    });
    installShell(shell);
    render(<Root collector={false} />);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('暂时无法完成登录，请检查网络后重试。');
    fail = false;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '重试' }));
    });
    await screen.findByRole('button', { name: '登录或注册' });
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(shell.callsOf('cloud_auth_metadata').length).toBeGreaterThanOrEqual(2);
  });
});

describe('what the sign-in page offers and says', () => {
  const at = '2026-01-01T00:00:00.000Z';
  const kept = { id: 'c1', name: 'Mood board', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [{ id: 'n1', type: 'text', title: 'Note', content: 'kept', x: 0, y: 0, width: 200, height: 100, createdAt: at }] };
  const untouched = { ...kept, id: 'c2', name: '我的第一个画布', items: [] };

  it('offers the export of the canvases kept on this device, not of an untouched first canvas', async () => {
    const { shell } = signedOutShell('main', {
      load_workspace: () => ({ workspace: { schemaVersion: 4, activeProjectId: 'c1', projects: [kept, untouched] }, assetsDir: '/data/assets', recovered: false }),
    });
    installShell(shell);
    render(<Root collector={false} />);
    fireEvent.click(await screen.findByRole('button', { name: '导出本机画布（1）' }));
    const dialog = await screen.findByRole('dialog', { name: '导出本机画布' });
    expect(dialog.textContent).toContain('Mood board');
    expect(dialog.textContent).not.toContain('我的第一个画布');
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['signed out from another device', { signedOutReason: 'session_signed_out_remotely' }, '这台设备已被你在其他设备上退出登录，未同步的修改已保留。'],
    ['signed out by the device limit', { signedOutReason: 'session_device_limit' }, '已在其他设备登录，这台已退出，未同步的修改已保留。'],
    ['an ended session', {}, '登录已过期。请重新登录以打开云画布。'],
  ])('says why the session ended when it was %s', async (_name, ended, message) => {
    const { shell } = signedOutShell('main', {
      cloud_auth_metadata: () => ({ accountId: ACCOUNT, expiresAt: 4_000_000_000, generation: 1 }),
      cloud_auth_status: () => ({ accountId: null, expiresAt: null, generation: 2, ...ended }),
      cloud_workspace_select: () => ({ workspace: null, assetsDir: '/data/assets', recovered: false, generation: 2, mode: 'local', accountId: null }),
    });
    installShell(shell);
    render(<Root collector={false} />);
    await screen.findByRole('button', { name: '登录或注册' });
    expect((await screen.findByRole('alert')).textContent).toBe(message);
  });
});

describe('the session check', () => {
  function client(local: Awaited<ReturnType<GateClient['localSession']>> | Error, me: unknown = null, unreadable = false) {
    const calls: string[] = [];
    const gate: GateClient = {
      localSession: async () => {
        calls.push('local');
        if (local instanceof Error) throw local;
        return local;
      },
      me: async () => {
        calls.push('me');
        if (me instanceof Error) throw me;
        return me as never;
      },
      signInUnreadable: () => unreadable,
    };
    return { gate, calls };
  }
  const session = { accountId: ACCOUNT, expiresAt: 4_000_000_000, nativeGeneration: 1 };

  it.each<[string, ReturnType<typeof client>, { state: string; error: unknown }, string[]]>([
    ['a stored session goes on without asking the service', client({ state: 'stored', session }), { state: 'ready', error: null }, ['local']],
    ['no session prompts', client({ state: 'none' }), { state: 'prompt', error: null }, ['local']],
    ['an unreadable stored sign-in prompts with its message', client({ state: 'none' }, null, true), { state: 'prompt', error: { message: '无法读取这台电脑上保存的登录信息，请重新登录。' } }, ['local']],
    ['an expired session that the native check renews', client({ state: 'expired' }, session), { state: 'ready', error: null }, ['local', 'me']],
    ['an expired session that is gone', client({ state: 'expired' }, null), { state: 'prompt', error: null }, ['local', 'me']],
    ['a failure is the generic error', client(new Error('boom')), { state: 'prompt', error: true }, ['local']],
    ['an unreadable credential while checking', client({ state: 'expired' }, new Error('cloud_credential_unavailable')), { state: 'prompt', error: { message: '无法读取这台电脑上保存的登录信息，请重新登录。', detail: 'cloud_credential_unavailable' } }, ['local', 'me']],
  ])('%s', async (_name, { gate, calls }, expected, expectedCalls) => {
    let preloaded = 0;
    const outcome = await checkSession(gate, null, () => (preloaded += 1));
    expect(outcome).toEqual(expected);
    expect(calls).toEqual(expectedCalls);
    expect(preloaded).toBe(expected.error === true || (typeof expected.error === 'object' && expected.error !== null && 'detail' in expected.error) ? 0 : 1);
  });
});

describe('a rendering failure', () => {
  function Broken({ message }: { message: string }): never {
    throw new Error(message);
  }

  it('shows the fatal screen with the message cut to 3,000 characters and logs it', () => {
    const logged: unknown[][] = [];
    vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => {
      logged.push(args);
    });
    render(
      <RenderErrorBoundary>
        <Broken message={'x'.repeat(5_000)} />
      </RenderErrorBoundary>,
    );
    expect(screen.getByRole('heading').textContent).toBe('界面遇到了一个问题');
    expect(screen.getByText('本地画布没有被清空。重新载入后，会尝试恢复已保存或暂存的内容。')).toBeTruthy();
    expect(screen.getByRole('alert').querySelector('code')?.textContent).toHaveLength(3_000);
    expect(screen.getByRole('button', { name: '重新载入' })).toBeTruthy();
    expect(logged.some((args) => args[0] === 'KelpDawn render error:')).toBe(true);
  });

  it.each<[unknown, string]>([
    [new Error(''), '未知界面错误'],
    ['plain text', 'plain text'],
    [new Error('短'), '短'],
  ])('message of %j', (error, expected) => {
    expect(renderFailureMessage(error)).toBe(expected);
  });
});
