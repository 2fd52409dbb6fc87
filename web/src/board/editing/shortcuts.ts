// Where the board's keys stay with the element: the targets that type or use keys of their own.
// Which key runs which action is the action table's (boardActions.ts).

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
