import { describe, expect, it } from 'vitest';
import { isValidItem } from '../../base/model/document';
import { arrowFromDrag, defaultDrawRect, dragDrawing, isValidPen, MAX_PATH_POINTS, newDrawnItem, penPathItem, simplifyStroke, simplifyWithPasses, toggleTool } from './drawing';

const pen = { color: '#526fe8', opacity: 1, width: 3 };

describe('drawing tools', () => {
  it('toggles the active tool back to selection', () => {
    expect(toggleTool('pen', 'pen')).toBe('select');
    expect(toggleTool('select', 'rectangle')).toBe('rectangle');
  });

  it.each([
    ['rectangle', 160, 120],
    ['arrow', 160, 24],
    ['text', 240, 64],
  ] as const)('a click with %s makes a %i x %i item at the point', (tool, width, height) => {
    const item = newDrawnItem(tool, defaultDrawRect(tool, { x: 10, y: 20 }));
    expect(item).toMatchObject({ x: 10, y: 20, width, height });
    expect(isValidItem(item)).toBe(true);
    if (tool === 'arrow') expect(item.arrowAxis).toBe('horizontal');
    if (tool === 'text') expect(item).toMatchObject({ textStyle: 'plain', content: '', fontSize: 24 });
  });

  it('a small drag up and left gives a flipped 24 x 24 ellipse at the release point', () => {
    const start = { x: 100, y: 100 };
    const item = dragDrawing(newDrawnItem('ellipse', defaultDrawRect('ellipse', start)), start, { x: 90, y: 95 }, false);
    expect(item).toMatchObject({ x: 90, y: 95, width: 24, height: 24, flipX: true, flipY: true });
  });

  it('Shift makes a square of the larger side towards the pointer', () => {
    const start = { x: 0, y: 0 };
    const item = dragDrawing(newDrawnItem('rectangle', defaultDrawRect('rectangle', start)), start, { x: -50, y: 120 }, true);
    expect(item).toMatchObject({ x: -120, y: 0, width: 120, height: 120, flipX: true, flipY: false });
  });

  it.each([
    ['horizontal drag', { x: 100, y: 10 }, false, { x: 0, y: -7, width: 100, height: 24, arrowAxis: 'horizontal', flipX: false, flipY: false }],
    ['vertical drag', { x: 4, y: -80 }, false, { x: -10, y: -80, width: 24, height: 80, arrowAxis: 'vertical', flipY: true }],
    ['diagonal', { x: -60, y: 50 }, false, { x: -60, y: 0, width: 60, height: 50, arrowAxis: 'diagonal', flipX: true }],
  ] as const)('arrowFromDrag: %s', (_name, end, constrain, expected) => {
    expect(arrowFromDrag({ x: 0, y: 0 }, end, constrain)).toMatchObject(expected);
  });

  it('Shift snaps an arrow to 45 degrees keeping its length', () => {
    const box = arrowFromDrag({ x: 0, y: 0 }, { x: 100, y: 60 }, true);
    const side = Math.hypot(100, 60) / Math.SQRT2;
    expect(box.width).toBeCloseTo(side, 9);
    expect(box.height).toBeCloseTo(side, 9);
    expect(box.arrowAxis).toBe('diagonal');
  });

  it.each([
    [{ color: '#526FE8', opacity: 0.5, width: 20 }, true],
    [{ color: '#526fe8', opacity: 1, width: 2.5 }, false],
    [{ color: 'red', opacity: 1, width: 3 }, false],
    [{ color: '#526fe8', opacity: 1.2, width: 3 }, false],
    [{ color: '#526fe8', opacity: Number.NaN, width: 3 }, false],
    [{ color: '#526fe8', opacity: 1, width: 0 }, false],
    [null, false],
  ])('isValidPen(%j) is %s', (value, valid) => {
    expect(isValidPen(value)).toBe(valid);
  });
});

describe('pen strokes', () => {
  it('keeps the farthest point above the tolerance and drops collinear ones', () => {
    const points = [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 2, y: 5 }, { x: 3, y: 0 }, { x: 4, y: 0 }];
    expect(simplifyStroke(points, 0.6)).toEqual([{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 2, y: 5 }, { x: 3, y: 0 }, { x: 4, y: 0 }]);
    expect(simplifyStroke([{ x: 0, y: 0 }, { x: 1, y: 0.1 }, { x: 2, y: 0 }], 0.6)).toEqual([{ x: 0, y: 0 }, { x: 2, y: 0 }]);
  });

  // The plain scan of every inner point per segment: what the pruned search must reproduce exactly.
  function plainScan(points: { x: number; y: number }[], tolerance: number): { x: number; y: number }[] {
    if (points.length <= 2) return points.map((p) => ({ ...p }));
    const keep = new Set([0, points.length - 1]);
    const stack = [[0, points.length - 1]];
    while (stack.length > 0) {
      const [i, j] = stack.pop() as number[];
      const [pi, pj] = [points[i], points[j]];
      const [dx, dy] = [pj.x - pi.x, pj.y - pi.y];
      const length = Math.hypot(dx, dy);
      const cross = pj.x * pi.y - pj.y * pi.x;
      let best = -1;
      let far = -1;
      for (let k = i + 1; k < j; k += 1) {
        const p = points[k];
        const d = length === 0 ? Math.hypot(p.x - pi.x, p.y - pi.y) : Math.abs(dy * p.x - dx * p.y + cross) / length;
        if (d > far) [far, best] = [d, k];
      }
      if (far > tolerance) {
        keep.add(best);
        stack.push([i, best], [best, j]);
      }
    }
    return points.filter((_, k) => keep.has(k)).map((p) => ({ ...p }));
  }

  it('retains exactly the points of the plain scan, ties and closed loops included', () => {
    let seed = 11;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const strokes: [string, { x: number; y: number }[]][] = [
      ['zig-zag', Array.from({ length: 3_000 }, (_, i) => ({ x: i * 0.4, y: i % 2 === 0 ? 0 : 40 }))],
      ['zig-zag on a slope', Array.from({ length: 2_000 }, (_, i) => ({ x: i, y: i * 0.3 + (i % 2) * 7 }))],
      ['square wave (equal distances)', Array.from({ length: 1_500 }, (_, i) => ({ x: i, y: Math.floor(i / 50) % 2 === 0 ? 0 : 10 }))],
      ['closed loop', Array.from({ length: 1_001 }, (_, i) => ({ x: Math.round(Math.cos((i / 1000) * 2 * Math.PI) * 1e6) / 1e4, y: Math.round(Math.sin((i / 1000) * 2 * Math.PI) * 1e6) / 1e4 }))],
      ['noisy', Array.from({ length: 4_000 }, (_, i) => ({ x: i * 0.5 + random(), y: Math.sin(i / 40) * 60 + random() * 8 }))],
      ['far from the origin', Array.from({ length: 1_000 }, (_, i) => ({ x: 1e7 + i * 0.25, y: -1e7 + Math.round(random() * 4) * 0.5 }))],
      ['scribble', Array.from({ length: 2_500 }, () => ({ x: Math.round(random() * 200), y: Math.round(random() * 200) }))],
    ];
    for (const [name, points] of strokes) {
      for (const tolerance of [0, 0.6, 2.4, 19.2]) {
        expect(simplifyStroke(points, tolerance), `${name} at ${tolerance}`).toEqual(plainScan(points, tolerance));
      }
    }
  });

  it('10,000 noisy samples end with at most 2,000 points after doubling passes', () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const points = Array.from({ length: 10_000 }, (_, i) => ({ x: i * 0.5, y: Math.sin(i / 30) * 40 + random() * 30 }));
    const report = simplifyWithPasses(points, 0.6);
    expect(report.passes).toBeGreaterThan(1);
    expect(report.points.length).toBeLessThanOrEqual(MAX_PATH_POINTS);
    expect(report.points.length).toBeGreaterThan(2);
    const item = penPathItem(points, pen);
    expect(item?.points?.length).toBeLessThanOrEqual(4_000);
    expect(isValidItem(item)).toBe(true);
  });

  // Doubling passes keep the points of the first pass that fits the limit. A doubling that would
  // collapse a stroke over the limit to fewer than 1,000 points is replaced by the smallest tolerance
  // between the two passes that fits. Either way every sample lies within the kept tolerance.
  const zigZag = (count: number) => Array.from({ length: count }, (_, i) => ({ x: i * 0.4, y: i % 2 === 0 ? 0 : 40 }));
  const scribble = (count: number) => {
    let seed = 3;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    return Array.from({ length: count }, () => ({ x: Math.round(random() * 200), y: Math.round(random() * 200) }));
  };
  const noisy = (count: number) => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    return Array.from({ length: count }, (_, i) => ({ x: i * 0.5, y: Math.sin(i / 30) * 40 + random() * 30 }));
  };
  // A shading one unit high with a single 100-unit tick in it.
  const tickedShading = Array.from({ length: 4_501 }, (_, i) => ({ x: i * 0.25, y: i === 2_003 ? 100 : i % 2 }));

  /** The largest distance of a sample from the line through the kept points around it. */
  function largestError(stroke: readonly { x: number; y: number }[], kept: readonly { x: number; y: number }[]): number {
    let worst = 0;
    let at = 0;
    for (let k = 1; k < kept.length; k += 1) {
      const [a, b] = [kept[k - 1], kept[k]];
      const start = stroke.findIndex((q, index) => index >= at && q.x === a.x && q.y === a.y);
      const end = stroke.findIndex((q, index) => index > start && q.x === b.x && q.y === b.y);
      expect(start).toBeGreaterThanOrEqual(0);
      expect(end).toBeGreaterThan(start);
      const length = Math.hypot(b.x - a.x, b.y - a.y);
      for (let i = start + 1; i < end; i += 1) {
        const p = stroke[i];
        const d = length === 0 ? Math.hypot(p.x - a.x, p.y - a.y) : Math.abs((b.y - a.y) * p.x - (b.x - a.x) * p.y + b.x * a.y - b.y * a.x) / length;
        worst = Math.max(worst, d);
      }
      at = end;
    }
    return worst;
  }

  it.each([
    { name: 'a dense zig-zag of 2,600 samples', stroke: zigZag(2_600), searched: true },
    { name: 'a scribble of 5,000 samples', stroke: scribble(5_000), searched: true },
    { name: 'a shading of 4,501 samples with a tick', stroke: tickedShading, searched: true },
    { name: 'a zig-zag on a slope of 2,600 samples', stroke: Array.from({ length: 2_600 }, (_, i) => ({ x: i, y: i * 0.3 + (i % 2) * 7 })), searched: false },
    { name: 'a spiral of 12,000 samples', stroke: Array.from({ length: 12_000 }, (_, i) => ({ x: (Math.cos(i / 50) * i) / 20, y: (Math.sin(i / 50) * i) / 20 })), searched: false },
    { name: '10,000 noisy samples', stroke: noisy(10_000), searched: false },
    { name: 'a zig-zag of 1,500 samples (within the limit)', stroke: zigZag(1_500), searched: false },
  ])('$name: searched $searched', ({ stroke, searched }) => {
    const report = simplifyWithPasses(stroke, 0.6);
    const { points, tolerance } = report;
    expect(points.length).toBeLessThanOrEqual(MAX_PATH_POINTS);
    expect(points[0]).toEqual(stroke[0]);
    expect(points.at(-1)).toEqual(stroke.at(-1));
    expect(largestError(stroke, points)).toBeLessThanOrEqual(tolerance);
    const doublings = Math.floor(Math.log2(tolerance / 0.6) + 1e-9);
    const below = 0.6 * 2 ** doublings;
    if (!searched) {
      expect(tolerance).toBe(below);
      expect(points).toEqual(simplifyStroke(stroke, tolerance));
      return;
    }
    // Between the last pass over the limit and the doubling that collapsed the stroke.
    expect(tolerance).toBeGreaterThan(below);
    expect(tolerance).toBeLessThan(below * 2);
    expect(simplifyStroke(stroke, below).length).toBeGreaterThan(MAX_PATH_POINTS);
    expect(simplifyStroke(stroke, below * 2).length).toBeLessThan(MAX_PATH_POINTS / 2);
    expect(points).toEqual(simplifyStroke(stroke, tolerance));
    // The smallest such tolerance, to the search's precision.
    expect(simplifyStroke(stroke, tolerance * (1 - 1 / 512)).length).toBeGreaterThan(MAX_PATH_POINTS);
    const item = penPathItem(stroke, pen);
    expect(item?.points?.length).toBe(2 * points.length);
    expect(isValidItem(item)).toBe(true);
  });

  it('keeps a tick drawn into a dense shading: the path stays as high as the tick', () => {
    expect(penPathItem(tickedShading, pen)).toMatchObject({ y: -2.5, height: 105 });
  });

  it('a stroke at zoom 0.001 uses the tolerance of zoom 0.01 (60 units)', () => {
    const points = [{ x: 0, y: 0 }, { x: 500, y: 59 }, { x: 1000, y: 0 }];
    expect(penPathItem(points, pen, 0.001)?.points).toEqual([0, 0.5, 1, 0.5]);
    const kept = [{ x: 0, y: 0 }, { x: 500, y: 61 }, { x: 1000, y: 0 }];
    expect(penPathItem(kept, pen, 0.001)?.points).toEqual([0, 0, 0.5, 1, 1, 0]);
  });

  it('a horizontal stroke stores every y as 0.5 and is pen width + 2 high', () => {
    const item = penPathItem([{ x: 0, y: 10 }, { x: 50, y: 10 }, { x: 100, y: 10 }], pen);
    expect(item).toMatchObject({ x: -2.5, y: 7.5, width: 105, height: 5, points: [0, 0.5, 1, 0.5] });
  });

  it('a click draws a dot: one point in a square of pen width + 2', () => {
    const item = penPathItem([{ x: 40, y: 40 }], pen);
    expect(item).toMatchObject({ x: 37.5, y: 37.5, width: 5, height: 5, points: [0.5, 0.5], shape: 'path', fill: 'none', stroke: '#526fe8', strokeWidth: 3 });
    expect(isValidItem(item)).toBe(true);
    expect(penPathItem([], pen)).toBeNull();
  });
});
