import { cleanup, configure, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installShell } from '../base/bridge/flag';
import { pageBridge } from '../base/bridge/nativeBridge';
import { setLanguage } from '../base/i18n/current';
import type { PreferencesView } from '../base/preferences/usePreferences';
import { fakeShell, type FakeHandler } from '../testing/fakeShell';
import { AccountGate } from './AccountGate';
import { startMainWindow } from './mainWindowStart';

// A file's first render loads the page's modules: slow on a busy machine.
configure({ asyncUtilTimeout: 25_000 });

// The main view shown keeps what the gate hands it for the controller's first session check.
const handed = vi.hoisted(() => ({ takeSentCheck: undefined as undefined | (() => unknown) }));
vi.mock('./MainView', () => ({
  MainView: ({ takeSentCheck }: { takeSentCheck?: () => unknown }) => {
    handed.takeSentCheck = takeSentCheck;
    return <p>the main view</p>;
  },
}));

const ACCOUNT = '3f2a9c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b';
const STORED = { accountId: ACCOUNT, expiresAt: 4_000_000_000, generation: 3, mode: 'cloud' };
const NONE = { accountId: null, expiresAt: null, generation: 0 };

beforeEach(() => setLanguage('zh-CN'));

afterEach(() => {
  handed.takeSentCheck = undefined;
  cleanup();
  installShell(undefined);
});

function shellWith(metadata: FakeHandler) {
  const shell = fakeShell({
    cloud_auth_metadata: metadata,
    cloud_auth_status: () => STORED,
    cloud_device_hint: () => 'ab12cd34',
    load_workspace: () => null,
  });
  installShell(shell);
  return shell;
}

it.each<[string, unknown, string, string, number, number]>([
  // The main view follows at once: the start's read is the bridge's one read, its workspace taken
  // over, and the service's check of the session is sent before the main view shows.
  ['a stored session', STORED, 'the main view', 'account:production:' + ACCOUNT, 1, 1],
  // A sign-in may come between: the bridge reads once for itself (the sign-in page's export of older
  // canvases reads the local workspace), and no check of a session is sent.
  ['no session', NONE, '登录或注册', 'local', 2, 0],
])('with %s the gate takes the read sent at the start, before the first render', async (_name, reply, shown, scope, reads, checks) => {
  const shell = shellWith(() => reply);
  startMainWindow('');
  expect(shell.calls.map((call) => call.command)).toEqual(['cloud_auth_metadata', 'cloud_device_hint']);
  render(<AccountGate preferences={{} as PreferencesView} />);
  await screen.findByText(shown);
  expect(shell.callsOf('cloud_auth_status')).toHaveLength(checks);
  await pageBridge().ensureSessionMetadata();
  expect(pageBridge().guard.currentScopeKey()).toBe(scope);
  expect(shell.callsOf('cloud_auth_metadata')).toHaveLength(reads);
  expect(shell.callsOf('cloud_device_hint')).toHaveLength(1);
});

it.each<[string, unknown, number, string, number]>([
  // The gate takes the check sent: none is sent again.
  ['a stored session', STORED, 1, 'the main view', 1],
  ['no session', NONE, 0, '登录或注册', 0],
  // The gate asks the service itself (which here finds the session still valid).
  ['an expired session', { ...STORED, expiresAt: 1_000 }, 0, 'the main view', 1],
])('with %s the start sends the check of the session as soon as the read is in, before any render', async (_name, reply, sent, shown, inAll) => {
  const shell = shellWith(() => reply);
  startMainWindow('');
  // The fake shell answers within a few turns of the promise queue.
  for (let turn = 0; turn < 10; turn += 1) await Promise.resolve();
  expect(shell.callsOf('cloud_auth_status')).toHaveLength(sent);
  render(<AccountGate preferences={{} as PreferencesView} />);
  await screen.findByText(shown);
  expect(shell.callsOf('cloud_auth_status')).toHaveLength(inAll);
});

it('hands the check it sent for a stored session to the main view once, with the read it took', async () => {
  const shell = shellWith(() => STORED);
  startMainWindow('');
  render(<AccountGate preferences={{} as PreferencesView} />);
  await screen.findByText('the main view');
  const check = handed.takeSentCheck?.() as { metadata: Promise<unknown>; status: Promise<unknown> } | undefined;
  expect(check).toBeDefined();
  expect([await check?.metadata, await check?.status]).toEqual([STORED, STORED]);
  expect(handed.takeSentCheck?.()).toBeUndefined();
  expect(shell.calls.map((call) => call.command).slice(0, 3)).toEqual(['cloud_auth_metadata', 'cloud_device_hint', 'cloud_auth_status']);
});

it('a failed read sent at the start shows the error, and the retry reads again', async () => {
  let attempt = 0;
  const shell = shellWith(() => {
    attempt += 1;
    if (attempt === 1) throw 'boom';
    return STORED;
  });
  startMainWindow('');
  render(<AccountGate preferences={{} as PreferencesView} />);
  fireEvent.click(await screen.findByRole('button', { name: '重试' }));
  await screen.findByText('the main view');
  expect(shell.callsOf('cloud_device_hint')).toHaveLength(1);
});

it.each<[string, boolean, string]>([
  ['the collector window', true, '?collector=1'],
  ['a page outside a shell', false, ''],
])('%s starts nothing', (_name, inShell, search) => {
  const shell = fakeShell();
  if (inShell) installShell(shell);
  startMainWindow(search);
  expect(shell.calls).toEqual([]);
});
