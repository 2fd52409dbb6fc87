import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, type FakeShell } from '../../testing/fakeShell';
import { installShell } from '../../base/bridge/flag';
import { setLanguage } from '../../base/i18n/current';
import { defaultPreferences, type Preferences } from '../../base/preferences/record';
import { SettingsDialog } from './SettingsDialog';
import { devicesPageUrl, type SettingsPage } from './SettingsPages';

interface Options {
  initialPage?: SettingsPage;
  canvases?: boolean;
  legacy?: boolean;
  preferences?: Partial<Preferences>;
}

function mount(options: Options = {}) {
  const patches: Partial<Preferences>[] = [];
  let preferences: Preferences = { ...defaultPreferences('zh-CN'), ...options.preferences };
  const onPreferences = vi.fn((patch: Partial<Preferences>) => {
    patches.push(patch);
    preferences = { ...preferences, ...patch };
  });
  const element = (opts: Options) => (
    <SettingsDialog
      preferences={preferences}
      onPreferences={onPreferences}
      updateState={{ status: 'idle' }}
      onCheckUpdate={() => {}}
      onShowUpdate={() => {}}
      onUpdateError={() => {}}
      onClose={() => {}}
      initialPage={opts.initialPage}
      canvases={opts.canvases ? <p>canvas manager</p> : undefined}
      legacy={opts.legacy ? <p>legacy list</p> : undefined}
    />
  );
  const view = render(element(options));
  return {
    patches,
    rerender: (opts: Options) => view.rerender(element(opts)),
    refresh: () => view.rerender(element(options)),
    tabs: () => screen.getAllByRole('tab').map((tab) => tab.textContent),
    selected: () => screen.getByRole('tab', { selected: true }).textContent,
  };
}

let shell: FakeShell | undefined;
let autostart: boolean;
let autostartFailure: string | undefined;

beforeEach(() => {
  setLanguage('zh-CN');
  autostart = false;
  autostartFailure = undefined;
  shell = fakeShell({
    desktop_autostart: (args) => {
      if (autostartFailure) throw autostartFailure;
      const enabled = (args as { enabled?: unknown }).enabled;
      if (typeof enabled === 'boolean') autostart = enabled;
      return autostart;
    },
  });
  installShell(shell);
});

afterEach(() => {
  cleanup();
  installShell(undefined);
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

describe('settings pages', () => {
  it.each<[string, Options, boolean, string[]]>([
    ['the desktop shell with every view', { canvases: true, legacy: true }, true, ['通用', '画布管理', '本机旧画布', '后台与悬浮窗', '快捷键', '软件更新']],
    ['the desktop shell without views', {}, true, ['通用', '后台与悬浮窗', '快捷键', '软件更新']],
    ['a browser page with the canvas manager', { canvases: true }, false, ['通用', '画布管理', '快捷键']],
  ])('lists the pages of %s in order', async (_name, options, desktop, tabs) => {
    if (!desktop) installShell(undefined);
    const view = mount(options);
    await settle();
    expect(view.tabs()).toEqual(tabs);
    expect(screen.getByRole('tablist', { name: '设置分类' })).toBeTruthy();
  });

  it('opens on the initial page when present, else on general, and falls back when a page goes', async () => {
    const view = mount({ initialPage: 'legacy', legacy: true });
    await settle();
    expect(view.selected()).toBe('本机旧画布');
    expect(screen.getByText('legacy list')).toBeTruthy();
    view.rerender({ initialPage: 'legacy', legacy: false });
    expect(view.selected()).toBe('通用');
    cleanup();
    const other = mount({ initialPage: 'canvases' });
    await settle();
    expect(other.selected()).toBe('通用');
  });

  it('moves between tabs with the arrow keys, wrapping around and focusing the tab', async () => {
    const view = mount({ initialPage: 'updates' });
    await settle();
    const list = screen.getByRole('tablist');
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(view.selected()).toBe('通用');
    expect(document.activeElement?.textContent).toBe('通用');
    fireEvent.keyDown(list, { key: 'ArrowLeft' });
    expect(view.selected()).toBe('软件更新');
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    expect(view.selected()).toBe('后台与悬浮窗');
    fireEvent.keyDown(list, { key: 'ArrowRight' });
    expect(view.selected()).toBe('快捷键');
  });

  it('shows and stores the background transparency through the slider', async () => {
    const view = mount({ preferences: { backgroundOpacity: 0.875 } });
    await settle();
    const slider = screen.getByRole('slider') as HTMLInputElement;
    expect(slider.value).toBe('13');
    fireEvent.change(slider, { target: { value: '25' } });
    expect(view.patches.at(-1)).toEqual({ backgroundOpacity: 0.75 });
    view.refresh();
    expect(slider.value).toBe('25');
    expect(screen.getByText('25%')).toBeTruthy();
  });

  it('builds the devices page of the cloud web application per language', () => {
    expect(devicesPageUrl('https://cloud.example/', 'zh-CN')).toBe('https://cloud.example/account/zh/#devices');
    expect(devicesPageUrl('http://127.0.0.1:5000', 'zh-TW')).toBe('http://127.0.0.1:5000/account/zh-tw/#devices');
    expect(devicesPageUrl('https://cloud.example', 'en')).toBe('https://cloud.example/account/en/#devices');
  });
});

describe('launch at login', () => {
  it('reads the registration when shown and changes it on demand', async () => {
    autostart = true;
    mount({ initialPage: 'background' });
    const toggle = screen.getByRole('switch', { name: '开机启动' }) as HTMLInputElement;
    expect(toggle.disabled).toBe(true);
    await settle();
    expect(toggle.checked).toBe(true);
    expect(toggle.disabled).toBe(false);
    fireEvent.click(toggle);
    await settle();
    expect(shell?.callsOf('desktop_autostart').map((c) => c.args)).toEqual([{}, { enabled: false }]);
    expect(toggle.checked).toBe(false);
  });

  it('shows the failure text when the shell refuses', async () => {
    autostartFailure = 'unavailable';
    mount({ initialPage: 'background' });
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('无法更新开机启动设置，请在系统设置中检查。');
  });

  it('switches the floating collector preference', async () => {
    const view = mount({ initialPage: 'background' });
    await settle();
    fireEvent.click(screen.getByRole('switch', { name: '显示悬浮收集图标' }));
    expect(view.patches).toEqual([{ floatingCollector: false }]);
  });
});

describe('shortcut recorder', () => {
  async function recorder() {
    const view = mount({ initialPage: 'shortcuts' });
    await settle();
    const button = screen.getByRole('button', { name: '沉浸模式快捷键' });
    fireEvent.click(button);
    expect(button.textContent).toBe('按下快捷键…');
    return { view, button };
  }

  const key = (button: HTMLElement, init: Record<string, unknown>) => fireEvent.keyDown(button, { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...init });

  it.each<[string, Record<string, unknown>, string | null]>([
    ['Command+Q', { key: 'q', code: 'KeyQ', metaKey: true }, null],
    ['Command+Shift+F', { key: 'F', code: 'KeyF', metaKey: true, shiftKey: true }, 'Mod+Shift+KeyF'],
    ['Command+Shift+S', { key: 'S', code: 'KeyS', metaKey: true, shiftKey: true }, 'Mod+Shift+KeyS'],
    ['Command+Shift+Z', { key: 'Z', code: 'KeyZ', metaKey: true, shiftKey: true }, null],
    ['F5', { key: 'F5', code: 'F5' }, null],
    ['F6', { key: 'F6', code: 'F6' }, 'F6'],
    ['a plain letter', { key: 'k', code: 'KeyK' }, null],
    ['Option+Shift+K', { key: 'K', code: 'KeyK', altKey: true, shiftKey: true }, 'Alt+Shift+KeyK'],
  ])('%s', async (_name, init, stored) => {
    const { view, button } = await recorder();
    key(button, init);
    if (stored === null) {
      expect(view.patches).toEqual([]);
      expect(screen.getByRole('alert').textContent).toBe('请使用其他组合键，避免与已有快捷键冲突。');
      expect(button.textContent).toBe('按下快捷键…');
    } else {
      expect(view.patches).toEqual([{ immersiveShortcut: stored }]);
      expect(button.textContent).not.toBe('按下快捷键…');
    }
  });

  it('keeps recording on a modifier alone, ignores repeats, and stops on Escape with the message cleared', async () => {
    const { view, button } = await recorder();
    key(button, { key: 'q', code: 'KeyQ', ctrlKey: true });
    key(button, { key: 'Shift', code: 'ShiftLeft', shiftKey: true });
    key(button, { key: 'F6', code: 'F6', repeat: true });
    expect(button.textContent).toBe('按下快捷键…');
    expect(screen.queryByRole('alert')).not.toBeNull();
    key(button, { key: 'Escape', code: 'Escape' });
    expect(button.textContent).toBe('Ctrl + Shift + F');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(view.patches).toEqual([]);
  });

  it('restores the default, disabled while it is set', async () => {
    const view = mount({ initialPage: 'shortcuts', preferences: { immersiveShortcut: 'F6' } });
    await settle();
    const reset = screen.getByRole('button', { name: '恢复默认' }) as HTMLButtonElement;
    expect(reset.disabled).toBe(false);
    fireEvent.click(reset);
    expect(view.patches).toEqual([{ immersiveShortcut: 'Mod+Shift+KeyF' }]);
    view.refresh();
    expect(reset.disabled).toBe(true);
  });
});
