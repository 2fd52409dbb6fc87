import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from '../../testing/fakeShell';
import { installShell } from '../bridge/flag';
import { currentLanguage, setLanguage } from '../i18n/current';
import type { Language } from '../i18n/languages';
import { usePreferences, type PreferencesView } from './usePreferences';

const detection = vi.hoisted(() => ({ detectLanguage: vi.fn<() => Promise<Language>>() }));
vi.mock('../i18n/detect', () => detection);

const KEY = 'orvel-preferences-v1';

function mount() {
  const view: { current?: PreferencesView } = {};
  function Probe() {
    view.current = usePreferences();
    return null;
  }
  const rendered = render(<Probe />);
  return { view: view as { current: PreferencesView }, unmount: rendered.unmount };
}

function stored(): Record<string, unknown> {
  return JSON.parse(localStorage.getItem(KEY) ?? 'null');
}

let systemDark = false;
const mediaListeners = new Set<() => void>();

beforeEach(() => {
  systemDark = false;
  mediaListeners.clear();
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === '(prefers-color-scheme: dark)' && systemDark;
    },
    media: query,
    addEventListener: (_type: string, listener: () => void) => mediaListeners.add(listener),
    removeEventListener: (_type: string, listener: () => void) => mediaListeners.delete(listener),
  })) as unknown as typeof window.matchMedia;
  detection.detectLanguage.mockReset();
  detection.detectLanguage.mockResolvedValue('zh-TW');
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  installShell(undefined);
  setLanguage('zh-CN');
  delete document.documentElement.dataset.theme;
});

describe('usePreferences', () => {
  it('adopts and writes the detected language once, and a second start reads it as explicit', async () => {
    localStorage.setItem(KEY, '{"theme":"dark"}');
    const first = mount();
    expect(stored()).not.toHaveProperty('language');
    await act(async () => {});
    expect(first.view.current.preferences.language).toBe('zh-TW');
    expect(stored()).toMatchObject({ language: 'zh-TW', theme: 'dark' });
    expect(currentLanguage()).toBe('zh-TW');
    first.unmount();

    mount();
    await act(async () => {});
    expect(detection.detectLanguage).toHaveBeenCalledTimes(1);
  });

  it('keeps a language the user chose before detection answered', async () => {
    let answer!: (language: Language) => void;
    detection.detectLanguage.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const { view } = mount();
    act(() => view.current.updatePreferences({ language: 'en' }));
    await act(async () => answer('zh-TW'));
    expect(view.current.preferences.language).toBe('en');
    expect(stored()).toMatchObject({ language: 'en' });
  });

  it('replaces unparsable text with the defaults and the current language', async () => {
    setLanguage('en');
    localStorage.setItem(KEY, '{"grid":');
    detection.detectLanguage.mockReturnValue(new Promise(() => {}));
    const { view } = mount();
    expect(view.current.preferences).toMatchObject({ language: 'en', theme: 'light', grid: true, backgroundOpacity: 1 });
    expect(stored()).toMatchObject({ theme: 'light', grid: true });
  });

  it('sets the window title, the menu bar, the document title and the stored language when the language is chosen', async () => {
    const shell = fakeShell();
    installShell(shell);
    localStorage.setItem(KEY, '{"language":"zh-CN"}');
    const { view } = mount();
    await act(async () => {});
    expect(document.title).toBe('岚苇 · 参考画布');
    act(() => view.current.updatePreferences({ language: 'en' }));
    await act(async () => {});
    expect(document.title).toBe('KelpDawn · Reference canvas');
    expect(document.documentElement.lang).toBe('en');
    act(() => view.current.updatePreferences({ language: 'zh-TW' }));
    await act(async () => {});
    // The window title and the program's menu bar follow the language, and the menu's texts name
    // it for the program's own native texts.
    expect(shell.windowActions).toEqual([
      'setTitle:岚苇',
      'menu:岚苇|关于岚苇|退出岚苇|zh-CN',
      'setTitle:KelpDawn',
      'menu:KelpDawn|About KelpDawn|Quit KelpDawn|en',
      'setTitle:岚苇',
      'menu:岚苇|關於岚苇|結束岚苇|zh-TW',
    ]);
    act(() => view.current.updatePreferences({ language: 'en' }));
    await act(async () => {});
    expect(stored()).toMatchObject({ language: 'en' });
    expect(detection.detectLanguage).not.toHaveBeenCalled();
  });

  it('switches to Traditional Chinese only once the font pieces its texts need have loaded', async () => {
    let loaded!: () => void;
    const load = vi.fn((_font: string, _text?: string) => new Promise<FontFace[]>((resolve) => (loaded = () => resolve([]))));
    Object.defineProperty(document, 'fonts', { value: { load }, configurable: true });
    try {
      localStorage.setItem(KEY, '{"language":"en"}');
      const { view } = mount();
      await act(async () => view.current.updatePreferences({ language: 'zh-TW' }));
      expect(load).toHaveBeenCalledTimes(1);
      expect(load.mock.calls[0][0]).toBe('1em "Noto Sans TC Variable"');
      // The texts' characters, in the Traditional forms the interface shows ("語言", not "语言").
      expect(load.mock.calls[0][1]).toContain('語');
      expect(load.mock.calls[0][1]).not.toContain('语');
      expect(currentLanguage()).toBe('en');
      expect(document.documentElement.lang).toBe('en');
      await act(async () => loaded());
      expect(currentLanguage()).toBe('zh-TW');
      expect(view.current.preferences.language).toBe('zh-TW');
      expect(stored()).toMatchObject({ language: 'zh-TW' });
    } finally {
      Reflect.deleteProperty(document, 'fonts');
    }
  });

  it('applies the theme, following the system while it is chosen, and the background opacity', () => {
    localStorage.setItem(KEY, '{"language":"zh-CN","backgroundOpacity":0.25}');
    const { view } = mount();
    const root = document.documentElement;
    expect(root.dataset.theme).toBe('light');
    expect(root.style.getPropertyValue('--background-opacity')).toBe('0.25');
    act(() => view.current.updatePreferences({ theme: 'dark' }));
    expect(root.dataset.theme).toBe('dark');
    expect(view.current.dark).toBe(true);
    act(() => view.current.updatePreferences({ theme: 'system' }));
    expect(root.dataset.theme).toBe('light');
    act(() => {
      systemDark = true;
      for (const listener of mediaListeners) listener();
    });
    expect(root.dataset.theme).toBe('dark');
  });
});
