// Reordering canvas rows by dragging them with the pointer, or with Alt+ArrowUp / Alt+ArrowDown.
// The order is stored by `moveRow`; this hook only follows the pointer, shows where the row would
// land and swallows the click that ends a drag.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { moveRow, type OrderedRow, type Placement } from './order';

/** Pixels the pointer must travel before a press becomes a drag. */
export const DRAG_THRESHOLD = 6;
/** How far above or below the row group a pointer still picks the nearest row of the group. */
export const GROUP_REACH = 36;
/** Distance from the list's top or bottom edge that scrolls it, and the scroll per move. */
export const SCROLL_EDGE = 24;
export const SCROLL_STEP = 12;

/** What the rows show while a drag is under way. */
export interface DragView {
  id: string;
  target: string | null;
  placement: Placement;
  blocked: boolean;
}

interface DragState extends DragView {
  pointer: number;
  startX: number;
  startY: number;
  moved: boolean;
  element: HTMLElement;
}

export interface RowReorderOptions {
  /** Every row the drag may land on (the listed rows, with their kinds). */
  rows: readonly OrderedRow[];
  accountId: string | null;
  /** No drag starts, and a running one ends, while busy. */
  busy: boolean;
  /** The scrolling list holding the row groups. */
  listRef: RefObject<HTMLElement | null>;
  /** Called after a move was stored. */
  onMoved: () => void;
}

/** The attribute every draggable row carries with its row id; `data-kind` carries its kind. */
export const ROW_KEY = 'data-canvas-key';

function rowUnder(list: HTMLElement, x: number, y: number, dragged: HTMLElement): HTMLElement | null {
  const hit = document.elementFromPoint(x, y)?.closest<HTMLElement>(`[${ROW_KEY}]`);
  if (hit && list.contains(hit)) return hit;
  const group = dragged.closest<HTMLElement>('[data-row-group]');
  if (!group) return null;
  const listBox = list.getBoundingClientRect();
  const groupBox = group.getBoundingClientRect();
  if (x < listBox.left || x > listBox.right || y < groupBox.top - GROUP_REACH || y > groupBox.bottom + GROUP_REACH) return null;
  let nearest: HTMLElement | null = null;
  let distance = Infinity;
  for (const row of group.querySelectorAll<HTMLElement>(`[${ROW_KEY}]`)) {
    const box = row.getBoundingClientRect();
    const d = y < box.top ? box.top - y : y > box.bottom ? y - box.bottom : 0;
    if (d < distance) {
      distance = d;
      nearest = row;
    }
  }
  return nearest;
}

function sameView(a: DragView | null, b: DragView | null): boolean {
  return a === b || (!!a && !!b && a.id === b.id && a.target === b.target && a.placement === b.placement && a.blocked === b.blocked);
}

export function useRowReorder({ rows, accountId, busy, listRef, onMoved }: RowReorderOptions) {
  const drag = useRef<DragState | null>(null);
  const swallowClick = useRef(false);
  const [view, setView] = useState<DragView | null>(null);
  const latest = useRef({ rows, accountId, onMoved });
  useLayoutEffect(() => {
    latest.current = { rows, accountId, onMoved };
  });
  const focusAfterMove = useRef<string | null>(null);
  const release = useRef<(() => void) | null>(null);

  const show = useCallback((next: DragView | null) => setView((current) => (sameView(current, next) ? current : next)), []);

  const end = useCallback(() => {
    const state = drag.current;
    drag.current = null;
    if (state) {
      try {
        if (state.element.hasPointerCapture(state.pointer)) state.element.releasePointerCapture(state.pointer);
      } catch {
        // The element may be gone already.
      }
    }
    release.current?.();
    release.current = null;
    show(null);
  }, [show]);

  useEffect(() => () => release.current?.(), []);

  // A change of account or of the busy state drops a drag in progress.
  useEffect(() => {
    if (drag.current) end();
  }, [accountId, busy, end]);

  // Escape and the window losing focus end a drag without moving anything.
  useEffect(() => {
    if (!view) return undefined;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        end();
      }
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', end);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', end);
    };
  }, [view, end]);

  const onPointerMove = useCallback(
    (event: PointerEvent) => {
      const state = drag.current;
      const list = listRef.current;
      if (!state || !list || event.pointerId !== state.pointer) return;
      if (!state.moved) {
        if (Math.hypot(event.clientX - state.startX, event.clientY - state.startY) < DRAG_THRESHOLD) return;
        state.moved = true;
        // Captured only once it is a drag: a capture from the press would send the click of a
        // plain press to the row instead of its button.
        try {
          state.element.setPointerCapture(state.pointer);
        } catch {
          // The window listeners follow the pointer all the same.
        }
      }
      const under = rowUnder(list, event.clientX, event.clientY, state.element);
      const kind = state.element.getAttribute('data-kind');
      const underId = under?.getAttribute(ROW_KEY) ?? null;
      const isTarget = !!under && underId !== state.id && under.getAttribute('data-kind') === kind;
      state.target = isTarget ? underId : null;
      state.blocked = !isTarget && underId !== state.id;
      if (under && isTarget) {
        const box = under.getBoundingClientRect();
        state.placement = event.clientY < box.top + box.height / 2 ? 'before' : 'after';
      }
      const listBox = list.getBoundingClientRect();
      if (event.clientY - listBox.top < SCROLL_EDGE) list.scrollTop -= SCROLL_STEP;
      else if (listBox.bottom - event.clientY < SCROLL_EDGE) list.scrollTop += SCROLL_STEP;
      show({ id: state.id, target: state.target, placement: state.placement, blocked: state.blocked });
    },
    [listRef, show],
  );

  const onPointerUp = useCallback(
    (event: PointerEvent) => {
      const state = drag.current;
      if (!state || event.pointerId !== state.pointer) return;
      end();
      if (!state.moved) return;
      swallowClick.current = true;
      const { rows: all, accountId: account, onMoved: moved } = latest.current;
      if (state.target && moveRow(all, state.id, state.target, account, state.placement)) moved();
    },
    [end],
  );

  const onPointerCancel = useCallback(
    (event: PointerEvent) => {
      if (drag.current && event.pointerId === drag.current.pointer) end();
    },
    [end],
  );

  const onPointerDown = useCallback(
    (id: string, event: ReactPointerEvent<HTMLElement>) => {
      swallowClick.current = false;
      if (busy || event.button !== 0 || drag.current) return;
      drag.current = { id, pointer: event.pointerId, startX: event.clientX, startY: event.clientY, target: null, placement: 'before', blocked: false, moved: false, element: event.currentTarget };
      // While a press lasts, the window follows the pointer (also before the row captures it).
      const move = (e: PointerEvent) => handlers.current.move(e);
      const up = (e: PointerEvent) => handlers.current.up(e);
      const cancel = (e: Event) => handlers.current.cancel(e as PointerEvent);
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
      window.addEventListener('pointercancel', cancel);
      window.addEventListener('lostpointercapture', cancel, true);
      release.current = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
        window.removeEventListener('pointercancel', cancel);
        window.removeEventListener('lostpointercapture', cancel, true);
      };
    },
    [busy],
  );
  const handlers = useRef({ move: onPointerMove, up: onPointerUp, cancel: onPointerCancel });
  useLayoutEffect(() => {
    handlers.current = { move: onPointerMove, up: onPointerUp, cancel: onPointerCancel };
  });

  /** Put on the list in the capture phase: the click that ends a drag does not open the row. */
  const onClickCapture = useCallback((event: { preventDefault(): void; stopPropagation(): void }) => {
    if (!swallowClick.current) return;
    swallowClick.current = false;
    event.preventDefault();
    event.stopPropagation();
  }, []);

  /** Alt+ArrowUp / Alt+ArrowDown on a row of `listed` (the rows in their shown order). */
  const onRowKeyDown = useCallback(
    (id: string, listed: readonly OrderedRow[], event: KeyboardEvent<HTMLElement>) => {
      if (!event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') || busy) return;
      event.preventDefault();
      const index = listed.findIndex((row) => row.id === id);
      const neighbour = listed[event.key === 'ArrowUp' ? index - 1 : index + 1];
      if (index < 0 || !neighbour) return;
      const { rows: all, accountId: account, onMoved: moved } = latest.current;
      if (moveRow(all, id, neighbour.id, account)) {
        focusAfterMove.current = id;
        moved();
      }
    },
    [busy],
  );

  // The moved row keeps the keyboard focus after the list re-renders in its new order.
  useLayoutEffect(() => {
    const id = focusAfterMove.current;
    if (!id) return;
    focusAfterMove.current = null;
    const item = [...(listRef.current?.querySelectorAll<HTMLElement>(`[${ROW_KEY}]`) ?? [])].find((element) => element.getAttribute(ROW_KEY) === id);
    const row = item?.querySelector<HTMLElement>('button');
    if (row && document.activeElement !== row) row.focus();
  });

  return {
    view,
    rowHandlers: (id: string) => ({
      onPointerDown: (event: ReactPointerEvent<HTMLElement>) => onPointerDown(id, event),
    }),
    onClickCapture,
    onRowKeyDown,
  };
}
