import { describe, expect, it } from 'vitest';
import type { CanvasItem } from '../../base/model/document';
import { alignItems, deleteItems, duplicateItems, groupItems, layerItems, toggleLock } from './arrange';

function box(id: string, x: number, y: number, width = 10, height = 10, extra: Partial<CanvasItem> = {}): CanvasItem {
  return { id, type: 'shape', shape: 'rectangle', title: id, x, y, width, height, createdAt: '2026-01-01T00:00:00.000Z', ...extra };
}

const order = (items: CanvasItem[]) => items.map((item) => item.id).join(' ');

describe('alignment', () => {
  it('moves a group rigidly when aligning it with a single item', () => {
    const items = [box('a', 0, 0), box('g1', 50, 20, 10, 10, { groupId: 'g' }), box('g2', 70, 40, 10, 10, { groupId: 'g' })];
    const result = alignItems(items, ['a', 'g1'], 'left');
    expect(result.map((item) => [item.x, item.y])).toEqual([[0, 0], [0, 20], [20, 40]]);
  });

  it('distributes three units with a negative gap when they are wider than their bounds', () => {
    const items = [box('a', 0, 0, 100), box('b', 10, 0, 100), box('c', 50, 0, 100)];
    const result = alignItems(items, ['a', 'b', 'c'], 'horizontal');
    // bounds 0..150, widths 300: gap -75
    expect(result.map((item) => item.x)).toEqual([0, 25, 50]);
  });

  it.each([
    ['center', [45, 40]],
    ['right', [90, 80]],
    ['bottom', null],
  ] as const)('aligns %s', (mode, xs) => {
    const items = [box('a', 0, 0, 10, 10), box('b', 80, 50, 20, 20)];
    const result = alignItems(items, ['a', 'b'], mode);
    if (xs) expect(result.map((item) => item.x)).toEqual(xs);
    else expect(result.map((item) => item.y)).toEqual([60, 50]);
  });

  it('returns the same list with a locked member or too few units', () => {
    const items = [box('a', 0, 0), box('b', 40, 5, 10, 10, { locked: true })];
    expect(alignItems(items, ['a', 'b'], 'top')).toBe(items);
    expect(alignItems(items, ['a'], 'top')).toBe(items);
    expect(alignItems([box('a', 0, 0), box('b', 5, 0)], ['a', 'b'], 'horizontal').length).toBe(2);
  });
});

describe('layer order', () => {
  it('forward past an item that overlaps nothing above moves above the nearest beyond, past its whole group', () => {
    const items = [box('m', 0, 0), box('g1', 100, 0, 10, 10, { groupId: 'g' }), box('x', 200, 0), box('g2', 300, 0, 10, 10, { groupId: 'g' })];
    expect(order(layerItems(items, ['m'], 'forward'))).toBe('g1 x g2 m');
  });

  it('forward stops above the first overlapping item', () => {
    const items = [box('m', 0, 0), box('far', 100, 0), box('over', 5, 5), box('top', 200, 0)];
    expect(order(layerItems(items, ['m'], 'forward'))).toBe('far over m top');
  });

  it('backward moves below the nearest overlapping item beneath', () => {
    const items = [box('under', 5, 5), box('far', 100, 0), box('m', 0, 0)];
    expect(order(layerItems(items, ['m'], 'backward'))).toBe('m under far');
  });

  it('front and back keep the relative order of the moving items', () => {
    const items = [box('a', 0, 0), box('b', 0, 0), box('c', 0, 0), box('d', 0, 0)];
    expect(order(layerItems(items, ['c', 'a'], 'front'))).toBe('b d a c');
    expect(order(layerItems(items, ['d', 'b'], 'back'))).toBe('b d a c');
  });

  it('returns the same list when nothing moves', () => {
    const items = [box('a', 0, 0), box('b', 0, 0, 10, 10, { locked: true })];
    expect(layerItems(items, ['b'], 'back')).toBe(items);
    expect(layerItems(items, ['b', 'a'], 'back')).toBe(items);
    expect(layerItems(items, ['b'], 'forward')).toBe(items);
  });
});

describe('group, duplicate, lock and delete', () => {
  it('grouping one member of a group pulls the whole group in', () => {
    const items = [box('a', 0, 0), box('g1', 0, 0, 10, 10, { groupId: 'old' }), box('g2', 0, 0, 10, 10, { groupId: 'old' }), box('z', 0, 0)];
    const result = groupItems(items, ['a', 'g1'], false);
    const ids = new Set(result.slice(0, 3).map((item) => item.groupId));
    expect(ids.size).toBe(1);
    expect(ids.has('old')).toBe(false);
    expect(result[3].groupId).toBeUndefined();
    expect(groupItems(result, ['g2'], true).every((item) => item.groupId === undefined)).toBe(true);
  });

  it('refuses to group with a locked item or a single item', () => {
    const items = [box('a', 0, 0), box('b', 0, 0, 10, 10, { locked: true })];
    expect(groupItems(items, ['a', 'b'], false)).toBe(items);
    expect(groupItems(items, ['a'], false)).toBe(items);
  });

  it('duplicates with a new shared group id, offset 32 and unlocked', () => {
    const items = [box('g1', 0, 0, 10, 10, { groupId: 'g', locked: true }), box('g2', 5, 5, 10, 10, { groupId: 'g' })];
    const { items: result, ids } = duplicateItems(items, ['g1', 'g2']);
    expect(result).toHaveLength(4);
    expect(ids).toEqual([result[2].id, result[3].id]);
    expect(result[2]).toMatchObject({ x: 32, y: 32, locked: false });
    expect(result[2].groupId).toBe(result[3].groupId);
    expect(result[2].groupId).not.toBe('g');
  });

  it('locks all unless all are locked; delete refuses with a locked item', () => {
    const items = [box('a', 0, 0), box('b', 0, 0, 10, 10, { locked: true })];
    const locked = toggleLock(items, ['a', 'b']);
    expect(locked.every((item) => item.locked)).toBe(true);
    expect(toggleLock(locked, ['a', 'b']).every((item) => !item.locked)).toBe(true);
    expect(deleteItems(items, ['a', 'b'])).toBe(items);
    expect(order(deleteItems(items, ['a']))).toBe('b');
  });
});
