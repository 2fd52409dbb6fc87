// Drawing tools: the items they create, the geometry of drawn shapes and arrows, and the pen's
// stroke simplification.
import { translate } from '../../base/i18n/translate';
import { ITEM_DEFAULTS, newId, nowIso, type ArrowAxis, type CanvasItem, type Point } from '../../base/model/document';
import { DEFAULT_PEN, type PenPreferences } from '../../base/preferences/record';
import { MIN_ITEM_SIZE, rectFromPoints, type Rect } from '../../base/model/geometry';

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

/**
 * The farthest-point search of the Douglas–Peucker method over one stroke: a tree of bounding
 * boxes over blocks of consecutive points lets a search skip every block that cannot hold a point
 * farther from the line than the best one found so far. The answer is exactly the plain scan's
 * (the greatest distance as the scan computes it, the first such point in order), while strokes
 * that keep many points (zig-zags) no longer cost a full scan per retained point.
 */
class FarthestPoints {
  private static readonly BLOCK = 16;
  private readonly xs: Float64Array;
  private readonly ys: Float64Array;
  private readonly size: number;
  /** Per tree node: minX, minY, maxX, maxY; node 1 is the root, node n's children 2n and 2n+1. */
  private readonly boxes: Float64Array;
  private readonly leaves: number;

  constructor(points: readonly Point[]) {
    const count = points.length;
    this.xs = new Float64Array(count);
    this.ys = new Float64Array(count);
    for (let k = 0; k < count; k += 1) {
      this.xs[k] = points[k].x;
      this.ys[k] = points[k].y;
    }
    const blocks = Math.max(1, Math.ceil(count / FarthestPoints.BLOCK));
    let leaves = 1;
    while (leaves < blocks) leaves *= 2;
    this.leaves = leaves;
    this.size = count;
    this.boxes = new Float64Array(leaves * 2 * 4);
    for (let node = 1; node < leaves * 2; node += 1) {
      this.boxes.set([Infinity, Infinity, -Infinity, -Infinity], node * 4);
    }
    for (let b = 0; b < blocks; b += 1) {
      const at = (leaves + b) * 4;
      const end = Math.min(count, (b + 1) * FarthestPoints.BLOCK);
      for (let k = b * FarthestPoints.BLOCK; k < end; k += 1) this.extend(at, this.xs[k], this.ys[k], this.xs[k], this.ys[k]);
    }
    for (let node = leaves - 1; node >= 1; node -= 1) {
      const at = node * 4;
      for (const child of [node * 2, node * 2 + 1]) {
        const c = child * 4;
        this.extend(at, this.boxes[c], this.boxes[c + 1], this.boxes[c + 2], this.boxes[c + 3]);
      }
    }
  }

  private extend(at: number, minX: number, minY: number, maxX: number, maxY: number): void {
    const boxes = this.boxes;
    if (minX < boxes[at]) boxes[at] = minX;
    if (minY < boxes[at + 1]) boxes[at + 1] = minY;
    if (maxX > boxes[at + 2]) boxes[at + 2] = maxX;
    if (maxY > boxes[at + 3]) boxes[at + 3] = maxY;
  }

  /** The inner point of (i, j) farthest from the line through points i and j, with its distance. */
  farthest(i: number, j: number): { index: number; distance: number } {
    const { xs, ys } = this;
    const xi = xs[i];
    const yi = ys[i];
    const dx = xs[j] - xi;
    const dy = ys[j] - yi;
    const length = Math.hypot(dx, dy);
    const cross = xs[j] * yi - ys[j] * xi;
    const distanceOf = (k: number) =>
      length === 0 ? Math.hypot(xs[k] - xi, ys[k] - yi) : Math.abs(dy * xs[k] - dx * ys[k] + cross) / length;
    // The greatest `distanceOf` any point of a box can have. Every step of the line formula is a
    // rounding of a function monotone in x and in y, so its computed value over a box lies between
    // its computed values at two opposite corners: the bound is exact, without any margin. The
    // distance to a single point gets a small margin instead.
    const bound = (at: number): number => {
      const boxes = this.boxes;
      const minX = boxes[at];
      const minY = boxes[at + 1];
      const maxX = boxes[at + 2];
      const maxY = boxes[at + 3];
      if (length === 0) {
        const far = Math.hypot(Math.max(Math.abs(minX - xi), Math.abs(maxX - xi)), Math.max(Math.abs(minY - yi), Math.abs(maxY - yi)));
        return far * (1 + 1e-12) + 1e-300;
      }
      const high = dy * (dy >= 0 ? maxX : minX) - dx * (dx >= 0 ? minY : maxY) + cross;
      const low = dy * (dy >= 0 ? minX : maxX) - dx * (dx >= 0 ? maxY : minY) + cross;
      return Math.max(Math.abs(high), Math.abs(low)) / length;
    };

    let best = -1;
    let bestDistance = -1;
    const from = i + 1;
    const to = j - 1;
    const block = FarthestPoints.BLOCK;
    // Depth-first over the nodes overlapping [from, to], in point order; a node whose box cannot
    // beat the best distance is skipped (a later point must be strictly farther to win).
    const stack: number[] = [1, 0, this.leaves * block - 1];
    while (stack.length > 0) {
      const hi = stack.pop() as number;
      const lo = stack.pop() as number;
      const node = stack.pop() as number;
      if (hi < from || lo > to || lo >= this.size) continue;
      if (bestDistance >= 0 && bound(node * 4) <= bestDistance) continue;
      if (node >= this.leaves) {
        const end = Math.min(hi, to);
        for (let k = Math.max(lo, from); k <= end; k += 1) {
          const distance = distanceOf(k);
          if (distance > bestDistance) {
            bestDistance = distance;
            best = k;
          }
        }
        continue;
      }
      const mid = (lo + hi + 1) / 2;
      stack.push(node * 2 + 1, mid, hi, node * 2, lo, mid - 1);
    }
    return { index: best, distance: bestDistance };
  }

  /**
   * Douglas–Peucker with an explicit stack: the retained indices flagged in stroke order. With
   * `kept`, each retained inner point also gets the largest tolerance that still retains it: the
   * smallest split distance on its way down. Each segment is split at its farthest point whatever
   * the tolerance, so a larger tolerance only stops the splitting earlier: a pass at any larger
   * tolerance retains exactly the points whose recorded tolerance exceeds it.
   */
  simplify(tolerance: number, kept?: Float64Array): Uint8Array {
    const count = this.size;
    const keep = new Uint8Array(count);
    keep[0] = 1;
    keep[count - 1] = 1;
    const stack: number[] = [0, count - 1, Infinity];
    while (stack.length > 0) {
      const limit = stack.pop() as number;
      const j = stack.pop() as number;
      const i = stack.pop() as number;
      if (j - i < 2) continue;
      const { index, distance } = this.farthest(i, j);
      if (distance > tolerance) {
        keep[index] = 1;
        const within = Math.min(distance, limit);
        if (kept) kept[index] = within;
        stack.push(i, index, within, index, j, within);
      }
    }
    return keep;
  }
}

function retained(points: readonly Point[], keep: Uint8Array): Point[] {
  const result: Point[] = [];
  for (let k = 0; k < points.length; k += 1) if (keep[k]) result.push({ x: points[k].x, y: points[k].y });
  return result;
}

/** Douglas–Peucker with an explicit stack; retained points in stroke order. */
export function simplifyStroke(points: readonly Point[], tolerance: number): Point[] {
  if (points.length <= 2) return points.map((p) => ({ x: p.x, y: p.y }));
  return retained(points, new FarthestPoints(points).simplify(tolerance));
}

export interface SimplifyReport {
  points: Point[];
  /** Simplification passes run (1 when the first one fitted the limit). */
  passes: number;
  /** The tolerance of the pass whose points were kept: every sample lies within it of them. */
  tolerance: number;
}

/**
 * A doubling pass that leaves fewer points than this, after a pass that left more than the limit,
 * has flattened the drawing itself: a dense zig-zag shading falls to its two ends as soon as the
 * tolerance passes its height. The smallest tolerance between the two passes that fits the limit is
 * taken instead.
 */
const COLLAPSED_POINTS = MAX_PATH_POINTS / 2;

function keptCount(keep: Uint8Array): number {
  let count = 0;
  for (let k = 0; k < keep.length; k += 1) count += keep[k];
  return count;
}

/**
 * The smallest tolerance above a pass's that leaves at most `MAX_PATH_POINTS`, and what it keeps.
 * The points a pass keeps fall as a step function of the tolerance, stepping at the recorded
 * tolerances of the points the lower pass kept (see `FarthestPoints.simplify`); the boundary a
 * bisection between the two passes closes in on is the (limit − 1)th largest of them, read off
 * exactly here without further passes.
 */
function smallestFitting(keep: Uint8Array, kept: Float64Array): { keep: Uint8Array; tolerance: number } {
  const last = keep.length - 1;
  const steps: number[] = [];
  for (let k = 1; k < last; k += 1) if (keep[k]) steps.push(kept[k]);
  steps.sort((a, b) => b - a);
  // The ends stay; more inner points than this would pass the limit.
  const tolerance = steps[MAX_PATH_POINTS - 2];
  const fit = new Uint8Array(keep.length);
  fit[0] = 1;
  fit[last] = 1;
  for (let k = 1; k < last; k += 1) if (keep[k] && kept[k] > tolerance) fit[k] = 1;
  return { keep: fit, tolerance };
}

/**
 * Simplification that doubles its tolerance until at most `MAX_PATH_POINTS` remain. When a doubling
 * would collapse the stroke (fewer than `COLLAPSED_POINTS` left after a pass over the limit), the
 * smallest tolerance between the two passes that fits the limit is taken instead, so the stroke
 * keeps as much of its drawing as the limit allows; every sample lies within the kept tolerance.
 */
export function simplifyWithPasses(points: readonly Point[], tolerance: number): SimplifyReport {
  const unique: Point[] = [];
  for (const point of points) {
    const last = unique[unique.length - 1];
    if (!last || last.x !== point.x || last.y !== point.y) unique.push(point);
  }
  if (unique.length <= 2) return { points: unique.map((p) => ({ x: p.x, y: p.y })), passes: 1, tolerance };
  // One search tree serves every pass: each pass simplifies the same deduplicated points.
  const search = new FarthestPoints(unique);
  const kept = new Float64Array(unique.length);
  let keep = search.simplify(tolerance, kept);
  let passes = 1;
  let epsilon = tolerance;
  while (keptCount(keep) > MAX_PATH_POINTS) {
    const doubled = epsilon === 0 ? 0.5 : epsilon * 2;
    const next = search.simplify(doubled, kept);
    passes += 1;
    if (keptCount(next) < COLLAPSED_POINTS) {
      // The recorded tolerances of the last pass's points are those of `keep`'s pass above it:
      // a point kept by both keeps its value, and `next` keeps only points `keep` kept.
      const fit = smallestFitting(keep, kept);
      return { points: retained(unique, fit.keep), passes, tolerance: fit.tolerance };
    }
    epsilon = doubled;
    keep = next;
  }
  return { points: retained(unique, keep), passes, tolerance: epsilon };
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
