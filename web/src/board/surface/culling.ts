// Which items the board mounts: those near the visible area (found through the spatial index),
// the selected ones and the one being edited. While the view moves in a drawn gesture — the zoom
// changes, or a view of many items pans — the mounted set stays as it is, hidden but for the item
// being edited, and the board's stand-in layer draws every item near the view: each step then
// moves one drawing by its transform, and no item is mounted, laid out, painted or composited.
// Once the view has rested, the mounted set follows the culling again, adding new items a batch a
// frame (the stand-in draws the rest until they are in): MOUNT_CHUNK at first, then as many as are
// mounted already (up to 8 × MOUNT_CHUNK), so a large view mounts in a few batches — each batch
// costs a frame that lays out and reconciles every mounted item, whatever the batch's size.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { CanvasItem, Viewport } from '../../base/model/document';
import { nearViewportRect, type Rect, type Size } from '../../base/model/geometry';
import { SpatialIndex } from './spatialIndex';

/** How long the view must rest before the board lays out again for it. */
export const SETTLE_MS = 160;
/** New items mounted by the first batch while the mounted set catches up with the culling. */
export const MOUNT_CHUNK = 400;
/**
 * Mounted items from which a pan is drawn: the items it would mount, lay out and paint at its
 * steps then cost nothing. A page shown without compositing layers paints every item again at
 * every step of a pan, so there a smaller view is drawn too; a view below these pans as it is.
 */
export const DRAWN_PAN_ITEMS = 200;
export const DRAWN_PAN_ITEMS_WITHOUT_LAYERS = 60;

/** The mounted items from which a pan is drawn on a page with or without layers. */
export function drawnPanItems(withoutLayers: boolean): number {
  return withoutLayers ? DRAWN_PAN_ITEMS_WITHOUT_LAYERS : DRAWN_PAN_ITEMS;
}

export interface Culling {
  /** The mounted items, in canvas order. */
  visible: readonly CanvasItem[];
  /** The view differs from the one it last rested at (a pan or a zoom goes on). */
  moving: boolean;
  /** The zoom differs from the one it last rested at. */
  zooming: boolean;
  /**
   * The view moves in a drawn gesture (a zoom, or a pan of many items): the mounted set is held
   * and hidden, the stand-in layer draws the view.
   */
  gesture: boolean;
  /** The zoom once it has rested (the current one after a change of canvas). */
  settledZoom: number;
  /** Items may be near the view without being mounted (a drawn gesture, or mounting goes on). */
  holding: boolean;
  /** The view rests and its items are being mounted, a batch a frame: some are not mounted yet. */
  mounting: boolean;
  /** The ids mounted now: in a layout effect, those of this commit (a new set whenever they change). */
  readonly mountedIds: ReadonlySet<string>;
  /**
   * The items touching a canvas rectangle that the stand-in layer draws: in a drawn gesture every
   * one but the item being edited (the mounted ones are hidden), otherwise those not mounted.
   */
  standIns(area: Rect): CanvasItem[];
  /** The items touching a canvas rectangle that a drawn gesture's stand-ins draw: all but the item being edited. */
  gestureStandIns(area: Rect): CanvasItem[];
}

interface Rested {
  projectId: string;
  x: number;
  y: number;
  zoom: number;
}

/** `withoutLayers`: the page is shown without compositing layers (see `drawnPanItems`). */
export function useCulling(
  projectId: string,
  items: readonly CanvasItem[],
  viewport: Viewport,
  size: Size,
  selected: ReadonlySet<string>,
  editingId: string | null,
  withoutLayers = false,
): Culling {
  const indexRef = useRef<SpatialIndex<CanvasItem> | null>(null);
  if (indexRef.current === null) indexRef.current = new SpatialIndex(items);
  else indexRef.current.update(items);
  const index = indexRef.current;

  const { x, y, zoom } = viewport;
  const [rested, setRested] = useState<Rested>(() => ({ projectId, x, y, zoom }));
  const sameCanvas = rested.projectId === projectId;
  const moving = sameCanvas && (rested.x !== x || rested.y !== y || rested.zoom !== zoom);
  const zooming = sameCanvas && rested.zoom !== zoom;
  // Ids mounted by the last commit, and a counter that asks for the next chunk.
  const mounted = useRef<ReadonlySet<string>>(new Set());
  const last = useRef<readonly CanvasItem[]>([]);
  // The mounted set is the one the pan started from: held, it does not change while the pan goes on.
  const panning = moving && !zooming && last.current.length >= drawnPanItems(withoutLayers);
  const gesture = zooming || panning;
  // The view has rested once SETTLE_MS have passed and the next frame still shows it: a frame slower
  // than SETTLE_MS in the middle of a gesture (the gesture's next step comes with that frame) must not
  // end the gesture, or every slow step would mount and lay out the items for a view about to change.
  const shown = useRef(viewport);
  shown.current = viewport;
  useEffect(() => {
    if (sameCanvas && !moving) return;
    let frame = 0;
    const settle = () => {
      const now = shown.current;
      if (now.x === x && now.y === y && now.zoom === zoom) setRested({ projectId, x, y, zoom });
    };
    const timer = setTimeout(
      () => {
        if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(settle);
        else settle();
      },
      sameCanvas ? SETTLE_MS : 0,
    );
    return () => {
      clearTimeout(timer);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [projectId, x, y, zoom, sameCanvas, moving]);

  const [round, nextRound] = useReducer((n: number) => n + 1, 0);
  const pending = useRef(false);

  const cullView = gesture ? null : viewport;
  const visible = useMemo(() => {
    const forced = (item: CanvasItem) => item.id === editingId || selected.has(item.id);
    let next: CanvasItem[];
    let waiting = false;
    if (cullView === null) {
      const keep = mounted.current;
      next = items.filter((item) => keep.has(item.id) || forced(item));
    } else {
      let positions = index.queryPositions(nearViewportRect(cullView, size));
      const extra: number[] = [];
      for (const id of editingId === null ? selected : [...selected, editingId]) {
        const at = index.positionOf(id);
        if (at !== undefined) extra.push(at);
      }
      if (extra.length) positions = [...new Set([...positions, ...extra])].sort((a, b) => a - b);
      next = [];
      let added = 0;
      const keep = mounted.current;
      const batch = Math.min(8 * MOUNT_CHUNK, Math.max(MOUNT_CHUNK, keep.size));
      for (const at of positions) {
        const item = index.at(at);
        if (keep.has(item.id) || forced(item)) next.push(item);
        else if (added < batch) {
          next.push(item);
          added += 1;
        } else waiting = true;
      }
    }
    pending.current = waiting;
    const previous = last.current;
    // Panning within the culling margin keeps the same list, so React re-renders no item.
    if (next.length === previous.length && next.every((item, i) => item === previous[i])) return previous;
    last.current = next;
    return next;
    // `round` asks for the next chunk; `index` follows `items`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, selected, editingId, cullView, size, round]);

  useLayoutEffect(() => {
    mounted.current = new Set(visible.map((item) => item.id));
    if (!pending.current) return;
    const frame = requestAnimationFrame(nextRound);
    return () => cancelAnimationFrame(frame);
  }, [visible, round]);

  const gestureStandIns = (area: Rect) => index.query(area).filter((item) => item.id !== editingId);
  return {
    visible,
    moving,
    zooming,
    gesture,
    settledZoom: sameCanvas ? rested.zoom : viewport.zoom,
    holding: gesture || pending.current,
    mounting: !gesture && pending.current,
    get mountedIds() {
      return mounted.current;
    },
    standIns: (area) => {
      if (gesture) return gestureStandIns(area);
      const shown = mounted.current;
      return index.query(area).filter((item) => !shown.has(item.id));
    },
    gestureStandIns,
  };
}
