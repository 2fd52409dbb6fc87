// The desktop shell shows the `title` of what the pointer rests on as a tooltip of its own, above
// the page: over an open menu, popover or dialog it would hide the entries. Each of those holds
// the window's tooltips off while it is open; the shell hears only when the first opens and when
// the last closes (told once the opening and closing of one moment have settled).
import { useEffect } from 'react';
import { currentShell } from '../bridge/flag';

let open = 0;
let told = true;
let pending = false;

function tellShell(): void {
  pending = false;
  const shown = open === 0;
  if (shown === told) return;
  told = shown;
  currentShell()?.window?.setTooltips?.(shown).catch(() => {
    // A shell that cannot hold them off leaves its tooltips as they are.
  });
}

function count(change: number): void {
  open += change;
  if (pending) return;
  pending = true;
  queueMicrotask(tellShell);
}

/** Holds the window's native tooltips off while `active` (an open menu, popover or dialog). */
export function useNativeTooltipsOff(active = true): void {
  useEffect(() => {
    if (!active) return undefined;
    count(1);
    return () => count(-1);
  }, [active]);
}
