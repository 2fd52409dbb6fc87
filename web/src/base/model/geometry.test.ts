import { describe, expect, it } from 'vitest';
import type { CanvasItem } from './document';
import {
  arrowEndpoints,
  clampZoom,
  expandGroups,
  fitViewport,
  isNearViewport,
  itemsBounds,
  mergeGeometry,
  pathPoints,
  rectFromPoints,
  rectsTouch,
  resizeRect,
  scaleIntoBounds,
  smoothPathData,
  snapMove,
  toCanvasPoint,
  zoomAt,
  type Corner,
  type Rect,
} from './geometry';

function item(id: string, x: number, y: number, width = 100, height = 50, extra: Partial<CanvasItem> = {}): CanvasItem {
  return { id, type: 'text', title: id, x, y, width, height, createdAt: '2026-01-01T00:00:00.000Z', ...extra };
}

describe('viewport arithmetic', () => {
  it('maps board and canvas points and zooms about a point', () => {
    const v = { x: 100, y: 50, zoom: 2 };
    expect(toCanvasPoint({ x: 300, y: 250 }, v)).toEqual({ x: 100, y: 100 });
    const z = zoomAt(v, { x: 300, y: 250 }, 3);
    expect(z).toEqual({ x: 0, y: -50, zoom: 3 });
    // The canvas point under the pointer stays under it.
    expect(toCanvasPoint({ x: 300, y: 250 }, z)).toEqual({ x: 100, y: 100 });
  });

  it.each([
    [0.05, 0.1],
    [0.1, 0.1],
    [1, 1],
    [4, 4],
    [8, 4],
  ])('clamps zoom %d to %d', (zoom, clamped) => {
    expect(clampZoom(zoom)).toBe(clamped);
  });

  it('leaves a viewport at zoom 4 unchanged when zooming in further', () => {
    const v = { x: -120, y: 40, zoom: 4 };
    expect(zoomAt(v, { x: 333, y: 222 }, 4.8)).toEqual(v);
  });

  it('clamps a stored zoom of 8 at the first zoom step', () => {
    expect(zoomAt({ x: 0, y: 0, zoom: 8 }, { x: 0, y: 0 }, 8 / 1.2).zoom).toBe(4);
  });

  it('fits items with room around them, never beyond 125 %', () => {
    expect(fitViewport([], 1000, 700)).toEqual({ x: 0, y: 0, zoom: 1 });
    expect(fitViewport([item('a', 0, 0, 24, 24)], 1000, 700)).toEqual({ x: 485, y: 320, zoom: 1.25 });
    const wide = fitViewport([item('a', 100, 0, 1680, 100)], 1000, 700);
    expect(wide.zoom).toBeCloseTo(0.5);
    expect(wide.x).toBeCloseTo(80 - 50);
    expect(wide.y).toBeCloseTo((700 - 50) / 2 - 15);
    // A tiny board still assumes 100 px of room.
    expect(fitViewport([item('a', 0, 0, 200, 200)], 100, 100).zoom).toBe(0.5);
  });

  it('bounds, rectangles and touching edges', () => {
    expect(itemsBounds([])).toBeNull();
    expect(itemsBounds([item('a', 10, 20), item('b', -5, 40, 10, 100)])).toEqual({ x: -5, y: 20, width: 115, height: 120 });
    expect(rectFromPoints({ x: 10, y: 5 }, { x: 2, y: 9 })).toEqual({ x: 2, y: 5, width: 8, height: 4 });
    const a: Rect = { x: 0, y: 0, width: 10, height: 10 };
    expect(rectsTouch(a, { x: 10, y: 10, width: 5, height: 5 })).toBe(true);
    expect(rectsTouch(a, { x: 10.01, y: 0, width: 5, height: 5 })).toBe(false);
    expect(rectsTouch(a, { x: 2, y: 2, width: 1, height: 1 })).toBe(true);
  });

  it('culls to the shown area grown by 250 board pixels', () => {
    const board = { width: 1000, height: 700 };
    const v = { x: 0, y: 0, zoom: 2 };
    // Shown canvas area with margin: x from -125 to 625, y from -125 to 475.
    const cases: [Rect, boolean][] = [
      [{ x: 0, y: 0, width: 10, height: 10 }, true],
      [{ x: 625, y: 0, width: 10, height: 10 }, true],
      [{ x: 625.5, y: 0, width: 10, height: 10 }, false],
      [{ x: -140, y: -140, width: 15, height: 15 }, true],
      [{ x: -140, y: -140, width: 14, height: 14 }, false],
      [{ x: 0, y: 476, width: 10, height: 10 }, false],
    ];
    for (const [rect, near] of cases) expect(isNearViewport(rect, v, board), JSON.stringify(rect)).toBe(near);
  });
});

describe('resizing', () => {
  const b: Rect = { x: 0, y: 0, width: 100, height: 50 };
  it.each<[Corner, number, number, boolean, Rect]>([
    ['se', 20, 10, false, { x: 0, y: 0, width: 120, height: 60 }],
    ['se', -90, -40, false, { x: 0, y: 0, width: 24, height: 24 }],
    ['se', -90, -40, true, { x: 0, y: 0, width: 48, height: 24 }],
    ['nw', 10, 10, false, { x: 10, y: 10, width: 90, height: 40 }],
    ['nw', -100, 0, true, { x: -100, y: -50, width: 200, height: 100 }],
    ['ne', 0, 40, false, { x: 0, y: 26, width: 100, height: 24 }],
    ['sw', 200, 0, false, { x: 76, y: 0, width: 24, height: 50 }],
    ['se', 0, 50, true, { x: 0, y: 0, width: 200, height: 100 }],
  ])('%s by (%d, %d) keep ratio %s', (corner, dx, dy, keep, expected) => {
    expect(resizeRect(b, corner, dx, dy, keep)).toEqual(expected);
  });

  it('scales items into new bounds', () => {
    const moved = scaleIntoBounds(item('a', 50, 25, 50, 25), b, { x: 10, y: 10, width: 200, height: 100 });
    expect([moved.x, moved.y, moved.width, moved.height]).toEqual([110, 60, 100, 50]);
  });

  it('merges moved geometry into current items without undoing other changes', () => {
    const current = [item('a', 0, 0, 10, 10, { title: 'renamed' }), item('b', 5, 5, 10, 10, { locked: true }), item('c', 1, 1)];
    const moved = [item('a', 30, 40, 10, 10), item('b', 50, 50, 10, 10), item('c', 9, 9)];
    const merged = mergeGeometry(current, moved, ['a', 'b']);
    expect(merged[0]).toMatchObject({ title: 'renamed', x: 30, y: 40 });
    expect(merged[1]).toBe(current[1]);
    expect(merged[2]).toBe(current[2]);
    expect(mergeGeometry(current, current, ['a'])).toBe(current);
  });
});

describe('snapMove', () => {
  const box: Rect = { x: 0, y: 0, width: 100, height: 50 };
  it('aligns the centre with another left edge within 6 / zoom and draws a guide', () => {
    const other: Rect = { x: 204, y: 100, width: 50, height: 50 };
    // Moving by 150: the centre lands at 200, four units from the other's left edge.
    const result = snapMove(box, [other], 150, 0, 1);
    expect(result.dx).toBe(154);
    expect(result.guides).toEqual([{ axis: 'x', position: 204, from: -10, to: 160 }]);
  });

  it('finds nothing beyond the threshold and ignores far items on the other axis', () => {
    expect(snapMove(box, [{ x: 207, y: 100, width: 50, height: 50 }], 150, 0, 1)).toEqual({ dx: 150, dy: 0, guides: [] });
    // At zoom 2 the threshold is 3 units.
    expect(snapMove(box, [{ x: 204, y: 0, width: 50, height: 50 }], 150, 0, 2).dx).toBe(150);
    // 161 units below: out of reach; 160: in reach.
    expect(snapMove(box, [{ x: 204, y: 211, width: 50, height: 50 }], 150, 0, 1).dx).toBe(150);
    expect(snapMove(box, [{ x: 204, y: 210, width: 50, height: 50 }], 150, 0, 1).dx).toBe(154);
  });

  it('prefers the strictly closest pair and, among equals, the first in item order', () => {
    const first: Rect = { x: 103, y: 0, width: 10, height: 10 };
    const second: Rect = { x: 87, y: 0, width: 10, height: 10 };
    // Own end at 100: the first starts 3 after it, the second ends 3 before it.
    expect(snapMove(box, [first, second], 0, 0, 1).dx).toBe(3);
    expect(snapMove(box, [second, first], 0, 0, 1).dx).toBe(-3);
    expect(snapMove(box, [first, { x: 101, y: 0, width: 10, height: 10 }], 0, 0, 1).dx).toBe(1);
  });

  it('snaps both axes independently', () => {
    const result = snapMove(box, [{ x: 102, y: 52, width: 10, height: 10 }], 0, 0, 1);
    expect([result.dx, result.dy]).toEqual([2, 2]);
    expect(result.guides.map((g) => g.axis)).toEqual(['x', 'y']);
  });
});

describe('groups', () => {
  it('expands ids to whole groups in item order', () => {
    const items = [item('a', 0, 0), item('b', 0, 0, 1, 1, { groupId: 'g' }), item('c', 0, 0), item('d', 0, 0, 1, 1, { groupId: 'g' })];
    expect(expandGroups(items, ['d'])).toEqual(['b', 'd']);
    expect(expandGroups(items, ['c', 'a'])).toEqual(['a', 'c']);
    expect(expandGroups(items, ['missing'])).toEqual([]);
  });
});

describe('shape geometry', () => {
  const shape = (width: number, height: number, extra: Partial<CanvasItem> = {}) =>
    item('s', 0, 0, width, height, { type: 'shape', shape: 'arrow', ...extra });

  it('puts arrows on their axis and flips them', () => {
    expect(arrowEndpoints(shape(20, 100))).toEqual({ x1: 10, x2: 10, y1: 5, y2: 95 });
    expect(arrowEndpoints(shape(100, 20))).toEqual({ x1: 5, x2: 95, y1: 10, y2: 10 });
    expect(arrowEndpoints(shape(30, 30, { flipX: true }))).toEqual({ x1: 22.5, x2: 7.5, y1: 7.5, y2: 22.5 });
    expect(arrowEndpoints(shape(200, 200, { arrowAxis: 'horizontal', flipX: true }))).toEqual({ x1: 188, x2: 12, y1: 100, y2: 100 });
  });

  it('maps path points into the inset box, flipped, ignoring a trailing odd number', () => {
    expect(pathPoints(shape(104, 54, { shape: 'path', points: [0, 0, 1, 0.5, 0.3] }))).toEqual([
      { x: 2, y: 2 },
      { x: 102, y: 27 },
    ]);
    expect(pathPoints(shape(24, 24, { shape: 'path', strokeWidth: 20, points: [0.5, 1], flipY: true }))).toEqual([
      { x: 12, y: 11 },
    ]);
  });

  it.each([
    [[], ''],
    [[{ x: 1.004, y: 2.005 }], 'M1 2.01L1 2.01'],
    [[{ x: 0, y: 0 }, { x: 10.5, y: -3 }], 'M0 0L10.5 -3'],
    [
      [{ x: 0, y: 0 }, { x: 10, y: 10 }, { x: 20, y: 0 }, { x: 31, y: 10.333 }],
      'M0 0Q10 10 15 5Q20 0 25.5 5.17L31 10.33',
    ],
    [[{ x: -0.001, y: 1 / 3 }, { x: 1e-7, y: 0 }], 'M0 0.33L0 0'],
  ])('smoothPathData %#', (points, data) => {
    expect(smoothPathData(points)).toBe(data);
  });
});
