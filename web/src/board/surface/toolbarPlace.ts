// Where the board toolbar sits: centred on the board as it is without the selection's actions, so
// that its tools stay where they are when a selection appears and the actions join it; it grows to
// the right, and moves left only as far as it must to stay on the board.
import { useLayoutEffect, type RefObject } from 'react';

/** The least room kept between the toolbar and the board's sides. */
export const TOOLBAR_EDGE = 8;

/**
 * The toolbar's left edge on a board `boardWidth` wide, for a toolbar `width` wide of which `joined`
 * is the selection's actions (with their gap).
 */
export function toolbarLeft(boardWidth: number, width: number, joined: number): number {
  const centred = (boardWidth - (width - joined)) / 2;
  return Math.max(TOOLBAR_EDGE, Math.min(centred, boardWidth - TOOLBAR_EDGE - width));
}

/** Keeps the toolbar `bar` placed by `toolbarLeft` while it or its board changes size. */
export function useToolbarPlace(bar: RefObject<HTMLElement | null>, joined: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const element = bar.current;
    const board = element?.parentElement;
    if (!element || !board || typeof ResizeObserver === 'undefined') return undefined;
    const place = () => {
      const actions = joined.current;
      const extra = actions && actions.offsetWidth > 0 ? actions.offsetWidth + (parseFloat(getComputedStyle(element).columnGap) || 0) : 0;
      element.style.left = `${toolbarLeft(board.clientWidth, element.offsetWidth, extra)}px`;
      element.style.transform = 'none';
    };
    // Size changes are reported after layout and before paint, so a selection's actions never
    // show the toolbar in its old place first.
    const observer = new ResizeObserver(place);
    observer.observe(element);
    observer.observe(board);
    return () => observer.disconnect();
  }, [bar, joined]);
}
