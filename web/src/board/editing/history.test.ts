import { describe, expect, it } from 'vitest';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { commitItems, retractItem, UndoHistories, undoStep, type ItemsCommitter } from './history';

function item(id: string, x = 0): CanvasItem {
  return { id, type: 'shape', shape: 'rectangle', title: id, x, y: 0, width: 10, height: 10, createdAt: '2026-01-01T00:00:00.000Z' };
}

function setup(...ids: string[]) {
  const canvases = new Map<string, Canvas>();
  for (const id of ids) canvases.set(id, { id, name: id, createdAt: '', updatedAt: '', items: [], viewport: { x: 0, y: 0, zoom: 1 } });
  // Changes of more than three items are refused, as the store refuses a canvas past its size limit.
  const target: ItemsCommitter = {
    items: (id) => canvases.get(id)?.items,
    replace: (id, items, updatedAt) => {
      if (items.length > 3) return;
      const canvas = canvases.get(id) as Canvas;
      canvases.set(id, { ...canvas, items, updatedAt: updatedAt ?? canvas.updatedAt });
    },
  };
  return { canvases, target, histories: new UndoHistories(), get: (id: string) => canvases.get(id) as Canvas };
}

describe('undo histories', () => {
  it('keeps 80 of 81 committed changes', () => {
    const { target, histories, get } = setup('c');
    for (let i = 1; i <= 81; i += 1) commitItems(histories, target, 'c', [item('a', i)], true);
    let undone = 0;
    while (undoStep(histories, get('c'), false, target)) undone += 1;
    expect(undone).toBe(80);
    expect(get('c').items[0].x).toBe(1);
    expect(histories.canRedo('c')).toBe(true);
    expect(histories.canUndo('c')).toBe(false);
  });

  it('a drag that ends where it started records nothing', () => {
    const { target, histories } = setup('c');
    commitItems(histories, target, 'c', [item('a', 0)], true);
    commitItems(histories, target, 'c', [item('a', 5)], false);
    commitItems(histories, target, 'c', [item('a', 9)], false);
    commitItems(histories, target, 'c', [item('a', 0)], true);
    expect(histories.history('c').past).toHaveLength(1);
  });

  it('a gesture records one step from its first state; redo reapplies it and a new commit empties the future', () => {
    const { target, histories, get } = setup('c');
    commitItems(histories, target, 'c', [item('a', 0)], true);
    commitItems(histories, target, 'c', [item('a', 5)], false);
    commitItems(histories, target, 'c', [item('a', 9)], true);
    expect(undoStep(histories, get('c'), false, target)).toBe(true);
    expect(get('c').items[0].x).toBe(0);
    expect(undoStep(histories, get('c'), true, target)).toBe(true);
    expect(get('c').items[0].x).toBe(9);
    undoStep(histories, get('c'), false, target);
    commitItems(histories, target, 'c', [item('b')], true);
    expect(histories.canRedo('c')).toBe(false);
  });

  it('a pending snapshot becomes its own step before another canvas opens; histories stay per canvas', () => {
    const { target, histories, get } = setup('c', 'd');
    commitItems(histories, target, 'c', [item('a', 3)], false);
    histories.settlePending((id) => get(id).items);
    expect(histories.history('c').past).toEqual([{ expected: [item('a', 3)], desired: [] }]);
    commitItems(histories, target, 'd', [item('b')], true);
    expect(histories.canUndo('c')).toBe(true);
    expect(histories.canUndo('d')).toBe(true);
  });

  it('a new generation empties every history and the pending snapshot', () => {
    const { target, histories } = setup('c');
    commitItems(histories, target, 'c', [item('a')], true);
    commitItems(histories, target, 'c', [item('a', 4)], false);
    histories.clear();
    expect(histories.canUndo('c')).toBe(false);
    expect(histories.pending).toBeNull();
  });

  it('on a live canvas the step goes through the rebase and a step that changes nothing is dropped', () => {
    const { target, histories, get } = setup('c');
    commitItems(histories, target, 'c', [item('a', 1)], true);
    const seen: number[] = [];
    const rebase = (current: Canvas, expected: Canvas, desired: Canvas) => {
      seen.push(expected.items.length, desired.items.length);
      return current;
    };
    expect(undoStep(histories, get('c'), false, target, rebase)).toBe(false);
    expect(seen).toEqual([1, 0]);
    expect(histories.canUndo('c')).toBe(false);
    expect(histories.canRedo('c')).toBe(false);
  });

  it('a change the canvas refuses is no step, and a refused end of a gesture records the gesture as far as it went', () => {
    const { target, histories, get } = setup('c');
    expect(commitItems(histories, target, 'c', [item('a'), item('b'), item('c')], true)).toBe(true);
    expect(commitItems(histories, target, 'c', [...get('c').items, item('d')], true)).toBe(false);
    expect(histories.history('c').past).toHaveLength(1);
    commitItems(histories, target, 'c', [item('a', 5), item('b'), item('c')], false);
    expect(commitItems(histories, target, 'c', [item('a', 9), item('b'), item('c'), item('d')], true)).toBe(false);
    expect(histories.history('c').past.at(-1)?.expected.map((i) => i.x)).toEqual([5, 0, 0]);
    expect(commitItems(histories, target, 'gone', [item('a')], true)).toBe(false);
  });

  it('retracting an item just added takes its step along; after another step, removing it is a step of its own', () => {
    const { target, histories, get } = setup('c');
    commitItems(histories, target, 'c', [item('a')], true);
    commitItems(histories, target, 'c', [item('a'), item('new')], true);
    retractItem(histories, target, 'c', 'new');
    expect(get('c').items.map((i) => i.id)).toEqual(['a']);
    expect(histories.history('c').past).toHaveLength(1);
    expect(histories.canRedo('c')).toBe(false);

    commitItems(histories, target, 'c', [item('a'), item('new')], true);
    commitItems(histories, target, 'c', [item('a', 4), item('new')], true);
    retractItem(histories, target, 'c', 'new');
    expect(get('c').items.map((i) => i.id)).toEqual(['a']);
    expect(histories.history('c').past).toHaveLength(4);
    expect(undoStep(histories, get('c'), false, target)).toBe(true);
    expect(get('c').items.map((i) => i.id)).toEqual(['a', 'new']);
  });
});
