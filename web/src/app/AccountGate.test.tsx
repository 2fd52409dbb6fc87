import { act, cleanup, configure, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installShell } from '../base/bridge/flag';
import { setLanguage } from '../base/i18n/current';
import type { PreferencesView } from '../base/preferences/usePreferences';
import type { CloudClient } from '../services/cloudSync/client';
import { fakeShell } from '../testing/fakeShell';
import { AccountGate } from './AccountGate';

// A file's first render loads the page's modules: slow on a busy machine.
configure({ asyncUtilTimeout: 25_000 });

// The main view's code arrives when the test lets it.
const code = vi.hoisted(() => {
  let release!: () => void;
  const loaded = new Promise<void>((resolve) => (release = resolve));
  return { loaded, release };
});
vi.mock('./MainView', async () => {
  await code.loaded;
  return { MainView: () => <p>the main view</p> };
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
