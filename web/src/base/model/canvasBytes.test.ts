import { describe, expect, it } from 'vitest';
import { canvasJsonBytes } from './canvasBytes';
import { createCanvas, createNote, type Canvas } from './document';

const encoded = (canvas: Canvas) => new TextEncoder().encode(JSON.stringify(canvas)).length;

describe('the JSON size of a canvas', () => {
  const note = (content: string) => createNote('笔记', content, { x: 1.5, y: -2 });
  it.each<[string, () => Canvas]>([
    ['no items', () => createCanvas('空')],
    ['one item', () => ({ ...createCanvas('one'), items: [note('a')] })],
    ['accents, Han, an emoji, quotes and controls', () => ({ ...createCanvas('é漢'), items: [note('é 漢 😀 "q" \\ \n\t\u0001'), note('')] })],
    ['a lone surrogate (escaped in the text)', () => ({ ...createCanvas('s'), items: [note('a\uD800b'), note('\uDC00')] })],
  ])('%s: the UTF-8 length of its JSON text', (_name, make) => {
    const canvas = make();
    expect(canvasJsonBytes(canvas)).toBe(encoded(canvas));
  });

  it('follows edits that reuse items, lists and canvases, each measured as it is', () => {
    const first = { ...createCanvas('edits'), items: [note('one'), note('二'), note('three')] };
    const cases: Canvas[] = [
      first,
      { ...first, viewport: { x: 10, y: 20, zoom: 2 } },
      { ...first, name: '更长的名字 with more text' },
      { ...first, items: [...first.items, note('😀'.repeat(100))] },
      { ...first, items: first.items.slice(1) },
      { ...first, items: first.items.map((item, index) => (index === 1 ? { ...item, content: '改' } : item)) },
      { ...first, items: [] },
    ];
    for (const canvas of cases) expect(canvasJsonBytes(canvas)).toBe(encoded(canvas));
    expect(canvasJsonBytes(first)).toBe(encoded(first));
  });
});
