import { describe, expect, it } from 'vitest';
import { isAllowedShortcut, matchesShortcut, shortcutFromKey, shortcutLabel, type ShortcutKeyEvent } from './shortcuts';

function key(init: Partial<ShortcutKeyEvent> & { key: string }): ShortcutKeyEvent {
  return { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...init };
}

describe('shortcutFromKey', () => {
  it.each<[string, ShortcutKeyEvent, string | undefined]>([
    ['a letter with Control', key({ key: 'f', code: 'KeyF', ctrlKey: true }), 'Mod+KeyF'],
    ['Command counts as Mod', key({ key: 'f', code: 'KeyF', metaKey: true }), 'Mod+KeyF'],
    ['modifiers in their fixed order', key({ key: 'F', code: 'KeyF', shiftKey: true, altKey: true, ctrlKey: true }), 'Mod+Alt+Shift+KeyF'],
    ['the physical code wins over the key', key({ key: 'ƒ', code: 'KeyF', altKey: true }), 'Alt+KeyF'],
    ['a layout letter without a code form', key({ key: 'q', code: 'Unidentified', ctrlKey: true }), 'Mod+KeyQ'],
    ['a digit', key({ key: '7', ctrlKey: true }), 'Mod+Digit7'],
    ['a function key', key({ key: 'F9', code: 'F9' }), 'F9'],
    ['F13 has no form', key({ key: 'F13', code: 'F13' }), undefined],
    ['a non-ASCII letter without code', key({ key: 'é', ctrlKey: true }), undefined],
    ['Enter', key({ key: 'Enter', code: 'Enter' }), undefined],
  ])('%s', (_name, event, expected) => {
    expect(shortcutFromKey(event)).toBe(expected);
  });
});

describe('isAllowedShortcut', () => {
  it.each<[string, boolean]>([
    ['Mod+Shift+KeyF', true],
    ['Mod+KeyB', true],
    ['Mod+KeyA', false],
    ['Mod+KeyS', false],
    ['Mod+Shift+KeyS', true],
    ['Mod+Shift+KeyZ', false],
    ['Mod+Shift+KeyG', false],
    ['Mod+Alt+KeyS', true],
    ['Alt+KeyS', true],
    ['Shift+KeyS', false],
    ['KeyS', false],
    ['Digit1', false],
    ['Mod+Digit1', true],
    ['Alt+F2', false],
    ['Mod+F2', true],
    ['F2', true],
    ['F5', false],
    ['F12', false],
    ['Mod+F4', false],
    ['Shift+Mod+KeyF', false],
    ['Mod+Shift+F13', false],
    ['', false],
  ])('%j is %j', (text, expected) => {
    expect(isAllowedShortcut(text)).toBe(expected);
  });
});

describe('shortcutLabel', () => {
  it.each<[string, boolean, string]>([
    ['Mod+Shift+KeyF', false, 'Ctrl + Shift + F'],
    ['Mod+Shift+KeyF', true, '⌘ + Shift + F'],
    ['Mod+Alt+Digit3', false, 'Ctrl + Alt + 3'],
    ['F9', false, 'F9'],
  ])('%j (Mac: %j) shows %j', (text, mac, label) => {
    expect(shortcutLabel(text, mac)).toBe(label);
  });
});

describe('matchesShortcut', () => {
  const press = key({ key: 'F', code: 'KeyF', ctrlKey: true, shiftKey: true });
  it.each<[string, ShortcutKeyEvent, boolean]>([
    ['the shortcut', press, true],
    ['a repeat', { ...press, repeat: true }, false],
    ['during composition', { ...press, isComposing: true }, false],
    ['with AltGraph', { ...press, getModifierState: (name) => name === 'AltGraph' }, false],
    ['without Shift', { ...press, shiftKey: false }, false],
  ])('%s gives %j', (_name, event, expected) => {
    expect(matchesShortcut(event, 'Mod+Shift+KeyF')).toBe(expected);
  });
});
