import { cleanup, configure, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeShell } from '../bridge/fakeShell';
import { installShell } from '../bridge/flag';
import { setLanguage } from '../i18n/current';
import { isCollectorPage, Root } from './Root';

// Bounded waits long enough for a busy machine.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  installShell(undefined);
  localStorage.clear();
  setLanguage('zh-CN');
  delete document.documentElement.dataset.theme;
});

function shellWithLibrary(label = 'main') {
  return fakeShell(
    {
      load_workspace: () => ({ workspace: null, assetsDir: '/data/assets', recovered: false, backupAvailable: false }),
      save_workspace: () => null,
      get_install_language: () => 'zh-CN',
      get_system_language: () => null,
    },
    label,
  );
}

describe('the root', () => {
  it('in the main window keeps the store and preferences: saves the default workspace and answers quit and close', async () => {
    const shell = shellWithLibrary();
    installShell(shell);
    render(<Root collector={false} />);
    await waitFor(() => expect(shell.callsOf('save_workspace')).toHaveLength(1));
    expect(shell.callsOf('save_workspace')[0].args).toMatchObject({ expectedGeneration: 0 });
    expect(shell.listened()).toEqual(expect.arrayContaining(['desktop-quit-request', 'desktop-close-request']));
    expect(document.documentElement.dataset.theme).toBe('light');
    await screen.findByRole('heading');

    shell.deliver('desktop-close-request');
    await waitFor(() => expect(shell.windowActions).toContain('hide'));
    shell.deliver('desktop-quit-request');
    await waitFor(() => expect(shell.callsOf('desktop_exit')).toHaveLength(1));
  });

  it('in the collector window has neither store nor preferences', async () => {
    const shell = shellWithLibrary('collector');
    installShell(shell);
    render(<Root collector />);
    await screen.findByRole('heading');
    expect(shell.calls).toEqual([]);
    expect(shell.listened()).toEqual([]);
    expect(localStorage.getItem('orvel-preferences-v1')).toBeNull();
    expect(document.documentElement.dataset.theme).toBeUndefined();
  });

  it.each([
    ['?collector=1', true],
    ['?collector=0', false],
    ['', false],
    ['?x=1&collector=1', true],
  ])('reads %j as collector page: %j', (search, expected) => {
    expect(isCollectorPage(search)).toBe(expected);
  });
});
