import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { editingPort } from './editingPort';
import { UndoHistories } from './history';
import { CASCADE_STEP_PX, defaultInsertPoint, draftChanged, freeInsertPoint, newLinkAt, saveDraft, saveItemEdit, searchItems, type SaveEditHost, type SaveEditState } from './itemEdit';

beforeEach(() => setLanguage('zh-CN'));

const link: CanvasItem = {
  id: 'l', type: 'link', title: 'Old', x: 0, y: 0, width: 320, height: 300, createdAt: '', url: 'https://a.example/',
  linkTitle: 'Page', linkDescription: 'Desc', linkPreviewUrl: 'https://a.example/', assetId: 'pic.png',
};
const note: CanvasItem = { id: 'n', type: 'text', textStyle: 'note', title: 'Note', x: 0, y: 0, width: 280, height: 220, createdAt: '', content: 'x' };

describe('saving the dialog', () => {
  it('adds the https scheme and drops the preview of a changed address', () => {
    const result = saveDraft({ ...link, url: 'b.example/page' }, link);
    expect(result).toEqual({ item: { ...link, url: 'https://b.example/page', assetId: undefined, linkTitle: undefined, linkDescription: undefined, linkPreviewUrl: undefined } });
    expect('item' in result && 'assetId' in result.item).toBe(false);
    expect(saveDraft(link, link)).toEqual({ item: link });
  });

  it('keeps the dialog open for an invalid address', () => {
    expect(saveDraft({ ...link, url: 'not an address' }, link)).toEqual({ error: '请输入有效的网页地址，例如 https://example.com' });
  });

  it.each([
    ['a note with a blank title', { ...note, title: '  ' }, '文字笔记'],
    ['a link with a blank title', { ...link, title: '' }, 'a.example'],
    ['a plain text', { ...note, textStyle: 'plain', title: 'x', content: `  ${'字'.repeat(70)}` }, '字'.repeat(60)],
    ['an empty plain text', { ...note, textStyle: 'plain', content: ' ' }, '文字'],
  ] as const)('titles %s', (_name, draft, title) => {
    const result = saveDraft(draft as CanvasItem, note);
    expect('item' in result && result.item.title).toBe(title);
  });

  it('asks before closing only for a changed draft, normalising runs', () => {
    const runs = { ...note, textRuns: [{ text: 'x' }] };
    expect(draftChanged(runs, { ...note, textRuns: [{ text: '' }, { text: 'x' }] })).toBe(false);
    expect(draftChanged({ ...note, content: 'y' }, note)).toBe(true);
  });

  it('places new items at the board centre, or (100, 100) without a canvas', () => {
    expect(defaultInsertPoint({ x: 100, y: 50, zoom: 2 }, { width: 1000, height: 600 })).toEqual({ x: 60, y: 25 });
    expect(defaultInsertPoint(undefined, { width: 1000, height: 600 })).toEqual({ x: 100, y: 100 });
    expect(newLinkAt({ x: 1, y: 2 })).toMatchObject({ type: 'link', title: '', url: '', width: 320, height: 300 });
    expect(newLinkAt({ x: 1, y: 2 }).fill).toBeUndefined();
  });

  it('moves the insert point one step on while an item already starts there', () => {
    const at = (x: number, y: number): CanvasItem => ({ ...note, id: `${x},${y}`, x, y });
    const point = { x: 100, y: 50 };
    expect(freeInsertPoint(point, [])).toEqual(point);
    expect(freeInsertPoint(point, [at(300, 300)])).toEqual(point);
    // Two pasted before: the third goes two steps on; a point a few units off counts as taken.
    expect(freeInsertPoint(point, [at(100, 50), at(124, 74)])).toEqual({ x: 148, y: 98 });
    expect(freeInsertPoint(point, [at(105, 45)])).toEqual({ x: 124, y: 74 });
    // The step is the same on screen at any zoom.
    expect(freeInsertPoint(point, [at(100, 50)], 2)).toEqual({ x: 100 + CASCADE_STEP_PX / 2, y: 50 + CASCADE_STEP_PX / 2 });
    // A pile of 200 items at one point ends the search after 100 steps.
    const pile = Array.from({ length: 200 }, (_, n) => at(100 + n * 24, 50 + n * 24));
    expect(freeInsertPoint(point, pile)).toEqual({ x: 100 + 100 * 24, y: 50 + 100 * 24 });
  });
});

function host(items: CanvasItem[], live = false) {
  let canvas: Canvas = { id: 'c', name: 'c', createdAt: '', updatedAt: '', items, viewport: { x: 0, y: 0, zoom: 1 } };
  const log: string[] = [];
  const editing = editingPort(live, new UndoHistories(), {
    items: (id) => (id === 'c' ? canvas.items : undefined),
    replace: (_id, next) => {
      canvas = { ...canvas, items: next };
      log.push('commit');
    },
  });
  const h: SaveEditHost & { items: () => CanvasItem[]; set: (items: CanvasItem[]) => void } = {
    canvas: (id) => (id === 'c' ? canvas : undefined),
    editing,
    register: (item) => log.push(`register ${item.id}`),
    select: (ids) => log.push(`select ${ids.join()}`),
    notify: (message) => log.push(message),
    items: () => canvas.items,
    set: (next) => {
      canvas = { ...canvas, items: next };
    },
  };
  return { h, log };
}

describe('saveItemEdit', () => {
  it('adds and selects a new item; does nothing without the canvas', () => {
    const { h, log } = host([]);
    const state: SaveEditState = {};
    expect(saveItemEdit(h, state, note, note, 'gone', true)).toBe('none');
    expect(saveItemEdit(h, state, note, note, 'c', true)).toBe('saved');
    expect(log).toEqual(['register n', 'commit', 'select n']);
    expect(h.items()).toEqual([note]);
  });

  it('keeps a preview that arrived while the dialog was open, and never re-creates a deleted item', () => {
    const opened = { ...link, linkTitle: undefined, linkPreviewUrl: undefined };
    const { h } = host([link]);
    saveItemEdit(h, {}, opened, { ...opened, content: 'my note' }, 'c', false);
    expect(h.items()[0]).toMatchObject({ content: 'my note', linkTitle: 'Page', linkPreviewUrl: 'https://a.example/' });
    h.set([]);
    expect(saveItemEdit(h, {}, opened, opened, 'c', false)).toBe('saved');
    expect(h.items()).toEqual([]);
  });

  it('live: a conflicting save warns first, then applies the dialog values', () => {
    const { h, log } = host([{ ...note, content: 'theirs' }], true);
    const state: SaveEditState = {};
    expect(saveItemEdit(h, state, note, { ...note, content: 'mine' }, 'c', false)).toBe('kept-open');
    expect(log.at(-1)).toBe('这张卡片已在另一端更改。再次保存将采用你编辑的字段。');
    expect(saveItemEdit(h, state, note, { ...note, content: 'mine' }, 'c', false)).toBe('saved');
    expect(h.items()[0].content).toBe('mine');
  });

  it('live: a different field merges at once; a deleted item comes back as a new one on the second save', () => {
    const { h, log } = host([{ ...note, x: 50 }], true);
    expect(saveItemEdit(h, {}, note, { ...note, title: 'Mine' }, 'c', false)).toBe('saved');
    expect(h.items()[0]).toMatchObject({ x: 50, title: 'Mine' });
    h.set([]);
    const state: SaveEditState = {};
    expect(saveItemEdit(h, state, note, note, 'c', false)).toBe('kept-open');
    expect(log.at(-1)).toBe('这张卡片已在另一端删除。再次保存可将草稿保留为新卡片。');
    expect(saveItemEdit(h, state, note, note, 'c', false)).toBe('saved');
    expect(h.items()).toHaveLength(1);
    expect(h.items()[0].id).not.toBe('n');
  });
});

describe('saveItemEdit on a canvas that refuses the change (past its size limit)', () => {
  it.each<[string, boolean, boolean]>([
    ['a new item', true, false],
    ['an edit of an item', false, false],
    ['an edit of an item on a live canvas', false, true],
  ])('%s: refused, nothing selected', (_name, isNew, live) => {
    const { h, log } = host(isNew ? [] : [note], live);
    const edited = { ...note, content: 'far too long' };
    h.editing.commit = () => false;
    expect(saveItemEdit(h, {}, note, edited, 'c', isNew)).toBe('refused');
    expect(log.filter((entry) => entry.startsWith('select'))).toEqual([]);
  });
});

describe('search', () => {
  it('finds items by title, content, description and address, ignoring case', () => {
    const items = [note, link, { ...note, id: 'z', title: 'Other', content: 'nothing' }];
    expect(searchItems(items, ' A.EXAMPLE ').map((item) => item.id)).toEqual(['l']);
    expect(searchItems(items, 'desc').map((item) => item.id)).toEqual(['l']);
    expect(searchItems(items, '   ')).toEqual([]);
  });
});
