// The board's pointer gestures (pan, resize, draw, move, marquee) as transitions: a press, a move
// or a release and the gesture so far give the gesture after it and what the board must do. Nothing
// here touches the page; usePointerGestures reads the events and carries the effects out.
import type { CanvasItem, Point, Viewport } from '../../base/model/document';
import {
  expandGroups,
  itemsBounds,
  mergeGeometry,
  rectFromPoints,
  rectsTouch,
  resizeRect,
  scaleIntoBounds,
  snapMove,
  toCanvasPoint,
  type Corner,
  type Rect,
  type SnapGuide,
} from '../../base/model/geometry';

export type GestureKind = 'pan' | 'resize' | 'draw' | 'move' | 'select';

/** Geometry a gesture on a live canvas shows over the items until it ends, by item id. */
export type GeometryOverlay = Map<string, Partial<CanvasItem>>;

export interface Gesture {
  kind: GestureKind;
  corner?: Corner;
  /** The bounds of the selection at the press. */
  bounds: Rect | null;
  /** A drawing tool took the gesture: null, or whether it wants every move from the press on. */
  draw: { samplesEveryMove: boolean } | null;
  /** Where the press was, in board pixels. */
  start: Point;
  viewport: Viewport;
  items: readonly CanvasItem[];
  ids: string[];
  selectedIdSet: Set<string>;
  originalById: Map<string, CanvasItem>;
  originalSelection: string[];
  /** A short press on a video plays or pauses it. */
  tapVideo: boolean;
  /** A short press on a list line's marker toggles the line. */
  tapLine: { itemId: string; lineStart: number } | null;
  /** The pointer went past the drag threshold (or a drawing took a move). */
  changed: boolean;
  geometry: GeometryOverlay | null;
  lastItems: CanvasItem[] | null;
  pointerId: number;
  projectId: string;
}

/** What the board does for a transition, in order. */
export type GestureEffect =
  /** The press is the board's: no default action, no bubbling, the board takes the focus. */
  | { type: 'claim' }
  | { type: 'select'; ids: string[] }
  /** Asks the drawing tool for a session starting at the canvas point. */
  | { type: 'beginDraw'; start: Point }
  | { type: 'drawMove'; point: Point }
  /** The drawing ends (`finish`: the session is told, with `cancelled`); its preview goes. */
  | { type: 'endDraw'; finish: boolean; cancelled: boolean }
  | { type: 'capture' }
  | { type: 'releaseCapture' }
  | { type: 'panning'; on: boolean }
  | { type: 'viewport'; viewport: Viewport }
  | { type: 'marquee'; rect: Rect | null }
  | { type: 'guides'; guides: SnapGuide[] }
  | { type: 'overlay'; overlay: GeometryOverlay | null }
  | { type: 'items'; items: CanvasItem[]; commit: boolean }
  | { type: 'conflict' }
  | { type: 'toggleVideo' }
  | { type: 'toggleLine'; itemId: string; lineStart: number };

export interface Transition {
  gesture: Gesture | null;
  effects: GestureEffect[];
}

/** A press: what ending the gesture it found running does (its own effects), then the new one's. */
export interface PressTransition extends Transition {
  ended: GestureEffect[];
}

/** The board as a press finds it. */
export interface BoardState {
  items: readonly CanvasItem[];
  viewport: Viewport;
  projectId: string;
  selectedIds: readonly string[];
  tool: string;
  readOnly: boolean;
  spaceHeld: boolean;
  /** Immersive, where a plain press on the board drags the window. */
  windowDrag: boolean;
}

export interface Modifiers {
  shiftKey: boolean;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
}

export interface PressEvent extends Modifiers {
  button: number;
  pointerId: number;
  /** In board pixels. */
  point: Point;
  /** The press fell on something the board leaves to itself (a button, a field, the toolbar). */
  leftAlone: boolean;
  hitId: string | null;
  corner?: Corner;
  /** The press fell on a list line's marker: where the line starts. */
  lineStart: number | null;
  /** The pressed item holds a video element. */
  video: boolean;
}

export interface MoveEvent extends Modifiers {
  pointerId: number;
  point: Point;
}

/** The canvas and the settings as a move or a release finds them. */
export interface Present {
  items: readonly CanvasItem[];
  projectId: string;
  snapping: boolean;
  live: boolean;
}

export const DRAG_THRESHOLD = 3;
const GEOMETRY_FIELDS = ['x', 'y', 'width', 'height'] as const;

const unchanged = (gesture: Gesture | null): Transition => ({ gesture, effects: [] });

export function pressGesture(running: Gesture | null, event: PressEvent, board: BoardState): PressTransition {
  if (event.button !== 0 && event.button !== 1) return { ...unchanged(running), ended: [] };
  if (running && running.pointerId !== event.pointerId) return { ...unchanged(running), ended: [] };
  // A press of the gesture's own pointer means its release never arrived: that gesture ended.
  const ended = running ? releaseGesture(running, { pointerId: running.pointerId, point: event.point, cancelled: true }, board).effects : [];
  if (event.lineStart === null && event.leftAlone) return { gesture: null, effects: [], ended };
  const hit = event.hitId ? board.items.find((item) => item.id === event.hitId) : undefined;
  if (board.windowDrag && event.button === 0 && !board.spaceHeld && hit?.type !== 'video') return { gesture: null, effects: [], ended };
  const effects: GestureEffect[] = [{ type: 'claim' }];

  const { corner } = event;
  const { tool } = board;
  let kind: GestureKind;
  if (board.readOnly || event.button === 1 || board.spaceHeld || tool === 'hand') kind = 'pan';
  else if (corner) kind = 'resize';
  else if (tool !== 'select') kind = 'draw';
  else if (hit) kind = 'move';
  else kind = 'select';

  const modifier = event.shiftKey || event.metaKey || event.ctrlKey;
  const selectedSet = new Set(board.selectedIds);
  let selection = [...board.selectedIds];
  let originalSelection: string[] = [];
  if (kind !== 'pan' && kind !== 'draw' && hit) {
    const group = expandGroups(board.items, [hit.id]);
    if (modifier && !corner) {
      selection = selectedSet.has(hit.id)
        ? selection.filter((id) => !group.includes(id))
        : [...selection, ...group.filter((id) => !selection.includes(id))];
      effects.push({ type: 'select', ids: selection });
    } else if (!selectedSet.has(hit.id)) {
      selection = group;
      effects.push({ type: 'select', ids: selection });
    }
  } else if (kind !== 'pan' && kind !== 'resize' && !modifier) {
    if (selection.length) {
      selection = [];
      effects.push({ type: 'select', ids: [] });
    }
  }
  if (kind === 'select' && modifier) originalSelection = selection;

  const selectedIdSet = new Set(selection);
  const chosen = board.items.filter((item) => selectedIdSet.has(item.id));
  const noModifier = !modifier && !event.altKey;
  const gesture: Gesture = {
    kind,
    corner,
    bounds: itemsBounds(chosen),
    draw: null,
    start: event.point,
    viewport: board.viewport,
    items: board.items,
    ids: selection,
    selectedIdSet,
    originalById: new Map(board.items.map((item) => [item.id, item] as const)),
    originalSelection,
    tapVideo: kind === 'move' && hit?.type === 'video' && noModifier && event.video,
    tapLine: kind === 'move' && event.lineStart !== null && hit && !modifier ? { itemId: hit.id, lineStart: event.lineStart } : null,
    changed: false,
    geometry: null,
    lastItems: null,
    pointerId: event.pointerId,
    projectId: board.projectId,
  };
  if (kind === 'draw') effects.push({ type: 'beginDraw', start: toCanvasPoint(event.point, board.viewport) });
  effects.push({ type: 'capture' });
  if (kind === 'pan') effects.push({ type: 'panning', on: true });
  return { gesture, effects, ended };
}

/** The gesture once the drawing tool answered its `beginDraw` (null: it declined). */
export function withDrawSession(gesture: Gesture, session: { samplesEveryMove: boolean } | null): Gesture {
  return { ...gesture, draw: session ? { samplesEveryMove: session.samplesEveryMove } : null };
}

export function moveGesture(gesture: Gesture | null, event: MoveEvent, present: Present): Transition {
  if (!gesture || event.pointerId !== gesture.pointerId || gesture.projectId !== present.projectId) return unchanged(gesture);
  const { point } = event;
  if (gesture.kind === 'draw' && gesture.draw && (gesture.changed || gesture.draw.samplesEveryMove)) {
    return { gesture: { ...gesture, changed: true }, effects: [{ type: 'drawMove', point: toCanvasPoint(point, gesture.viewport) }] };
  }
  const d = { x: point.x - gesture.start.x, y: point.y - gesture.start.y };
  let g = gesture;
  if (!g.changed) {
    if (Math.hypot(d.x, d.y) < DRAG_THRESHOLD) return unchanged(gesture);
    g = { ...g, changed: true, tapVideo: false, tapLine: null };
  }
  switch (g.kind) {
    case 'pan':
      return { gesture: g, effects: [{ type: 'viewport', viewport: { x: g.viewport.x + d.x, y: g.viewport.y + d.y, zoom: g.viewport.zoom } }] };
    case 'draw':
      return { gesture: g, effects: [{ type: 'drawMove', point: toCanvasPoint(point, g.viewport) }] };
    case 'select': {
      const a = toCanvasPoint(g.start, g.viewport);
      const b = toCanvasPoint(point, g.viewport);
      const area = rectFromPoints(a, b);
      const touched = g.items.filter((item) => rectsTouch(item, area)).map((item) => item.id);
      const united = [...g.originalSelection, ...touched.filter((id) => !g.originalSelection.includes(id))];
      return {
        gesture: g,
        effects: [
          { type: 'marquee', rect: rectFromPoints(g.start, point) },
          { type: 'select', ids: expandGroups(g.items, united) },
        ],
      };
    }
    default:
      break;
  }
  // move and resize
  const chosen = g.ids.map((id) => g.originalById.get(id)).filter((item): item is CanvasItem => !!item);
  if (chosen.length === 0 || chosen.some((item) => item.locked)) return unchanged(g);
  const effects: GestureEffect[] = [];
  let dx = d.x / g.viewport.zoom;
  let dy = d.y / g.viewport.zoom;
  const updates = new Map<string, CanvasItem>();
  if (g.kind === 'move') {
    if (g.bounds && present.snapping && !event.altKey) {
      const others = present.items.filter((item) => !g.selectedIdSet.has(item.id));
      const snapped = snapMove(g.bounds, others, dx, dy, g.viewport.zoom);
      dx = snapped.dx;
      dy = snapped.dy;
      effects.push({ type: 'guides', guides: snapped.guides });
    } else {
      effects.push({ type: 'guides', guides: [] });
    }
    for (const item of chosen) updates.set(item.id, { ...item, x: item.x + dx, y: item.y + dy });
  } else if (g.bounds && g.corner) {
    const box = resizeRect(g.bounds, g.corner, dx, dy, event.shiftKey);
    for (const item of chosen) updates.set(item.id, scaleIntoBounds(item, g.bounds, box));
  }
  if (present.live) {
    const geometry: GeometryOverlay = new Map();
    const fields = g.kind === 'move' ? (['x', 'y'] as const) : GEOMETRY_FIELDS;
    for (const [id, item] of updates) {
      const original = g.originalById.get(id)!;
      const change: Partial<CanvasItem> = {};
      for (const field of fields) if (item[field] !== original[field]) change[field] = item[field];
      if (Object.keys(change).length) geometry.set(id, change);
    }
    effects.push({ type: 'overlay', overlay: geometry });
    return { gesture: { ...g, geometry }, effects };
  }
  const next = present.items.map((item) => {
    const moved = updates.get(item.id);
    return moved && !item.locked ? { ...item, x: moved.x, y: moved.y, width: moved.width, height: moved.height } : item;
  });
  effects.push({ type: 'items', items: next, commit: false });
  return { gesture: { ...g, lastItems: next }, effects };
}

export interface ReleaseEvent {
  pointerId: number;
  point: Point;
  /** The pointer was cancelled or lost its capture: nothing is taken as a tap, nothing live is applied. */
  cancelled: boolean;
}

export function releaseGesture(gesture: Gesture | null, event: ReleaseEvent, present: Pick<Present, 'items' | 'projectId'>): Transition {
  if (!gesture || event.pointerId !== gesture.pointerId) return unchanged(gesture);
  const g = gesture;
  const { cancelled } = event;
  const effects: GestureEffect[] = [];
  const same = g.projectId === present.projectId;
  if (!cancelled && g.tapVideo && same) {
    if (Math.hypot(event.point.x - g.start.x, event.point.y - g.start.y) < DRAG_THRESHOLD) effects.push({ type: 'toggleVideo' });
  }
  if (!cancelled && g.tapLine && same) effects.push({ type: 'toggleLine', ...g.tapLine });
  effects.push({ type: 'guides', guides: [] });
  if (g.draw) effects.push({ type: 'endDraw', finish: same, cancelled });
  if (g.geometry && !cancelled && same && g.geometry.size > 0) {
    const byId = new Map(present.items.map((item) => [item.id, item] as const));
    let conflict = false;
    for (const [id, change] of g.geometry) {
      const now = byId.get(id);
      const before = g.originalById.get(id)!;
      if (!now || now.locked) conflict = true;
      else for (const field of Object.keys(change) as (keyof CanvasItem)[]) if (now[field] !== before[field]) conflict = true;
    }
    const geometry = g.geometry;
    if (conflict) effects.push({ type: 'conflict' });
    else
      effects.push({
        type: 'items',
        items: present.items.map((item) => {
          const change = geometry.get(item.id);
          return change ? { ...item, ...change } : item;
        }),
        commit: true,
      });
  }
  effects.push({ type: 'overlay', overlay: null });
  if (g.lastItems && same) effects.push({ type: 'items', items: mergeGeometry(present.items, g.lastItems, g.ids), commit: true });
  effects.push({ type: 'releaseCapture' }, { type: 'marquee', rect: null }, { type: 'panning', on: false });
  return { gesture: null, effects };
}
