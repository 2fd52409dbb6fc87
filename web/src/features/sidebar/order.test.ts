import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { accountLabel, canvasListKnown, firstCloudToOpen, moveRow, orderKey, orderedRows, type OrderStorage, type OrderedRow } from './order';

function memory(initial: Record<string, string> = {}): OrderStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (key) => (key in data ? data[key] : null),
    setItem: (key, value) => {
      data[key] = value;
    },
  };
}

const cloud = (id: string, active = false): OrderedRow => ({ id, kind: 'cloud', active });
const local = (id: string): OrderedRow => ({ id: `local:${id}`, kind: 'local' });
const ROWS = [cloud('a'), cloud('b'), cloud('c'), local('x'), local('y')];
const KEY = orderKey('cloud', 'acct-1');
const ids = (rows: readonly OrderedRow[]) => rows.map((row) => row.id);

describe('orderKey', () => {
  it.each([
    ['cloud', 'acct-1', 'kelpdawn.canvas-order.v1:acct-1:cloud'],
    ['cloud', null, 'kelpdawn.canvas-order.v1:signed-out:cloud'],
    ['cloud', '', 'kelpdawn.canvas-order.v1:signed-out:cloud'],
    ['local', 'acct-1', 'kelpdawn.canvas-order.v1:local:local'],
  ] as const)('%s rows of %s', (kind, account, key) => {
    expect(orderKey(kind, account)).toBe(key);
  });
});

describe('orderedRows', () => {
  it.each([
    ['no stored order keeps the given order', undefined, ['a', 'b', 'c']],
    ['a stored order sorts, unknown rows follow in their order', '["c","a"]', ['c', 'a', 'b']],
    ['ids of vanished rows and non-text entries are skipped', '["z",3,null,"b",{"id":"a"}]', ['b', 'a', 'c']],
    ['an id stored twice counts at its first place', '["b","c","b"]', ['b', 'c', 'a']],
    ['unreadable JSON is an empty order', '["c",', ['a', 'b', 'c']],
    ['a stored object is an empty order', '{"0":"c"}', ['a', 'b', 'c']],
  ])('%s', (_name, stored, expected) => {
    const storage = memory(stored === undefined ? {} : { [KEY]: stored });
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-1', storage))).toEqual(expected);
  });

  it('keeps one order per account and leaves the other kind out', () => {
    const storage = memory({ [KEY]: '["c","b","a"]', [orderKey('cloud', 'acct-2')]: '["b"]' });
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-1', storage))).toEqual(['c', 'b', 'a']);
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-2', storage))).toEqual(['b', 'a', 'c']);
    expect(ids(orderedRows(ROWS, 'local', 'acct-1', storage))).toEqual(['local:x', 'local:y']);
  });

  it('reads as empty when the storage throws', () => {
    const storage: OrderStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-1', storage))).toEqual(['a', 'b', 'c']);
  });
});

describe('moveRow', () => {
  it.each([
    // [moved, target, placement, stored before, stored after]
    ['third onto the upper half of the first', 'c', 'a', 'before', undefined, ['c', 'a', 'b']],
    ['first after the last', 'a', 'c', 'after', undefined, ['b', 'c', 'a']],
    ['without placement onto the next row goes after it', 'a', 'b', undefined, undefined, ['b', 'a', 'c']],
    ['without placement onto the previous row goes before it', 'c', 'b', undefined, undefined, ['a', 'c', 'b']],
    ['without placement from the top to the last goes after it', 'a', 'c', undefined, undefined, ['b', 'c', 'a']],
    ['follows the stored order, not the given one', 'a', 'c', 'before', '["c","b","a"]', ['a', 'c', 'b']],
    ['a canvas created later is placed among the ordered ones', 'b', 'c', 'after', '["c","a"]', ['c', 'b', 'a']],
  ] as const)('%s', (_name, id, target, placement, stored, expected) => {
    const storage = memory(stored === undefined ? {} : { [KEY]: stored });
    expect(moveRow(ROWS, id, target, 'acct-1', placement, storage)).toBe(true);
    expect(JSON.parse(storage.data[KEY])).toEqual(expected);
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-1', storage))).toEqual(expected);
  });

  it.each([
    ['onto itself', 'b', 'b'],
    ['onto a row of the other kind', 'a', 'local:x'],
    ['a missing row', 'q', 'a'],
    ['onto a missing row', 'a', 'q'],
  ])('refuses a move %s and writes nothing', (_name, id, target) => {
    const storage = memory();
    expect(moveRow(ROWS, id, target, 'acct-1', 'before', storage)).toBe(false);
    expect(storage.data).toEqual({});
  });

  it('reports a refused write and leaves the shown order as it was', () => {
    const storage = memory({ [KEY]: '["b","a","c"]' });
    storage.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    expect(moveRow(ROWS, 'c', 'b', 'acct-1', 'before', storage)).toBe(false);
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-1', storage))).toEqual(['b', 'a', 'c']);
  });

  it('keeps two accounts apart', () => {
    const storage = memory();
    expect(moveRow(ROWS, 'c', 'a', 'acct-1', 'before', storage)).toBe(true);
    expect(moveRow(ROWS, 'a', 'b', 'acct-2', 'after', storage)).toBe(true);
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-1', storage))).toEqual(['c', 'a', 'b']);
    expect(ids(orderedRows(ROWS, 'cloud', 'acct-2', storage))).toEqual(['b', 'a', 'c']);
  });
});

describe('firstCloudToOpen', () => {
  it.each([
    ['a cloud canvas is already open', [cloud('a'), cloud('b', true)], undefined, true, { kind: 'nothing' }],
    ['the first in the user order', ROWS, '["c","a"]', false, { kind: 'open', id: 'c' }],
    ['no cloud row in a known list', [local('x')], undefined, true, { kind: 'nothing' }],
    ['no cloud row while the list is unknown', [local('x')], undefined, false, { kind: 'unknown' }],
  ] as const)('%s', (_name, rows, stored, known, expected) => {
    const storage = memory(stored === undefined ? {} : { [KEY]: stored });
    expect(firstCloudToOpen(rows, 'acct-1', known, storage)).toEqual(expected);
  });
});

describe('canvasListKnown', () => {
  it.each([
    [true, true, 'acct-1', true],
    [false, true, 'acct-1', false],
    [false, false, 'acct-1', true],
    [false, false, null, false],
  ] as const)('quota loaded %s, online %s, account %s: %s', (quota, online, account, known) => {
    expect(canvasListKnown(quota, online, account)).toBe(known);
  });
});

describe('accountLabel', () => {
  afterEach(() => setLanguage('zh-CN'));

  it.each([
    ['a@x.com', 'Ada Lovelace', { name: 'Ada Lovelace', initial: 'A' }],
    ['zhao@x.com', '  ', { name: 'zhao', initial: 'Z' }],
    [' wu @x.com', null, { name: 'wu', initial: 'W' }],
    ['@x.com', '', { name: '我的账号', initial: '我' }],
    [null, null, { name: '我的账号', initial: '我' }],
    ['x@y', '李雷', { name: '李雷', initial: '李' }],
    ['x@y', '😀 smile', { name: '😀 smile', initial: '😀' }],
  ])('%s and %s', (email, name, expected) => {
    expect(accountLabel(email, name)).toEqual(expected);
  });

  it('names a nameless account in the interface language', () => {
    setLanguage('en');
    expect(accountLabel(null, null)).toEqual({ name: 'My account', initial: 'M' });
  });
});
