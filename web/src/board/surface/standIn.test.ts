import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CanvasItem, Viewport } from '../../base/model/document';
import { SETTLE_MS, useCulling, type Culling } from './culling';
import { AHEAD_DELAY_MS, breakLines, hidesItsStandIn, predictView, useStandInLayer } from './standIn';

function item(extra: Partial<CanvasItem>): CanvasItem {
  return { id: 'a', type: 'text', title: 'a', x: 0, y: 0, width: 100, height: 80, createdAt: '2026-01-01T00:00:00.000Z', ...extra };
}

// Hooks rendered, clocks, mocks, stubbed globals and elements left by a test go with it.
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

/** A stand-in for a drawing context or a path: takes every call and draws nothing. */
const inert = () => new Proxy({}, { get: () => () => undefined, set: () => true });

/**
 * The page is idle `idleMs` after it asks; canvases and paths take every call and draw nothing
 * (what is drawn is seen through the culling's query for it).
 */
function stubDrawing(idleMs: number): void {
  vi.stubGlobal('requestIdleCallback', (run: () => void) => setTimeout(run, idleMs));
  vi.stubGlobal('cancelIdleCallback', (id: ReturnType<typeof setTimeout>) => clearTimeout(id));
  vi.stubGlobal('Path2D', function Path2D() {
    return inert();
  });
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => inert() as RenderingContext);
}

/** The board's stand-in layer over `items` at the view given to `rerender`, counting its drawings. */
function renderCountedLayer(items: CanvasItem[], size: { width: number; height: number }, withoutLayers: boolean) {
  const boardElement = document.body.appendChild(document.createElement('div'));
  const holder = boardElement.appendChild(document.createElement('div'));
  let drawn = 0;
  const { rerender } = renderHook(
    ({ viewport }: { viewport: Viewport }) => {
      const culling = useCulling('c1', items, viewport, size, new Set(), null, withoutLayers);
      const counted: Culling = Object.create(culling);
      counted.gestureStandIns = (area) => {
        drawn += 1;
        return culling.gestureStandIns(area);
      };
      useStandInLayer({ current: holder }, { current: boardElement }, counted, items, viewport, size, null, () => null, { withoutLayers });
    },
    { initialProps: { viewport: { x: 0, y: 0, zoom: 1 } } },
  );
  return { holder, drawn: () => drawn, rerender };
}

describe('an item mounted over its stand-in', () => {
  // A stand-in left under an item that does not hide it wholly would show through it.
  it.each([
    { case: 'a note', item: item({}), hides: true },
    { case: 'a coloured note', item: item({ color: 'pink' }), hides: true },
    { case: 'a note with an opaque fill', item: item({ fill: '#224466' }), hides: true },
    { case: 'a note with a translucent fill', item: item({ fill: '#224466', fillOpacity: 0.5 }), hides: false },
    { case: 'plain text', item: item({ textStyle: 'plain' }), hides: false },
    { case: 'a link card', item: item({ type: 'link', url: 'https://example.test/' }), hides: true },
    { case: 'a shape', item: item({ type: 'shape', shape: 'rectangle' }), hides: false },
    { case: 'a pen stroke', item: item({ type: 'shape', shape: 'path', points: [0, 0, 1, 1] }), hides: false },
    { case: 'a picture', item: item({ type: 'image', assetId: 'p.png' }), hides: false },
  ])('$case: $hides', ({ item, hides }) => {
    expect(hidesItsStandIn(item)).toBe(hides);
  });
});

describe('breaking a text into lines', () => {
  // The lines adding one character at a time gives: a line ends where the next character would
  // make it wider than the width.
  function oneAtATime(chars: readonly string[], width: number, measure: (text: string) => number): string[] {
    const lines: string[] = [];
    let line = '';
    for (const ch of chars) {
      if (line !== '' && measure(line + ch) > width) {
        lines.push(line);
        line = '';
      }
      line += ch;
    }
    lines.push(line);
    return lines;
  }
  const advances: Record<string, number> = { i: 3, l: 3, ' ': 4, m: 12, W: 14, 山: 16 };
  const advance = (ch: string) => advances[ch] ?? 8;
  // Measured text differs from the sum of its letters: a pair "AV" is kerned tighter, and each run
  // carries a little extra at its end.
  const measure = (text: string) => [...text].reduce((sum, ch) => sum + advance(ch), 0) - 3 * (text.split('AV').length - 1) + 1.5;
  it.each([
    { case: 'words', text: 'the quick brown fox jumps over the lazy dog', width: 60 },
    { case: 'letters of mixed widths', text: 'illWmmWilWmmiilWWmil lmiW', width: 41 },
    { case: 'kerned pairs the letters alone do not fit', text: 'AVAVAVAVAVAVAVAVAVAV', width: 30 },
    { case: 'CJK', text: '山山山山山山山山山山山山山', width: 50 },
    { case: 'letters wider than the width', text: 'WWmW', width: 10 },
    { case: 'a width of exactly a run', text: 'abcdefgh', width: 33.5 },
    { case: 'one letter', text: 'a', width: 100 },
  ])('$case', ({ text, width }) => {
    const chars = [...text];
    let measures = 0;
    const counted = (part: string) => {
      measures += 1;
      return measure(part);
    };
    const lines = breakLines(chars, width, counted, advance);
    expect(lines).toEqual(oneAtATime(chars, width, measure));
    // A couple of measures a line, not one a character.
    expect(measures).toBeLessThanOrEqual(3 * lines.length);
  });

  it('gives one empty line for an empty paragraph', () => {
    expect(breakLines([], 50, () => 0, () => 0)).toEqual(['']);
  });
});

describe('a drawing made ahead of a gesture', () => {
  // A board of 1,000 × 600 at zoom 1: 50 items spread over the view, and a block of 300 further
  // right that comes into the culling all at once when the view has gone 900 px that way.
  const size = { width: 1000, height: 600 };
  const box = (id: string, x: number, y: number) => item({ id, type: 'shape', shape: 'rectangle', x, y, width: 40, height: 40 });
  const spread = Array.from({ length: 50 }, (_, n) => box(`s${n}`, (n % 10) * 100, Math.floor(n / 10) * 100));
  const block = Array.from({ length: 300 }, (_, n) => box(`b${n}`, 2000, n * 2));
  const items = [...spread, ...block];
  const noSelection = new Set<string>();
  // Steps further apart than the wait before a drawing ahead, but within the rest delay.
  const STEP_GAP_MS = (AHEAD_DELAY_MS + SETTLE_MS) / 2;

  it.each([
    { page: 'with layers', withoutLayers: false },
    { page: 'without layers', withoutLayers: true },
  ])('on a page $page waits until a pan in slow steps has rested', ({ withoutLayers }) => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    const IDLE_MS = 5;
    stubDrawing(IDLE_MS);
    const boardElement = document.body.appendChild(document.createElement('div'));
    const holder = boardElement.appendChild(document.createElement('div'));
    // Every drawing of a gesture's stand-ins, with the state of the view when it was made.
    const drawings: { moving: boolean; holding: boolean }[] = [];
    const watched = (culling: Culling): Culling => {
      const seen: Culling = Object.create(culling);
      seen.gestureStandIns = (area) => {
        drawings.push({ moving: culling.moving, holding: culling.holding });
        return culling.gestureStandIns(area);
      };
      return seen;
    };
    const { result, rerender } = renderHook(
      ({ viewport }: { viewport: Viewport }) => {
        const culling = useCulling('c1', items, viewport, size, noSelection, null, withoutLayers);
        useStandInLayer({ current: holder }, { current: boardElement }, watched(culling), items, viewport, size, null, () => null, { withoutLayers });
        return culling;
      },
      { initialProps: { viewport: { x: 0, y: 0, zoom: 1 } } },
    );
    const pannedInto: { gesture: boolean; holding: boolean; mounted: number }[] = [];
    for (const x of [-300, -600, -900, -1200, -1500]) {
      rerender({ viewport: { x, y: 0, zoom: 1 } });
      if (x === -900) {
        const { gesture, holding, visible } = result.current;
        pannedInto.push({ gesture, holding, mounted: visible.length });
      }
      act(() => vi.advanceTimersByTime(STEP_GAP_MS));
      expect(result.current.moving).toBe(true);
    }
    // The step that brings the block in mounts it, the pan not drawn yet: a view of many items,
    // nothing held, still moving. Only the next steps are a drawn pan: the first draws its view,
    // the next one (at that pace) where the pan goes, all while it moves.
    expect(pannedInto).toEqual([{ gesture: false, holding: false, mounted: 315 }]);
    expect(drawings).toEqual([
      { moving: true, holding: true },
      { moving: true, holding: true },
    ]);

    // Rested: a drawing for a gesture from here, once the wait has passed.
    act(() => vi.advanceTimersByTime(SETTLE_MS - STEP_GAP_MS));
    act(() => vi.advanceTimersToNextFrame());
    expect(result.current.moving).toBe(false);
    expect(result.current.holding).toBe(false);
    act(() => vi.advanceTimersByTime(AHEAD_DELAY_MS + IDLE_MS - 1));
    expect(drawings).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(drawings.at(-1)).toEqual({ moving: false, holding: false });
    expect(drawings).toHaveLength(3);
  });
});

describe('the canvases of a page shown without layers', () => {
  // Taking a canvas's pixels costs as much as drawing hundreds of items: a frame of a pan that
  // sizes a canvas (or adds one) is a long frame. The canvases are readied at rest instead, and
  // each drawing is made over the one shown before.
  it('are readied at rest, and a pan across several drawings neither adds nor sizes one', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    stubDrawing(5);
    const sized: number[] = [];
    const width = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, 'width')!;
    vi.spyOn(HTMLCanvasElement.prototype, 'width', 'set').mockImplementation(function (this: HTMLCanvasElement, value: number) {
      sized.push(value);
      width.set!.call(this, value);
    });
    // A board of 1,000 × 600 over a band of boxes 20,000 px long, 100 px apart.
    const size = { width: 1000, height: 600 };
    const items = Array.from({ length: 1200 }, (_, n) =>
      item({ id: `b${n}`, type: 'shape', shape: 'rectangle', x: (n % 200) * 100, y: Math.floor(n / 200) * 100, width: 40, height: 40 }),
    );
    const { holder, drawn, rerender } = renderCountedLayer(items, size, true);
    act(() => vi.advanceTimersByTime(SETTLE_MS + AHEAD_DELAY_MS + 1000));
    const readied = [...holder.children] as HTMLCanvasElement[];
    expect(drawn()).toBe(1);
    // Two of 2,000 × 1,200, each with its pixels: the one shown and the one drawn next.
    expect(readied.map((canvas) => [canvas.width, canvas.height])).toEqual([
      [2000, 1200],
      [2000, 1200],
    ]);

    sized.length = 0;
    // 40 steps of 100 px a frame: 4,000 px, a drawing every 500 px at most.
    for (let step = 1; step <= 40; step++) {
      rerender({ viewport: { x: -100 * step, y: 0, zoom: 1 } });
      act(() => vi.advanceTimersToNextFrame());
    }
    expect(drawn()).toBeGreaterThanOrEqual(1 + 8);
    expect(sized).toEqual([]);
    expect([...holder.children]).toEqual(readied);
  });
});

describe('the off-page canvases of a page with layers', () => {
  // The first drawing on a new off-page canvas takes its pixels, which costs as much as drawing
  // hundreds of items, and a canvas handed to the board takes new ones again: a pan that makes a
  // new one for each of its drawings has a long frame each time. They are readied at rest instead.
  it('are readied at rest, and a pan across several drawings makes none', () => {
    // The pan's pace, and so where its drawings are made ahead for, is measured on the clock too.
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout', 'performance'] });
    stubDrawing(5);
    // The task after a frame in which a drawing's steps are taken comes on the clock as well.
    vi.stubGlobal(
      'MessageChannel',
      class {
        port1: { onmessage: (() => void) | null; close: () => void } = { onmessage: null, close: () => undefined };
        port2 = { postMessage: () => setTimeout(() => this.port1.onmessage?.(), 0) };
      },
    );
    // Off-page canvases of the board's drawings (not the small ones of a pattern or a probe), as
    // made, and the drawings handed to the board.
    const made: string[] = [];
    let handed = 0;
    vi.stubGlobal(
      'OffscreenCanvas',
      class {
        constructor(
          readonly width: number,
          readonly height: number,
        ) {
          if (width >= 1000) made.push(`${width}x${height}`);
        }
        getContext() {
          return inert();
        }
        transferToImageBitmap() {
          handed += 1;
          return {};
        }
      },
    );
    // A board of 1,000 × 600 over a band of boxes 20,000 px long, 50 px apart: 240 in the view.
    const size = { width: 1000, height: 600 };
    const items = Array.from({ length: 4800 }, (_, n) =>
      item({ id: `b${n}`, type: 'shape', shape: 'rectangle', x: (n % 400) * 50, y: Math.floor(n / 400) * 50, width: 40, height: 40 }),
    );
    const { drawn, rerender } = renderCountedLayer(items, size, false);
    act(() => vi.advanceTimersByTime(SETTLE_MS + AHEAD_DELAY_MS + 1000));
    // The drawing made ahead, and three of each size a gesture draws at: a pan's (2,000 × 1,200)
    // and a zoom's (at two thirds of the density).
    expect(drawn()).toBe(1);
    expect(made.filter((canvas) => canvas === '2000x1200')).toHaveLength(1 + 3);
    expect(made.filter((canvas) => canvas === '1334x800')).toHaveLength(3);

    made.length = 0;
    handed = 0;
    // 75 steps of 20 px a frame: 1,500 px, past the drawing made at rest (500 px beyond each side)
    // and the ones after it.
    for (let step = 1; step <= 75; step++) {
      rerender({ viewport: { x: -20 * step, y: 0, zoom: 1 } });
      act(() => vi.advanceTimersToNextFrame());
    }
    expect(handed).toBeGreaterThanOrEqual(3);
    expect(made).toEqual([]);
  });
});

describe('the view a gesture goes to', () => {
  // A board of 1,000 × 600; steps 16 ms apart. The view 250 ms on at the gesture's pace.
  const size = { width: 1000, height: 600 };
  const follow = (views: Viewport[], gapMs = 16, steps = 0) => {
    const motion = { current: null };
    let ahead: Viewport | null = null;
    views.forEach((view, n) => {
      ahead = predictView(motion, view, size, 1000 + n * gapMs, steps);
    });
    return ahead as Viewport | null;
  };
  const followAt = (views: Viewport[], times: number[], steps = 0) => {
    const motion = { current: null };
    let ahead: Viewport | null = null;
    views.forEach((view, n) => {
      ahead = predictView(motion, view, size, 1000 + times[n], steps);
    });
    return ahead as Viewport | null;
  };
  const round = (v: Viewport | null) => v && { x: Math.round(v.x), y: Math.round(v.y), zoom: Math.round(v.zoom * 1000) / 1000 };

  it.each([
    {
      case: 'a pan of 20 px a step to the left goes 312 px further',
      views: [0, 1, 2, 3].map((n) => ({ x: -20 * n, y: 0, zoom: 1 })),
      ahead: { x: -372, y: 0, zoom: 1 },
    },
    {
      case: 'a zoom about the centre by 0.9 a step goes on about the centre',
      views: [0, 1, 2].map((n) => {
        const zoom = Math.pow(0.9, n);
        return { x: 500 - 500 * zoom, y: 300 - 300 * zoom, zoom };
      }),
      ahead: { x: 422, y: 253, zoom: 0.156 },
    },
    {
      case: 'a zoom goes no further out than the board zooms',
      views: [1, 0.5, 0.25].map((zoom) => ({ x: 500 - 500 * zoom, y: 300 - 300 * zoom, zoom })),
      ahead: { x: 450, y: 270, zoom: 0.1 },
    },
    {
      case: 'a pan of 20 px a step, steps 40 ms apart, goes 250 ms (125 px) further',
      views: [0, 1, 2, 3].map((n) => ({ x: -20 * n, y: 0, zoom: 1 })),
      gapMs: 40,
      ahead: { x: -185, y: 0, zoom: 1 },
    },
    {
      // A page showing a frame every 40 ms takes as many frames to make a drawing in slices.
      case: 'a pan of 20 px a step, steps 40 ms apart, asked 15 steps ahead, goes 300 px further',
      views: [0, 1, 2, 3].map((n) => ({ x: -20 * n, y: 0, zoom: 1 })),
      gapMs: 40,
      steps: 15,
      ahead: { x: -360, y: 0, zoom: 1 },
    },
    {
      // One long step (a frame that drew) counts as at most twice as long as the steps before:
      // 60 ms a step from then on, and 900 ms ahead at its pace of 0.3 px/ms.
      case: 'a pan asked 15 steps ahead, after a step 200 ms long, goes 270 px further',
      views: [0, 1, 2, 3, 4].map((n) => ({ x: -20 * n, y: 0, zoom: 1 })),
      times: [0, 40, 80, 120, 320],
      steps: 15,
      ahead: { x: -350, y: 0, zoom: 1 },
    },
  ])('$case', ({ views, gapMs, steps, times, ahead }) => {
    expect(round(times ? followAt(views, times, steps) : follow(views, gapMs, steps))).toEqual(round(ahead));
  });

  it.each([
    { case: 'before its pace is known (its first step)', views: [{ x: 0, y: 0, zoom: 1 }], gapMs: 16 },
    { case: 'while it rests', views: [0, 1, 2].map(() => ({ x: 10, y: 20, zoom: 1 })), gapMs: 16 },
    { case: 'after a pause longer than its steps', views: [{ x: 0, y: 0, zoom: 1 }, { x: -20, y: 0, zoom: 1 }], gapMs: 400 },
  ])('is not known $case', ({ views, gapMs }) => {
    expect(follow(views, gapMs)).toBeNull();
  });
});
