// Keyboard shortcuts as text: up to three modifiers in the order "Mod", "Alt", "Shift", then one
// key ("KeyA" to "KeyZ", "Digit0" to "Digit9", "F1" to "F12"), joined by "+". "Mod" stands for
// Control, or Command on a Mac.

/** What a keyboard event offers the shortcut functions. */
export interface ShortcutKeyEvent {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat?: boolean;
  isComposing?: boolean;
  getModifierState?: (key: string) => boolean;
}

const KEY = /^(?:Key[A-Z]|Digit[0-9]|F(?:[1-9]|1[0-2]))$/;
const SHORTCUT = /^(Mod\+)?(Alt\+)?(Shift\+)?(Key[A-Z]|Digit[0-9]|F(?:[1-9]|1[0-2]))$/;
const MOD_RESERVED = new Set('ACDGNOPQRSTVWXYZ');
const MOD_SHIFT_RESERVED = new Set('GNQRTWZ');
const REFUSED = new Set(['F5', 'F12', 'Mod+F4']);

function keyName(key: string): string {
  if (/^[A-Za-z]$/.test(key)) return `Key${key.toUpperCase()}`;
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  return key;
}

/** The shortcut text of a key event, or undefined when its key has no shortcut form. */
export function shortcutFromKey(event: ShortcutKeyEvent): string | undefined {
  const fromKey = keyName(event.key);
  const key = event.code && KEY.test(event.code) ? event.code : KEY.test(fromKey) ? fromKey : undefined;
  if (!key) return undefined;
  const parts: string[] = [];
  if (event.ctrlKey || event.metaKey) parts.push('Mod');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

/** Whether the text is a shortcut the user may choose (not taken by the system or the board). */
export function isAllowedShortcut(text: unknown): text is string {
  if (typeof text !== 'string') return false;
  const match = SHORTCUT.exec(text);
  if (!match) return false;
  const [, mod, alt, shift, key] = match;
  const letterOrDigit = key.startsWith('Key') || key.startsWith('Digit');
  if (letterOrDigit && !mod && !alt) return false;
  if (alt && /^F\d/.test(key)) return false;
  if (mod && !alt && key.startsWith('Key')) {
    const letter = key.slice(3);
    if (MOD_RESERVED.has(letter) && (!shift || MOD_SHIFT_RESERVED.has(letter))) return false;
  }
  return !REFUSED.has(text);
}

/** The shortcut as shown: "Ctrl + Shift + F" ("⌘" for "Mod" on a Mac). */
export function shortcutLabel(text: string, mac = false): string {
  return text
    .split('+')
    .map((part) => (part === 'Mod' ? (mac ? '⌘' : 'Ctrl') : part.replace(/^(?:Key|Digit)/, '')))
    .join(' + ');
}

/** Whether the event presses the shortcut (never for a repeat, during composition or with AltGraph). */
export function matchesShortcut(event: ShortcutKeyEvent, shortcut: string): boolean {
  if (event.repeat || event.isComposing || event.getModifierState?.('AltGraph')) return false;
  return shortcutFromKey(event) === shortcut;
}
