import { describe, expect, it } from 'vitest';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { editingPort } from './editingPort';
import { UndoHistories } from './history';

const card = (id: string, fields: Partial<CanvasItem> = {}): CanvasItem => ({
  id, type: 'shape', shape: 'rectangle', title: id, x: 0, y: 0, width: 100, height: 80, createdAt: '2026-01-01T00:00:00.000Z', ...fields,
});

/** A canvas in a map, edited through a port as the board edits it and by "others" directly. */
function world(live: boolean, items: CanvasItem[]) {
  let canvas: Canvas = { id: 'c', name: 'Board', createdAt: '', updatedAt: '', viewport: { x: 0, y: 0, zoom: 1 }, items };
  const port = editingPort(live, new UndoHistories(), {
    items: (id) => (id === 'c' ? canvas.items : undefined),
    replace: (_id, next) => {
      canvas = { ...canvas, items: next };
    },
  });
  return {
    port,
    canvas: () => canvas,
    item: (id: string) => canvas.items.find((item) => item.id === id),
    /** Somebody else's change (no undo step). */
    others: (edit: (items: CanvasItem[]) => CanvasItem[]) => {
      canvas = { ...canvas, items: edit(canvas.items) };
    },
  };
}

describe('undo through the editing port', () => {
  // The user moves card A; somebody else changes the canvas; the user undoes the move.
  it.each<[string, boolean, (items: CanvasItem[]) => CanvasItem[], (w: ReturnType<typeof world>) => void]>([
    ['live: the move goes back, their new title stays', true, (items) => items.map((i) => (i.id === 'a' ? { ...i, title: 'Theirs' } : i)), (w) => {
      expect(w.item('a')).toMatchObject({ x: 0, title: 'Theirs' });
    }],
    ['live: the move goes back, their new card stays', true, (items) => [...items, card('theirs', { x: 400 })], (w) => {
      expect(w.item('a')?.x).toBe(0);
      expect(w.item('theirs')).toBeDefined();
    }],
    ['live: a card they moved meanwhile stays where they put it', true, (items) => items.map((i) => (i.id === 'a' ? { ...i, x: 300 } : i)), (w) => {
      expect(w.canvas().items).toHaveLength(2);
      expect(w.item('a')?.x).toBe(300);
    }],
    ['not live: the recorded items come back', false, (items) => [...items.map((i) => (i.id === 'a' ? { ...i, title: 'Theirs' } : i)), card('theirs')], (w) => {
      expect(w.item('a')).toMatchObject({ x: 0, title: 'a' });
      expect(w.item('theirs')).toBeUndefined();
    }],
  ])('%s', (_name, live, others, check) => {
    const w = world(live, [card('a'), card('b', { x: 200 })]);
    w.port.commit('c', w.canvas().items.map((i) => (i.id === 'a' ? { ...i, x: 100 } : i)));
    w.others(others);
    w.port.undo(w.canvas(), false);
    check(w);
  });

  it('live: undoing a deletion re-creates the card under a new id, and redo removes that one', () => {
    const w = world(true, [card('a'), card('b')]);
    w.port.commit('c', [card('b')]);
    expect(w.port.undo(w.canvas(), false)).toBe(true);
    const recreated = w.canvas().items.find((item) => item.title === 'a');
    expect(recreated?.id).toBeDefined();
    expect(recreated?.id).not.toBe('a');
    expect(w.port.undo(w.canvas(), true)).toBe(true);
    expect(w.canvas().items.map((item) => item.id)).toEqual(['b']);
  });

  it('live: a step that no longer changes anything is dropped', () => {
    const w = world(true, [card('a')]);
    w.port.commit('c', [card('a', { x: 100 })]);
    w.others(() => []);
    expect(w.port.undo(w.canvas(), false)).toBe(false);
    expect(w.port.histories.canUndo('c')).toBe(false);
    expect(w.port.histories.canRedo('c')).toBe(false);
  });
});

describe('an item edit through the editing port', () => {
  const opened = card('a', { title: 'Old', fill: '#ffffff' });
  it.each<[string, boolean, Partial<CanvasItem>, Partial<CanvasItem>, { item: Partial<CanvasItem>; conflict: boolean }]>([
    ['live, they moved it: both changes', true, { x: 300 }, { title: 'Mine' }, { item: { x: 300, title: 'Mine' }, conflict: false }],
    ['live, they retitled it too: a conflict', true, { title: 'Theirs' }, { title: 'Mine' }, { item: { title: 'Mine' }, conflict: true }],
    ['not live: the edit as it is', false, { x: 300 }, { title: 'Mine' }, { item: { x: 0, title: 'Mine' }, conflict: false }],
  ])('%s', (_name, live, theirs, mine, expected) => {
    const { port } = world(live, []);
    const merged = port.merge(opened, { ...opened, ...mine }, { ...opened, ...theirs });
    expect(merged.conflict).toBe(expected.conflict);
    expect(merged.item).toMatchObject(expected.item);
  });
});
