import { describe, expect, it } from 'vitest';
import type { CanvasItem } from '../../base/model/document';
import { hidesItsStandIn } from './standIn';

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
