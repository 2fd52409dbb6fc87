import { describe, expect, it } from 'vitest';
import { defaultPreferences, preferencesText, readPreferences, type Preferences } from './record';

describe('reading the preferences record', () => {
  it.each<[string, string | null, Partial<Preferences>]>([
    ['a theme of another text and a grid of 0', '{"theme":"blue","grid":0}', { theme: 'light', grid: true }],
    ['snapping as the text yes', '{"snapping":"yes"}', { snapping: false }],
    ['grid false and snapping true', '{"grid":false,"snapping":true}', { grid: false, snapping: true }],
    ['background opacity 1.7', '{"backgroundOpacity":1.7}', { backgroundOpacity: 1 }],
    ['background opacity -0.2', '{"backgroundOpacity":-0.2}', { backgroundOpacity: 0 }],
    ['background opacity as text', '{"backgroundOpacity":"0.5"}', { backgroundOpacity: 1 }],
    ['background opacity 0.4', '{"backgroundOpacity":0.4}', { backgroundOpacity: 0.4 }],
    ['collector and updates only off when false', '{"floatingCollector":0,"autoCheckUpdates":false}', { floatingCollector: true, autoCheckUpdates: false }],
    ['sidebar collapsed only when true', '{"sidebarCollapsed":1}', { sidebarCollapsed: false }],
    ['image names', '{"imageNames":"always"}', { imageNames: 'always' }],
    ['image names of another text', '{"imageNames":"sometimes"}', { imageNames: 'hover' }],
    ['an allowed shortcut', '{"immersiveShortcut":"Mod+Alt+KeyI"}', { immersiveShortcut: 'Mod+Alt+KeyI' }],
    ['a refused shortcut', '{"immersiveShortcut":"Mod+KeyS"}', { immersiveShortcut: 'Mod+Shift+KeyF' }],
    ['a pen with bad fields', '{"pen":{"color":"#12345","opacity":2,"width":2.5}}', { pen: { color: '#526fe8', opacity: 1, width: 3 } }],
    ['a good pen', '{"pen":{"color":"#A0b1C2","opacity":0.5,"width":20}}', { pen: { color: '#A0b1C2', opacity: 0.5, width: 20 } }],
    ['a language', '{"language":"zh-TW"}', { language: 'zh-TW' }],
    ['a language of another form', '{"language":"zh-tw"}', { language: 'en' }],
  ])('%s', (_name, text, expected) => {
    expect(readPreferences(text, 'en').preferences).toMatchObject(expected);
  });

  it.each([
    ['unparsable text', '{"theme":'],
    ['an array', '[1]'],
    ['nothing stored', null],
  ])('takes every default for %s, with the current language and not explicit', (_name, text) => {
    expect(readPreferences(text, 'zh-TW')).toEqual({ preferences: defaultPreferences('zh-TW'), explicit: false });
  });

  it('is explicit only with a valid stored language, and writes "language" only then', () => {
    expect(readPreferences('{"language":"en"}', 'zh-CN').explicit).toBe(true);
    expect(readPreferences('{"language":"fr"}', 'zh-CN').explicit).toBe(false);
    const preferences = defaultPreferences('en');
    expect(JSON.parse(preferencesText(preferences, false))).not.toHaveProperty('language');
    expect(JSON.parse(preferencesText(preferences, true))).toMatchObject({ language: 'en', theme: 'light' });
  });
});
