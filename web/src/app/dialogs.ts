// The main view's dialogs: one open at a time, opened through `openDialog` with one of these kinds.

export const DIALOG_KINDS = [
  'import',
  'item',
  'new',
  'rename',
  'deleteProject',
  'deleteCanvas',
  'deleteLegacy',
  'share',
  'settings',
  'account',
  'update',
  'feedback',
  'help',
  'leaveCollaboration',
] as const;

export type DialogKind = (typeof DIALOG_KINDS)[number];

/** An open dialog: its kind and what that dialog needs (a canvas id, a row, a settings page…). */
export type DialogState = { kind: DialogKind } & Record<string, unknown>;

export type OpenDialog = (kind: DialogKind, options?: Record<string, unknown>) => void;

/** Dialogs that stay usable while the workspace switches. */
export function dialogUsableWhileSwitching(kind: DialogKind): boolean {
  return kind === 'account' || kind === 'settings';
}
