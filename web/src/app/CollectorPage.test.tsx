import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeShell, type FakeShell } from '../testing/fakeShell';
import { installShell } from '../base/bridge/flag';
import { currentLanguage, setLanguage } from '../base/i18n/current';
import { PREFERENCES_KEY } from '../base/i18n/environment';
import { CollectorPage } from './CollectorPage';

let shell: FakeShell;

beforeEach(() => {
  setLanguage('zh-CN');
  localStorage.clear();
  shell = fakeShell(
    { desktop_collector_canvas: () => '', desktop_collector_expand: () => false, desktop_collector_refresh: () => null, desktop_collector_menu: () => null },
    'collector',
  );
  installShell(shell);
});

afterEach(() => {
  cleanup();
  installShell(undefined);
  localStorage.clear();
  setLanguage('zh-CN');
});

/** What the main window does when its language changes: the record is written, other windows hear it. */
function mainWindowStores(record: unknown, key = PREFERENCES_KEY): void {
  localStorage.setItem(key, JSON.stringify(record));
  act(() => {
    window.dispatchEvent(new StorageEvent('storage', { key }));
  });
}

function menuLabels(hit: Element): unknown {
  fireEvent.contextMenu(hit);
  return shell.callsOf('desktop_collector_menu').at(-1)?.args;
}

describe('the collector page', () => {
  it('follows the language the main window stores while it is open, and its native menu with it', () => {
    const view = render(<CollectorPage />);
    const hit = view.container.querySelector('.collector-hit')!;
    expect(menuLabels(hit)).toEqual({ openLabel: '打开岚苇', settingsLabel: '设置', hideLabel: '隐藏悬浮窗', quitLabel: '退出岚苇' });

    mainWindowStores({ language: 'en', theme: 'dark' });
    expect(currentLanguage()).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    expect(menuLabels(hit)).toEqual({ openLabel: 'Open KelpDawn', settingsLabel: 'Settings', hideLabel: 'Hide floating button', quitLabel: 'Quit KelpDawn' });

    mainWindowStores({ language: 'zh-TW' });
    expect(menuLabels(hit)).toEqual({ openLabel: '開啟岚苇', settingsLabel: '設定', hideLabel: '隱藏懸浮窗', quitLabel: '結束岚苇' });
  });

  it('keeps its language for other records and for a record without a language', () => {
    render(<CollectorPage />);
    mainWindowStores({ language: 'en' }, 'orvel-emergency-v1');
    expect(currentLanguage()).toBe('zh-CN');
    mainWindowStores({ language: 'klingon' });
    expect(currentLanguage()).toBe('zh-CN');
  });
});
