// Geometry of the board: viewport arithmetic, rectangles, culling, resizing and snapping, the
// shapes' own coordinates and selection groups. Pure functions over plain values.
import type { CanvasItem, Point, Viewport } from './document';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 4;
/** Board pixels around the visible area in which items stay mounted. */
export const CULL_MARGIN = 250;
/** The smallest width and height of a resized or drawn selection, in canvas units. */
export const MIN_ITEM_SIZE = 24;

export function clampZoom(zoom: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
}

export function toCanvasPoint(point: Point, viewport: Viewport): Point {
  return { x: (point.x - viewport.x) / viewport.zoom, y: (point.y - viewport.y) / viewport.zoom };
}

export function toBoardPoint(point: Point, viewport: Viewport): Point {
  return { x: point.x * viewport.zoom + viewport.x, y: point.y * viewport.zoom + viewport.y };
}

/** The viewport at the clamped zoom that keeps the canvas point under `point` where it is. */
export function zoomAt(viewport: Viewport, point: Point, zoom: number): Viewport {
  const z = clampZoom(zoom);
  const c = toCanvasPoint(point, viewport);
  return { x: point.x - c.x * z, y: point.y - c.y * z, zoom: z };
}

export function itemsBounds(items: readonly Rect[]): Rect | null {
  if (items.length === 0) return null;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const item of items) {
    left = Math.min(left, item.x);
    top = Math.min(top, item.y);
    right = Math.max(right, item.x + item.width);
    bottom = Math.max(bottom, item.y + item.height);
  }
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** Shows all the items, at most at 125 %, with room around them, slightly above the centre. */
export function fitViewport(items: readonly Rect[], width: number, height: number): Viewport {
  const b = itemsBounds(items);
  if (!b) return { x: 0, y: 0, zoom: 1 };
  const z = clampZoom(Math.min(1.25, Math.max(100, width - 160) / b.width, Math.max(100, height - 180) / b.height));
  return { x: (width - b.width * z) / 2 - b.x * z, y: (height - b.height * z) / 2 - b.y * z - 15, zoom: z };
}

export function rectFromPoints(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

/** Overlapping or touching rectangles (shared edges count). */
export function rectsTouch(a: Rect, b: Rect): boolean {
  return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
}

/** The canvas rectangle the board shows, grown by the culling margin on every side. */
export function nearViewportRect(viewport: Viewport, board: Size): Rect {
  const z = viewport.zoom;
  return {
    x: (-viewport.x - CULL_MARGIN) / z,
    y: (-viewport.y - CULL_MARGIN) / z,
    width: (board.width + 2 * CULL_MARGIN) / z,
    height: (board.height + 2 * CULL_MARGIN) / z,
  };
}

export function isNearViewport(item: Rect, viewport: Viewport, board: Size): boolean {
  return rectsTouch(item, nearViewportRect(viewport, board));
}

// ---------------------------------------------------------------------------------------------
// Resizing, moving and snapping

export type Corner = 'nw' | 'ne' | 'sw' | 'se';
export const CORNERS: readonly Corner[] = ['nw', 'ne', 'sw', 'se'];

export function resizeRect(b: Rect, corner: Corner, dx: number, dy: number, keepRatio: boolean): Rect {
  const west = corner.includes('w');
  const north = corner.includes('n');
  let w = west ? Math.max(MIN_ITEM_SIZE, b.width - dx) : Math.max(MIN_ITEM_SIZE, b.width + dx);
  let h = north ? Math.max(MIN_ITEM_SIZE, b.height - dy) : Math.max(MIN_ITEM_SIZE, b.height + dy);
  if (keepRatio) {
    const s = Math.max(
      MIN_ITEM_SIZE / b.width,
      MIN_ITEM_SIZE / b.height,
      Math.abs(dx / b.width) >= Math.abs(dy / b.height) ? w / b.width : h / b.height,
    );
    w = b.width * s;
    h = b.height * s;
  }
  return { x: west ? b.x + b.width - w : b.x, y: north ? b.y + b.height - h : b.y, width: w, height: h };
}

export function scaleIntoBounds<T extends Rect>(item: T, from: Rect, to: Rect): T {
  const sx = to.width / from.width;
  const sy = to.height / from.height;
  return {
    ...item,
    x: to.x + (item.x - from.x) * sx,
    y: to.y + (item.y - from.y) * sy,
    width: item.width * sx,
    height: item.height * sy,
  };
}

/**
 * The current items with the geometry of the moved ones (those named in `ids`, unlocked) taken
 * over; everything else keeps its current value, so changes made elsewhere during a drag survive.
 */
export function mergeGeometry(
  current: readonly CanvasItem[],
  moved: readonly CanvasItem[],
  ids: readonly string[],
): CanvasItem[] {
  const wanted = new Set(ids);
  const byId = new Map(moved.map((item) => [item.id, item] as const));
  let changed = false;
  const result = current.map((item) => {
    const other = byId.get(item.id);
    if (!wanted.has(item.id) || !other || item.locked) return item;
    if (item.x === other.x && item.y === other.y && item.width === other.width && item.height === other.height) return item;
    changed = true;
    return { ...item, x: other.x, y: other.y, width: other.width, height: other.height };
  });
  return changed ? result : (current as CanvasItem[]);
}

export interface SnapGuide {
  /** "x": a vertical line at an x position; "y": a horizontal line at a y position. */
  axis: 'x' | 'y';
  position: number;
  from: number;
  to: number;
}

export interface SnapResult {
  dx: number;
  dy: number;
  guides: SnapGuide[];
}

export const SNAP_THRESHOLD = 6;
export const SNAP_REACH = 160;

function gap(aStart: number, aEnd: number, bStart: number, bEnd: number): number {
  return Math.max(0, bStart - aEnd, aStart - bEnd);
}

/** Aligns the moving box's edges or centre with another item's within 6 board pixels. */
export function snapMove(bounds: Rect, others: readonly Rect[], dx: number, dy: number, zoom: number): SnapResult {
  const threshold = SNAP_THRESHOLD / zoom;
  const reach = SNAP_REACH / zoom;
  const box = { x: bounds.x + dx, y: bounds.y + dy, width: bounds.width, height: bounds.height };
  const result: SnapResult = { dx, dy, guides: [] };
  for (const axis of ['x', 'y'] as const) {
    const start = axis === 'x' ? box.x : box.y;
    const size = axis === 'x' ? box.width : box.height;
    const otherStart = axis === 'x' ? box.y : box.x;
    const otherSize = axis === 'x' ? box.height : box.width;
    const own = [start, start + size / 2, start + size];
    let best: { diff: number; target: Rect; position: number } | null = null;
    for (const target of others) {
      const tStart = axis === 'x' ? target.x : target.y;
      const tSize = axis === 'x' ? target.width : target.height;
      const tOtherStart = axis === 'x' ? target.y : target.x;
      const tOtherSize = axis === 'x' ? target.height : target.width;
      if (gap(otherStart, otherStart + otherSize, tOtherStart, tOtherStart + tOtherSize) > reach) continue;
      for (const position of [tStart, tStart + tSize / 2, tStart + tSize]) {
        for (const mine of own) {
          const diff = position - mine;
          if (Math.abs(diff) > threshold) continue;
          if (best === null || Math.abs(diff) < Math.abs(best.diff)) best = { diff, target, position };
        }
      }
    }
    if (!best) continue;
    const t = best.target;
    const tOtherStart = axis === 'x' ? t.y : t.x;
    const tOtherEnd = tOtherStart + (axis === 'x' ? t.height : t.width);
    const guide: SnapGuide = {
      axis,
      position: best.position,
      from: Math.min(otherStart, tOtherStart) - 10 / zoom,
      to: Math.max(otherStart + otherSize, tOtherEnd) + 10 / zoom,
    };
    if (axis === 'x') result.dx += best.diff;
    else result.dy += best.diff;
    result.guides.push(guide);
  }
  return result;
}

/** The ids with every item sharing a `groupId` with one of them, in item order. */
export function expandGroups(items: readonly CanvasItem[], ids: Iterable<string>): string[] {
  const wanted = new Set(ids);
  const groups = new Set<string>();
  for (const item of items) if (wanted.has(item.id) && item.groupId !== undefined) groups.add(item.groupId);
  const result: string[] = [];
  for (const item of items) {
    if (wanted.has(item.id) || (item.groupId !== undefined && groups.has(item.groupId))) result.push(item.id);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Shapes in item coordinates

export interface Line {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

type ShapeFields = Pick<CanvasItem, 'width' | 'height' | 'arrowAxis' | 'flipX' | 'flipY' | 'strokeWidth' | 'points'>;

export function arrowEndpoints(item: ShapeFields): Line {
  const w = item.width;
  const h = item.height;
  const a = Math.min(12, w / 4, h / 4);
  const axis = item.arrowAxis ?? (w <= 24 ? 'vertical' : h <= 24 ? 'horizontal' : 'diagonal');
  const vertical = axis === 'vertical';
  const horizontal = axis === 'horizontal';
  return {
    x1: vertical ? w / 2 : item.flipX ? w - a : a,
    x2: vertical ? w / 2 : item.flipX ? a : w - a,
    y1: horizontal ? h / 2 : item.flipY ? h - a : a,
    y2: horizontal ? h / 2 : item.flipY ? a : h - a,
  };
}

export function pathPoints(item: ShapeFields): Point[] {
  const p = (item.strokeWidth ?? 2) / 2 + 1;
  const w = Math.max(0, item.width - 2 * p);
  const h = Math.max(0, item.height - 2 * p);
  const values = item.points ?? [];
  const result: Point[] = [];
  for (let i = 0; i + 1 < values.length; i += 2) {
    const u = item.flipX ? 1 - values[i] : values[i];
    const v = item.flipY ? 1 - values[i + 1] : values[i + 1];
    result.push({ x: p + u * w, y: p + v * h });
  }
  return result;
}

function num(value: number): string {
  const rounded = Math.round(value * 100) / 100;
  return String(Object.is(rounded, -0) ? 0 : rounded);
}

function pt(point: Point): string {
  return `${num(point.x)} ${num(point.y)}`;
}

/** SVG path data of a smooth curve through the points (quadratic segments to the midpoints). */
export function smoothPathData(points: readonly Point[]): string {
  if (points.length === 0) return '';
  if (points.length === 1) return `M${pt(points[0])}L${pt(points[0])}`;
  if (points.length === 2) return `M${pt(points[0])}L${pt(points[1])}`;
  let data = `M${pt(points[0])}`;
  for (let i = 1; i < points.length - 1; i++) {
    const mid = { x: (points[i].x + points[i + 1].x) / 2, y: (points[i].y + points[i + 1].y) / 2 };
    data += `Q${pt(points[i])} ${pt(mid)}`;
  }
  return data + `L${pt(points[points.length - 1])}`;
}

/** The same curve as `smoothPathData` on a 2D drawing context. */
export function drawSmoothPath(
  context: Pick<CanvasRenderingContext2D, 'moveTo' | 'lineTo' | 'quadraticCurveTo'>,
  points: readonly Point[],
): void {
  if (points.length === 0) return;
  context.moveTo(points[0].x, points[0].y);
  if (points.length === 1) {
    context.lineTo(points[0].x, points[0].y);
    return;
  }
  for (let i = 1; i < points.length - 1; i++) {
    const mid = { x: (points[i].x + points[i + 1].x) / 2, y: (points[i].y + points[i + 1].y) / 2 };
    context.quadraticCurveTo(points[i].x, points[i].y, mid.x, mid.y);
  }
  const last = points[points.length - 1];
  context.lineTo(last.x, last.y);
}
