// The main view's keyboard shortcuts on the board: which action a key event asks for, given what
// the page is doing. Mod is Control or Command on every system.
import { matchesShortcut, type ShortcutKeyEvent } from '../../base/preferences/shortcuts';
import type { Tool } from './drawing';

export type BoardAction =
  | { kind: 'immersive' }
  | { kind: 'copy' }
  | { kind: 'paste' }
  | { kind: 'undo' }
  | { kind: 'redo' }
  | { kind: 'save' }
  | { kind: 'selectAll' }
  | { kind: 'group' }
  | { kind: 'ungroup' }
  | { kind: 'duplicate' }
  | { kind: 'layer'; mode: 'front' | 'forward' | 'backward' | 'back' }
  | { kind: 'delete' }
  | { kind: 'escape' }
  | { kind: 'tool'; tool: Tool }
  | { kind: 'fit' };

export interface ShortcutContext {
  /** The workspace switches, or the account-only view shows the local workspace. */
  blocked: boolean;
  canvasOpen: boolean;
  /** A dialog or a context menu is open. */
  overlayOpen: boolean;
  immersive: boolean;
  hasSelection: boolean;
  /** The key's target lies in an input, text area, select, editable element, dialog, audio or video. */
  typing: boolean;
  /** The key's target lies in an input, text area, select, editable element or dialog. */
  inTextField: boolean;
  /** Text is selected in the page. */
  textSelected: boolean;
  immersiveShortcut: string;
}

export interface BoardKeyEvent extends ShortcutKeyEvent {
  code?: string;
}

const TOOL_KEYS: Record<string, Tool> = { v: 'select', h: 'hand', n: 'text', t: 'text', r: 'rectangle', a: 'arrow' };

/** Whether the element is one where keys type or belong to the element. */
export function isTypingTarget(target: EventTarget | null, withMedia = true): boolean {
  const element = target as Element | null;
  if (!element || typeof element.closest !== 'function') return false;
  const selector = withMedia
    ? 'input, textarea, select, [contenteditable=""], [contenteditable="true"], dialog, [role="dialog"], audio, video'
    : 'input, textarea, select, [contenteditable=""], [contenteditable="true"], dialog, [role="dialog"]';
  if ((element as HTMLElement).isContentEditable) return true;
  return element.closest(selector) !== null;
}

/** The action a key event asks the board for, or null. */
export function boardShortcut(event: BoardKeyEvent, context: ShortcutContext): BoardAction | null {
  if (context.blocked) return null;
  if (context.canvasOpen && !context.overlayOpen && !context.inTextField && matchesShortcut(event, context.immersiveShortcut)) {
    return { kind: 'immersive' };
  }
  const mod = event.ctrlKey || event.metaKey;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  const free = !context.overlayOpen && !context.immersive;
  if (mod && !event.altKey && key === 'c') {
    return context.hasSelection && free && !context.inTextField && !context.textSelected ? { kind: 'copy' } : null;
  }
  if (mod && !event.altKey && key === 'v') {
    return context.canvasOpen && free && !context.inTextField ? { kind: 'paste' } : null;
  }
  if (!context.canvasOpen || !free || context.typing) return null;
  if (mod && !event.altKey) {
    const rightBracket = key === ']' || key === '}' || event.code === 'BracketRight';
    const leftBracket = key === '[' || key === '{' || event.code === 'BracketLeft';
    if (rightBracket || leftBracket) {
      if (!context.hasSelection) return null;
      if (rightBracket) return { kind: 'layer', mode: event.shiftKey ? 'front' : 'forward' };
      return { kind: 'layer', mode: event.shiftKey ? 'back' : 'backward' };
    }
    switch (key) {
      case 'z': return { kind: event.shiftKey ? 'redo' : 'undo' };
      case 'y': return { kind: 'redo' };
      case 's': return { kind: 'save' };
      case 'a': return { kind: 'selectAll' };
      case 'g': return { kind: event.shiftKey ? 'ungroup' : 'group' };
      case 'd': return { kind: 'duplicate' };
      default: return null;
    }
  }
  if (mod || event.altKey) return null;
  if (key === 'Delete' || key === 'Backspace') return { kind: 'delete' };
  if (key === 'Escape') return { kind: 'escape' };
  if (key === 'f') return { kind: 'fit' };
  const tool = TOOL_KEYS[key];
  return tool ? { kind: 'tool', tool } : null;
}
