// The board's own keys: Space held pans, and the arrow keys on a selection handle resize the
// selection. The picture preview closes itself on Escape; the tools' keys and Escape on the board
// are actions of the board's owner.
import { useEffect, useRef, useState, type RefObject } from 'react';
import type { CanvasItem, Viewport } from '../../base/model/document';
import { itemsBounds, resizeRect, scaleIntoBounds, type Corner } from '../../base/model/geometry';
import { useLatestSurface } from './boardContext';

const KEY_IGNORED = 'input, textarea, select, [contenteditable="true"], [contenteditable=""], [role="dialog"], button, video, audio';

export function useBoardKeys(canvasRef: RefObject<{ items: CanvasItem[]; viewport: Viewport }>) {
  const latest = useLatestSurface();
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
      }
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
  }, []);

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
    const current = canvasRef.current;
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
