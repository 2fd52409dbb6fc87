import { describe, expect, it } from 'vitest';
import type { CanvasItem } from '../../base/model/document';
import { breakLines, hidesItsStandIn } from './standIn';

function item(extra: Partial<CanvasItem>): CanvasItem {
  return { id: 'a', type: 'text', title: 'a', x: 0, y: 0, width: 100, height: 80, createdAt: '2026-01-01T00:00:00.000Z', ...extra };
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
