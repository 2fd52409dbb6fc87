// Drawing tools: the items they create, the geometry of drawn shapes and arrows, and the pen's
// stroke simplification.
import { translate } from '../i18n/translate';
import { ITEM_DEFAULTS, newId, nowIso, type ArrowAxis, type CanvasItem, type Point } from '../model/document';
import { DEFAULT_PEN, type PenPreferences } from '../preferences/record';
import { MIN_ITEM_SIZE, rectFromPoints, type Rect } from '../model/geometry';

export type Tool = 'select' | 'hand' | 'text' | 'arrow' | 'rectangle' | 'ellipse' | 'triangle' | 'diamond' | 'pen';
export type ShapeTool = 'rectangle' | 'ellipse' | 'triangle' | 'diamond';
export const SHAPE_TOOLS: readonly ShapeTool[] = ['rectangle', 'ellipse', 'triangle', 'diamond'];

export type Pen = PenPreferences;
export { DEFAULT_PEN };
export const PEN_WIDTH = { min: 1, max: 20 } as const;
export const MAX_PATH_POINTS = 2_000;
export const PALETTE = ['#000000', '#ffffff', '#526fe8', '#e05b60', '#e6b94a', '#2fac6c', '#9567c5'] as const;

/** Choosing the active drawing tool again returns to selection. */
export function toggleTool(current: Tool, chosen: Tool): Tool {
  return current === chosen ? 'select' : chosen;
}

export function isValidPen(value: unknown): value is Pen {
  if (typeof value !== 'object' || value === null) return false;
  const { color, opacity, width } = value as Record<string, unknown>;
  return (
    typeof color === 'string' && /^#[0-9A-Fa-f]{6}$/.test(color) &&
    typeof opacity === 'number' && Number.isFinite(opacity) && opacity >= 0 && opacity <= 1 &&
    Number.isInteger(width) && (width as number) >= PEN_WIDTH.min && (width as number) <= PEN_WIDTH.max
  );
}

function shapeTitle(tool: ShapeTool | 'arrow'): string {
  switch (tool) {
    case 'rectangle': return translate('矩形');
    case 'ellipse': return translate('圆形');
    case 'triangle': return translate('三角形');
    case 'diamond': return translate('菱形');
    default: return translate('箭头');
  }
}

function axisOf(width: number, height: number): ArrowAxis {
  if (width <= MIN_ITEM_SIZE) return 'vertical';
  if (height <= MIN_ITEM_SIZE) return 'horizontal';
  return 'diagonal';
}

/** The item a drawing tool creates over the rectangle. */
export function newDrawnItem(tool: 'text' | ShapeTool | 'arrow', rect: Rect, flipX = false, flipY = false): CanvasItem {
  const base = { id: newId(), createdAt: nowIso(), x: rect.x, y: rect.y, width: rect.width, height: rect.height };
  if (tool === 'text') {
    return { ...base, type: 'text', title: translate('文字'), textStyle: 'plain', content: '', fontSize: ITEM_DEFAULTS.textToolFontSize };
  }
  const item: CanvasItem = {
    ...base,
    type: 'shape',
    title: shapeTitle(tool),
    shape: tool,
    fill: tool === 'arrow' ? 'none' : ITEM_DEFAULTS.shapeFill,
    stroke: ITEM_DEFAULTS.shapeStroke,
    strokeWidth: ITEM_DEFAULTS.strokeWidth,
    flipX,
    flipY,
  };
  if (tool === 'arrow') item.arrowAxis = axisOf(rect.width, rect.height);
  return item;
}

/** The default box of a click with a drawing tool, its top-left corner at the point. */
export function defaultDrawRect(tool: 'text' | ShapeTool | 'arrow', point: Point): Rect {
  return {
    x: point.x,
    y: point.y,
    width: tool === 'text' ? 240 : 160,
    height: tool === 'text' ? 64 : tool === 'arrow' ? 24 : 120,
  };
}

export interface ArrowBox extends Rect {
  flipX: boolean;
  flipY: boolean;
  arrowAxis: ArrowAxis;
}

/** The box of an arrow dragged from start to end; a short axis is 24 thick, centred on the line. */
export function arrowFromDrag(start: Point, end: Point, constrain: boolean): ArrowBox {
  let a = end.x - start.x;
  let b = end.y - start.y;
  if (constrain) {
    const angle = Math.round(Math.atan2(b, a) / (Math.PI / 4)) * (Math.PI / 4);
    const length = Math.hypot(a, b);
    a = Math.cos(angle) * length;
    b = Math.sin(angle) * length;
  }
  const vertical = Math.abs(a) < MIN_ITEM_SIZE && Math.abs(b) >= MIN_ITEM_SIZE;
  const horizontal = Math.abs(b) < MIN_ITEM_SIZE;
  return {
    x: vertical ? start.x + a / 2 - MIN_ITEM_SIZE / 2 : Math.min(start.x, start.x + a),
    y: horizontal ? start.y + b / 2 - MIN_ITEM_SIZE / 2 : Math.min(start.y, start.y + b),
    width: Math.max(MIN_ITEM_SIZE, Math.abs(a)),
    height: Math.max(MIN_ITEM_SIZE, Math.abs(b)),
    flipX: a < 0,
    flipY: b < 0,
    arrowAxis: vertical ? 'vertical' : horizontal ? 'horizontal' : 'diagonal',
  };
}

/** The drawing a drag from the press point to the current point gives (arrows, boxes, squares). */
export function dragDrawing(item: CanvasItem, start: Point, current: Point, shift: boolean): CanvasItem {
  if (item.shape === 'arrow') {
    return { ...item, ...arrowFromDrag(start, current, shift) };
  }
  let r = rectFromPoints(start, current);
  if (shift) {
    const side = Math.max(r.width, r.height, MIN_ITEM_SIZE);
    r = {
      x: current.x < start.x ? start.x - side : start.x,
      y: current.y < start.y ? start.y - side : start.y,
      width: side,
      height: side,
    };
  }
  const next: CanvasItem = {
    ...item,
    x: r.x,
    y: r.y,
    width: Math.max(MIN_ITEM_SIZE, r.width),
    height: Math.max(MIN_ITEM_SIZE, r.height),
  };
  if (item.type === 'shape') {
    next.flipX = current.x < start.x;
    next.flipY = current.y < start.y;
  }
  return next;
}

/** Douglas–Peucker with an explicit stack; retained points in stroke order. */
export function simplifyStroke(points: readonly Point[], tolerance: number): Point[] {
  const count = points.length;
  if (count <= 2) return points.map((p) => ({ x: p.x, y: p.y }));
  const keep = new Uint8Array(count);
  keep[0] = 1;
  keep[count - 1] = 1;
  const stack: number[] = [0, count - 1];
  while (stack.length > 0) {
    const j = stack.pop() as number;
    const i = stack.pop() as number;
    if (j - i < 2) continue;
    const pi = points[i];
    const pj = points[j];
    const dx = pj.x - pi.x;
    const dy = pj.y - pi.y;
    const length = Math.hypot(dx, dy);
    const cross = pj.x * pi.y - pj.y * pi.x;
    let best = -1;
    let bestDistance = -1;
    for (let k = i + 1; k < j; k += 1) {
      const p = points[k];
      const distance = length === 0 ? Math.hypot(p.x - pi.x, p.y - pi.y) : Math.abs(dy * p.x - dx * p.y + cross) / length;
      if (distance > bestDistance) {
        bestDistance = distance;
        best = k;
      }
    }
    if (bestDistance > tolerance) {
      keep[best] = 1;
      stack.push(i, best, best, j);
    }
  }
  const result: Point[] = [];
  for (let k = 0; k < count; k += 1) if (keep[k]) result.push({ x: points[k].x, y: points[k].y });
  return result;
}

export interface SimplifyReport {
  points: Point[];
  /** Simplification passes run (1 when the first one fitted the limit). */
  passes: number;
}

/** Simplification that doubles its tolerance until at most `MAX_PATH_POINTS` remain. */
export function simplifyWithPasses(points: readonly Point[], tolerance: number): SimplifyReport {
  const unique: Point[] = [];
  for (const point of points) {
    const last = unique[unique.length - 1];
    if (!last || last.x !== point.x || last.y !== point.y) unique.push(point);
  }
  let result = simplifyStroke(unique, tolerance);
  let passes = 1;
  let epsilon = tolerance;
  while (result.length > MAX_PATH_POINTS) {
    epsilon = epsilon === 0 ? 0.5 : epsilon * 2;
    result = simplifyStroke(unique, epsilon);
    passes += 1;
  }
  return { points: result, passes };
}

export function simplifyToLimit(points: readonly Point[], tolerance: number): Point[] {
  return simplifyWithPasses(points, tolerance).points;
}

function unit(value: number, min: number, extent: number): number {
  return extent === 0 ? 0.5 : Math.round(((value - min) / extent) * 100_000) / 100_000;
}

/** The path item of a pen stroke, or null for no points. */
export function penPathItem(points: readonly Point[], pen: Pen, zoom = 1): CanvasItem | null {
  if (points.length === 0) return null;
  const q = simplifyToLimit(points, 0.6 / Math.max(zoom, 0.01));
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of q) {
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x);
    maxY = Math.max(maxY, p.y);
  }
  const w = maxX - minX;
  const h = maxY - minY;
  const d = pen.width / 2 + 1;
  const flat: number[] = [];
  for (const p of q) flat.push(unit(p.x, minX, w), unit(p.y, minY, h));
  return {
    id: newId(),
    type: 'shape',
    shape: 'path',
    title: translate('画笔'),
    createdAt: nowIso(),
    x: minX - d,
    y: minY - d,
    width: w + 2 * d,
    height: h + 2 * d,
    points: flat,
    fill: 'none',
    stroke: pen.color,
    strokeOpacity: pen.opacity,
    strokeWidth: pen.width,
  };
}

/** Appends the canvas point when it lies at least half a board pixel from the last one. */
export function appendStrokePoint(stroke: Point[], point: Point, zoom: number): boolean {
  const last = stroke[stroke.length - 1];
  if (last && Math.hypot(point.x - last.x, point.y - last.y) < 0.5 / zoom) return false;
  stroke.push(point);
  return true;
}
