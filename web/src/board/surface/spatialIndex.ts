// A uniform grid over the canvas for culling: which items touch a rectangle, in canvas order,
// without visiting every item. Following a new items array costs one pass of identity checks;
// only items whose geometry changed move between cells, and a change of order or count rebuilds.
import { rectsTouch, type Rect } from '../../base/model/geometry';

/** Canvas units per grid cell. */
export const CELL = 512;
/** An item spanning more cells than this is kept in one list that every query checks. */
const MAX_CELLS = 64;

interface Placed {
  x: number;
  y: number;
  width: number;
  height: number;
  id: string;
}

export class SpatialIndex<T extends Placed> {
  private items: readonly T[] = [];
  private cells = new Map<number, number[]>();
  private wide: number[] = [];
  private positions = new Map<string, number>();
  private marks = new Uint32Array(0);
  private stamp = 0;

  constructor(items: readonly T[]) {
    this.rebuild(items);
  }

  /** Follows a new items array; returns false (and rebuilds) when ids or their order changed. */
  update(items: readonly T[]): boolean {
    const old = this.items;
    if (items === old) return true;
    if (items.length !== old.length) {
      this.rebuild(items);
      return false;
    }
    for (let i = 0; i < items.length; i++) {
      const a = old[i];
      const b = items[i];
      if (a === b) continue;
      if (a.id !== b.id) {
        this.rebuild(items);
        return false;
      }
      if (a.x !== b.x || a.y !== b.y || a.width !== b.width || a.height !== b.height) {
        this.remove(i, a);
        this.insert(i, b);
      }
    }
    this.items = items;
    return true;
  }

  /** The items touching the rectangle (edges count), in array order. */
  query(area: Rect): T[] {
    return this.queryPositions(area).map((index) => this.items[index]);
  }

  /** The item at a position of the array it follows. */
  at(position: number): T {
    return this.items[position];
  }

  /** The position of an item in the array, or undefined. */
  positionOf(id: string): number | undefined {
    return this.positions.get(id);
  }

  /** The positions of the items touching the rectangle, ascending. */
  queryPositions(area: Rect): number[] {
    const found: number[] = [];
    this.stamp = (this.stamp + 1) >>> 0;
    if (this.stamp === 0) {
      this.marks.fill(0);
      this.stamp = 1;
    }
    const take = (index: number) => {
      if (this.marks[index] === this.stamp) return;
      this.marks[index] = this.stamp;
      if (rectsTouch(this.items[index], area)) found.push(index);
    };
    const [x0, y0, x1, y1] = span(area);
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > this.cells.size) {
      // A query wider than the occupied cells walks the cells instead.
      for (const [key, list] of this.cells) {
        const cx = keyX(key);
        const cy = keyY(key);
        if (cx >= x0 && cx <= x1 && cy >= y0 && cy <= y1) for (const index of list) take(index);
      }
    } else {
      for (let cy = y0; cy <= y1; cy++) {
        for (let cx = x0; cx <= x1; cx++) {
          const list = this.cells.get(key(cx, cy));
          if (list) for (const index of list) take(index);
        }
      }
    }
    for (const index of this.wide) take(index);
    return found.sort((a, b) => a - b);
  }

  private rebuild(items: readonly T[]): void {
    this.items = items;
    this.cells = new Map();
    this.wide = [];
    this.positions = new Map(items.map((item, index) => [item.id, index] as const));
    this.marks = new Uint32Array(items.length);
    this.stamp = 0;
    items.forEach((item, index) => this.insert(index, item));
  }

  private insert(index: number, item: Rect): void {
    const [x0, y0, x1, y1] = span(item);
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > MAX_CELLS) {
      this.wide.push(index);
      return;
    }
    for (let cy = y0; cy <= y1; cy++) {
      for (let cx = x0; cx <= x1; cx++) {
        const k = key(cx, cy);
        const list = this.cells.get(k);
        if (list) list.push(index);
        else this.cells.set(k, [index]);
      }
    }
  }

  private remove(index: number, item: Rect): void {
    const [x0, y0, x1, y1] = span(item);
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > MAX_CELLS) {
      this.wide = this.wide.filter((i) => i !== index);
      return;
    }
    for (let cy = y0; cy <= y1; cy++) {
      for (let cx = x0; cx <= x1; cx++) {
        const k = key(cx, cy);
        const list = this.cells.get(k);
        if (!list) continue;
        const at = list.indexOf(index);
        if (at >= 0) list.splice(at, 1);
        if (list.length === 0) this.cells.delete(k);
      }
    }
  }
}

// Cell coordinates are clamped to ±2^20 cells, so a key is one exact integer.
const LIMIT = 1 << 20;

function cell(v: number): number {
  const c = Math.floor(v / CELL);
  return Number.isFinite(c) ? Math.max(-LIMIT, Math.min(LIMIT, c)) : c > 0 ? LIMIT : -LIMIT;
}

function span(r: Rect): [number, number, number, number] {
  return [cell(r.x), cell(r.y), cell(r.x + r.width), cell(r.y + r.height)];
}

function key(cx: number, cy: number): number {
  return (cx + LIMIT) * (2 * LIMIT + 1) + (cy + LIMIT);
}

function keyX(k: number): number {
  return Math.floor(k / (2 * LIMIT + 1)) - LIMIT;
}

function keyY(k: number): number {
  return (k % (2 * LIMIT + 1)) - LIMIT;
}
