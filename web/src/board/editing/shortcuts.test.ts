import { describe, expect, it } from 'vitest';
import { actionForKey, type BoardKeyEvent, type KeyContext } from './boardActions';
import { isTypingTarget } from './shortcuts';

const base: KeyContext = {
  blocked: false,
  canvasOpen: true,
  overlayOpen: false,
  immersive: false,
  hasSelection: true,
  typing: false,
  inTextField: false,
  textSelected: false,
  immersiveShortcut: 'Mod+Shift+KeyF',
};

function key(text: string, extra: Partial<BoardKeyEvent> = {}): BoardKeyEvent {
  return { key: text, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...extra };
}
const mod = (text: string, extra: Partial<BoardKeyEvent> = {}) => key(text, { ctrlKey: true, ...extra });

describe('board shortcuts', () => {
  it.each([
    ['Mod+Z', mod('z'), {}, 'undo'],
    ['Mod+Shift+Z', mod('Z', { shiftKey: true }), {}, 'redo'],
    ['Cmd+Y', key('y', { metaKey: true }), {}, 'redo'],
    ['Mod+S', mod('s'), {}, 'save'],
    ['Mod+G', mod('g'), {}, 'group'],
    ['Mod+Shift+G', mod('G', { shiftKey: true }), {}, 'ungroup'],
    ['Mod+D', mod('d'), {}, 'duplicate'],
    ['Mod+] ', mod(']'), {}, 'forward'],
    ['Mod+Shift+} ', mod('}', { shiftKey: true }), {}, 'front'],
    ['Mod+[ by physical key on another layout', mod('ü', { code: 'BracketLeft' }), {}, 'backward'],
    ['Mod+Shift+{', mod('{', { shiftKey: true }), {}, 'back'],
    ['Mod+] without selection', mod(']'), { hasSelection: false }, null],
    ['Delete', key('Delete'), {}, 'delete'],
    ['Shift+Backspace', key('Backspace', { shiftKey: true }), {}, 'delete'],
    ['Escape', key('Escape'), { hasSelection: false }, 'escape'],
    ['Escape in a dialog', key('Escape'), { overlayOpen: true }, null],
    ['V', key('V', { shiftKey: true }), {}, 'tool:select'],
    ['H', key('h'), {}, 'tool:hand'],
    ['H while immersive', key('h'), { immersive: true }, null],
    ['Alt+H', key('h', { altKey: true }), {}, null],
    ['Mod+A', mod('a'), { hasSelection: false }, 'selectAll'],
    ['Mod+Shift+S', mod('S', { shiftKey: true }), {}, 'save'],
    ['Backspace while typing', key('Backspace'), { typing: true, inTextField: true }, null],
    ['R', key('r'), {}, 'tool:rectangle'],
    ['N', key('n'), {}, 'tool:text'],
    ['T', key('t'), {}, 'tool:text'],
    ['A', key('a'), {}, 'tool:arrow'],
    ['F', key('f'), {}, 'fit'],
    ['F in a dialog', key('f'), { overlayOpen: true }, null],
    ['Mod+Z while immersive', mod('z'), { immersive: true }, null],
    ['Mod+Z while switching', mod('z'), { blocked: true }, null],
    ['Mod+Z on a video', mod('z'), { typing: true }, null],
    ['Mod+C', mod('c'), {}, 'copy'],
    ['Mod+C with page text selected', mod('c'), { textSelected: true }, null],
    ['Mod+C in a dialog field', mod('c'), { overlayOpen: true, inTextField: true, typing: true }, null],
    ['Mod+C without selection', mod('c'), { hasSelection: false }, null],
    ['Mod+C on a focused video', mod('c'), { typing: true }, 'copy'],
    ['Mod+V', mod('v'), { hasSelection: false }, 'paste'],
    ['Mod+V without canvas', mod('v'), { canvasOpen: false }, null],
    ['Mod+V in a text field', mod('v'), { inTextField: true, typing: true }, null],
    ['immersive', mod('F', { shiftKey: true, code: 'KeyF' }), {}, 'immersive'],
    ['immersive while immersive', mod('F', { shiftKey: true, code: 'KeyF' }), { immersive: true }, 'immersive'],
    ['immersive repeat', mod('F', { shiftKey: true, code: 'KeyF', repeat: true }), {}, null],
    ['immersive in a dialog', mod('F', { shiftKey: true, code: 'KeyF' }), { overlayOpen: true }, null],
    ['immersive with AltGraph', mod('F', { shiftKey: true, code: 'KeyF', getModifierState: (k: string) => k === 'AltGraph' }), {}, null],
  ] as const)('%s', (_name, event, patch, expected) => {
    expect(actionForKey(event as BoardKeyEvent, { ...base, ...patch })?.id ?? null).toEqual(expected);
  });

  it('recognises typing targets', () => {
    document.body.innerHTML = '<div id="plain"></div><input id="field"><div contenteditable="true"><b id="rich">x</b></div><div role="dialog"><span id="inDialog"></span></div><video id="video"></video>';
    const byId = (id: string) => document.getElementById(id);
    expect(isTypingTarget(byId('plain'))).toBe(false);
    expect(isTypingTarget(byId('field'))).toBe(true);
    expect(isTypingTarget(byId('rich'))).toBe(true);
    expect(isTypingTarget(byId('inDialog'))).toBe(true);
    expect(isTypingTarget(byId('video'))).toBe(true);
    expect(isTypingTarget(byId('video'), false)).toBe(false);
  });
});
