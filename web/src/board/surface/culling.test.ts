import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CanvasItem, Viewport } from '../../base/model/document';
import { SETTLE_MS, useCulling } from './culling';

function item(id: string, x: number): CanvasItem {
  return { id, type: 'text', title: id, x, y: 0, width: 100, height: 80, createdAt: '2026-01-01T00:00:00.000Z' };
}

// Two items in view, one far to the right of it (beyond the culling margin), one far but selected.
const items = [item('near-a', 0), item('near-b', 200), item('far', 20_000), item('far-selected', 30_000)];
const size = { width: 1000, height: 700 };
const everything = { x: -1e6, y: -1e6, width: 2e6, height: 2e6 };
const ids = (list: readonly CanvasItem[]) => list.map((i) => i.id).sort();

function board(editingId: string | null) {
  return renderHook(({ viewport }: { viewport: Viewport }) => useCulling('c1', items, viewport, size, new Set(['far-selected']), editingId), {
    initialProps: { viewport: { x: 0, y: 0, zoom: 1 } },
  });
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the items the stand-in layer draws', () => {
  it('at rest are those not mounted', () => {
    const { result } = board('near-b');
    expect(result.current.zooming).toBe(false);
    expect(ids(result.current.visible)).toEqual(['far-selected', 'near-a', 'near-b']);
    expect(ids(result.current.standIns(everything))).toEqual(['far']);
  });

  it.each([
    { case: 'zooming out, one item edited', zoom: 0.5, editing: 'near-b', drawn: ['far', 'far-selected', 'near-a'] },
    { case: 'zooming in, nothing edited', zoom: 2, editing: null, drawn: ['far', 'far-selected', 'near-a', 'near-b'] },
  ])('while the zoom changes are all in the area but the one being edited, mounted or not ($case)', ({ zoom, editing, drawn }) => {
    const { result, rerender } = board(editing);
    rerender({ viewport: { x: 0, y: 0, zoom } });
    expect(result.current.zooming).toBe(true);
    // The mounted set is held as it was.
    expect(ids(result.current.visible)).toEqual(['far-selected', 'near-a', 'near-b']);
    expect(ids(result.current.standIns(everything))).toEqual(drawn);
    expect(ids(result.current.standIns({ x: 150, y: -50, width: 400, height: 200 }))).toEqual(drawn.filter((id) => id === 'near-b'));
  });
});

describe('a view of many items', () => {
  it('mounts in batches a frame apart: a first one, then as many as are mounted, up to a limit', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    // 9,000 items, all in view at 5 %.
    const many = Array.from({ length: 9000 }, (_, n) => ({ ...item(`i${n}`, (n % 100) * 120), y: Math.floor(n / 100) * 100 }));
    const { result } = renderHook(() => useCulling('c2', many, { x: 0, y: 0, zoom: 0.05 }, size, new Set(), null));
    const counts = [result.current.visible.length];
    for (let frame = 0; frame < 20 && result.current.holding; frame++) {
      act(() => vi.advanceTimersToNextFrame());
      counts.push(result.current.visible.length);
    }
    expect(counts).toEqual([400, 800, 1600, 3200, 6400, 9000]);
    expect(result.current.holding).toBe(false);
    // Canvas order, whatever the batch an item came in.
    expect(result.current.visible.every((entry, i) => entry === many[i])).toBe(true);
  });
});

describe('a pan', () => {
  // Views of 240, 80 and 20 items at zoom 1, with one item far off to the right.
  const view = (count: number) => [
    ...Array.from({ length: count }, (_, n) => ({ ...item(`i${n}`, (n % 20) * 50), y: Math.floor(n / 20) * 50, width: 40, height: 40 })),
    item('far', 20_000),
  ];

  it.each([
    { case: 'of a view of many items is drawn', list: view(240), withoutLayers: false, gesture: true },
    { case: 'of a smaller view is not', list: view(80), withoutLayers: false, gesture: false },
    { case: 'of that smaller view is drawn where the page has no layers', list: view(80), withoutLayers: true, gesture: true },
    { case: 'of a few items is not, even where the page has no layers', list: view(20), withoutLayers: true, gesture: false },
  ])('$case: the mounted set is held while it goes on, and follows the view once it has rested', ({ list, withoutLayers, gesture }) => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    const { result, rerender } = renderHook(({ viewport }: { viewport: Viewport }) => useCulling('c3', list, viewport, size, new Set(), null, withoutLayers), {
      initialProps: { viewport: { x: 0, y: 0, zoom: 1 } },
    });
    const before = ids(result.current.visible);
    expect(result.current.moving).toBe(false);
    // Far enough to the left that the item far off comes into view.
    rerender({ viewport: { x: -19_500, y: 0, zoom: 1 } });
    expect(result.current.moving).toBe(true);
    expect(result.current.zooming).toBe(false);
    expect(result.current.gesture).toBe(gesture);
    expect(result.current.holding).toBe(gesture);
    expect(ids(result.current.visible)).toEqual(gesture ? before : ['far']);
    if (gesture) expect(ids(result.current.standIns(everything))).toEqual(ids(list));
    act(() => vi.advanceTimersByTime(SETTLE_MS));
    act(() => vi.advanceTimersToNextFrame());
    expect(result.current.moving).toBe(false);
    expect(result.current.gesture).toBe(false);
    expect(ids(result.current.visible)).toEqual(['far']);
  });

  it('rests only once the view has stayed put: a pan step within the rest delay keeps it moving', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    const { result, rerender } = renderHook(({ viewport }: { viewport: Viewport }) => useCulling('c4', view(80), viewport, size, new Set(), null, true), {
      initialProps: { viewport: { x: 0, y: 0, zoom: 1 } },
    });
    for (let step = 1; step <= 5; step++) {
      rerender({ viewport: { x: -20 * step, y: 0, zoom: 1 } });
      act(() => vi.advanceTimersByTime(SETTLE_MS - 10));
      expect(result.current.gesture).toBe(true);
    }
    act(() => vi.advanceTimersByTime(10));
    act(() => vi.advanceTimersToNextFrame());
    expect(result.current.gesture).toBe(false);
  });
});
