// The board's keys: Space held pans, Escape closes the picture preview, V and H pick the select and
// hand tools, and the arrow keys on a selection handle resize the selection.
import { useEffect, useRef, useState, type RefObject } from 'react';
import type { CanvasItem, Viewport } from '../../base/model/document';
import { itemsBounds, resizeRect, scaleIntoBounds, type Corner } from '../../base/model/geometry';

const KEY_IGNORED = 'input, textarea, select, [contenteditable="true"], [contenteditable=""], [role="dialog"], button, video, audio';

/** The board's key callbacks (always the latest). */
export interface KeyCallbacks {
  onToolChange?: (tool: string) => void;
  onItemsChange?: (items: CanvasItem[], commit?: boolean) => void;
}

export function useBoardKeys(
  boardRef: RefObject<HTMLDivElement | null>,
  latest: RefObject<KeyCallbacks>,
  projectRef: RefObject<{ items: CanvasItem[]; viewport: Viewport }>,
  closePreview: () => void,
) {
  const [spaceHeld, setSpaceHeld] = useState(false);
  const spaceRef = useRef(false);
  spaceRef.current = spaceHeld;

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const target = event.target as Element | null;
      if (target instanceof Element && target.closest(KEY_IGNORED)) return;
      if (event.key === ' ' || event.code === 'Space') {
        event.preventDefault();
        setSpaceHeld(true);
        return;
      }
      if (event.key === 'Escape') {
        closePreview();
        return;
      }
      const board = boardRef.current;
      if (!board || !(target instanceof Node) || !board.contains(target)) return;
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const key = event.key.toLowerCase();
      if (key === 'v') latest.current.onToolChange?.('select');
      else if (key === 'h') latest.current.onToolChange?.('hand');
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key === ' ' || event.code === 'Space') setSpaceHeld(false);
    };
    const onBlur = () => setSpaceHeld(false);
    window.addEventListener('keydown', onKeyDown);
    window.addEventListener('keyup', onKeyUp);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      window.removeEventListener('keyup', onKeyUp);
      window.removeEventListener('blur', onBlur);
    };
  }, [boardRef, latest, closePreview]);

  /** Arrow keys on a selection handle: the selection grows or shrinks from that corner. */
  const keyResize = (corner: Corner, selected: ReadonlySet<string>, event: React.KeyboardEvent) => {
    const step = event.altKey ? 10 : 1;
    let dx = 0;
    let dy = 0;
    if (event.key === 'ArrowLeft') dx = -step;
    else if (event.key === 'ArrowRight') dx = step;
    else if (event.key === 'ArrowUp') dy = -step;
    else if (event.key === 'ArrowDown') dy = step;
    else return;
    event.preventDefault();
    event.stopPropagation();
    const current = projectRef.current;
    const chosen = current.items.filter((item) => selected.has(item.id));
    const bounds = itemsBounds(chosen);
    if (!bounds || chosen.some((item) => item.locked)) return;
    // Towards the arrow: a west or north corner grows when moved left or up.
    const box = resizeRect(bounds, corner, dx, dy, event.shiftKey);
    latest.current.onItemsChange?.(
      current.items.map((item) => (selected.has(item.id) ? scaleIntoBounds(item, bounds, box) : item)),
      true,
    );
  };

  return { spaceHeld, spaceRef, keyResize };
}
