// Small canvases for the live tests and benchmarks.
import type { Canvas, CanvasItem } from '../base/model/document';

export function item(id: string, extra: Partial<CanvasItem> & Record<string, unknown> = {}): CanvasItem {
  return {
    id,
    type: 'shape',
    shape: 'rectangle',
    title: id,
    x: 0,
    y: 0,
    width: 10,
    height: 10,
    createdAt: '2026-01-01T00:00:00.000Z',
    ...extra,
  } as CanvasItem;
}

export function note(id: string, content: string, extra: Partial<CanvasItem> = {}): CanvasItem {
  const { shape: _shape, ...rest } = item(id, { type: 'text', content, ...extra });
  void _shape;
  return rest as CanvasItem;
}

export function canvas(items: CanvasItem[], extra: Partial<Canvas> = {}): Canvas {
  return {
    id: 'c1',
    name: 'Board',
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    items,
    viewport: { x: 80, y: 80, zoom: 1 },
    ...extra,
  };
}

export const ids = (value: Canvas): string[] => value.items.map((entry) => entry.id);

/** A deterministic random source (mulberry32). */
export function seededRandom(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
