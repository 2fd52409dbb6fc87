import { describe, expect, it } from 'vitest';
import type { Canvas, CanvasItem } from './canvas';
import {
  LIVE_FIELDS,
  advanceDrafts,
  applyFields,
  applyOps,
  canRebase,
  changedFields,
  composeProject,
  diffCanvas,
  draftApplies,
  isValidOps,
  looseEquals,
  makeDraft,
  mergeItemEdit,
  overlayDraft,
  rebaseAction,
  rebaseFirstDraft,
  sameItem,
  valueEquals,
  type LiveDraft,
  type LiveOp,
  type LiveRecord,
} from './liveOperations';
import { canvas, ids, item, note, seededRandom } from '../src/testing/testCanvas';

const abcd = () => canvas([item('a'), item('b'), item('c'), item('d')]);

describe('equality', () => {
  it.each([
    ['0 and false', 0, false, false, false],
    ['null and undefined', null, undefined, false, false],
    ['equal nested values', { a: [1, { b: 'x' }] }, { a: [1, { b: 'x' }] }, true, true],
    ['a key holding undefined and a missing key', { a: 1, b: undefined }, { a: 1 }, false, true],
    ['undefined on both sides under other keys', { a: undefined }, { b: undefined }, false, true],
    ['an array and an object with its indices', [1, 2], { 0: 1, 1: 2 }, false, true],
    ['an empty array and an empty object', [], {}, false, true],
    ['a null member and a missing one', { a: null }, {}, false, false],
    ['different values', { a: 1 }, { a: 2 }, false, false],
    ['inherited keys do not count', Object.create({ a: 1 }), { a: 1 }, false, false],
  ])('%s', (_name, a, b, strict, loose) => {
    expect(valueEquals(a, b)).toBe(strict);
    expect(valueEquals(b, a)).toBe(strict);
    expect(looseEquals(a, b)).toBe(loose);
    expect(looseEquals(b, a)).toBe(loose);
  });

  it('sameItem reads an absent field as null and compares identity', () => {
    expect(sameItem(item('a', { locked: undefined }), item('a'))).toBe(true);
    expect(sameItem(item('a', { locked: false }), item('a'))).toBe(false);
    expect(sameItem(item('a'), item('a', { createdAt: 'other' }))).toBe(false);
  });
});

describe('changedFields and applyFields', () => {
  it('sends both text fields of a text item when only the runs change', () => {
    const before = note('n', 'hi', { textRuns: [{ text: 'hi' }] });
    const after = note('n', 'hi', { textRuns: [{ text: 'hi', bold: true }] });
    expect(changedFields(before, after)).toEqual({ content: 'hi', textRuns: [{ text: 'hi', bold: true }] });
  });

  it('sends only content for a shape and lists fields in live-field order', () => {
    const fields = changedFields(item('s'), item('s', { content: 'x', y: 5, x: 3 }));
    expect(Object.keys(fields)).toEqual(['x', 'y', 'content']);
  });

  it('sends null for a field made absent, and applyFields deletes the key', () => {
    const before = item('s', { locked: true, fill: '#ffffff' });
    const after = item('s', { fill: '#ffffff' });
    const fields = changedFields(before, after);
    expect(fields).toEqual({ locked: null });
    const applied = applyFields(before, fields);
    expect(Object.prototype.hasOwnProperty.call(applied, 'locked')).toBe(false);
    expect(applied).toEqual(after);
  });

  it('ignores keys outside the live fields, identity included', () => {
    const applied = applyFields(item('s'), { id: 'other', type: 'text', createdAt: 'x', bogus: 1, x: 7 });
    expect(applied).toEqual(item('s', { x: 7 }));
  });

  it('never lets "__proto__" in a field map or an item reach a prototype', () => {
    const fields = JSON.parse('{"__proto__": {"polluted": true}, "title": "t"}') as Record<string, unknown>;
    const applied = applyFields(item('s'), fields);
    expect(Object.getPrototypeOf(applied)).toBe(Object.prototype);
    expect((applied as unknown as Record<string, unknown>).polluted).toBeUndefined();
    expect(applied.title).toBe('t');

    const received = JSON.parse('{"id":"p","type":"shape","shape":"rectangle","title":"","x":0,"y":0,"width":1,"height":1,"createdAt":"","__proto__":{"polluted":true}}') as CanvasItem;
    const added = applyOps(canvas([]), [{ type: 'add', item: received }, { type: 'set', id: 'p', fields }]);
    const stored = added.items[0] as unknown as Record<string, unknown>;
    expect(Object.getPrototypeOf(stored)).toBe(Object.prototype);
    expect(stored.polluted).toBeUndefined();
    expect(Object.keys(stored)).toContain('__proto__');
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    // Equality sees the own "__proto__" key like any other key.
    expect(valueEquals(received, JSON.parse(JSON.stringify(received)))).toBe(true);
    const withoutKey = Object.fromEntries(Object.entries(received).filter(([key]) => key !== '__proto__'));
    expect(valueEquals(received, withoutKey)).toBe(false);
  });
});

describe('diffCanvas', () => {
  const move = (order: string[]) => canvas(order.map((id) => abcd().items.find((entry) => entry.id === id) as CanvasItem));

  it('refuses two different canvases', () => {
    expect(() => diffCanvas(canvas([]), canvas([], { id: 'c2' }))).toThrow('Cannot compare two different canvases');
  });

  it.each([
    ['moving the first item to the end', ['b', 'c', 'd', 'a'], [{ type: 'order', ids: ['b', 'c', 'd', 'a'] }]],
    ['swapping the middle two', ['a', 'c', 'b', 'd'], [{ type: 'order', ids: ['c', 'b'] }]],
    ['an unchanged order', ['a', 'b', 'c', 'd'], []],
    ['two separate swaps', ['b', 'a', 'd', 'c'], [{ type: 'order', ids: ['b', 'a'] }, { type: 'order', ids: ['d', 'c'] }]],
  ])('%s', (_name, order, expected) => {
    const base = abcd();
    const next = { ...move(order), items: move(order).items.map((entry) => base.items.find((b) => b.id === entry.id) as CanvasItem) };
    expect(diffCanvas(base, next)).toEqual(expected);
  });

  it('lists rename, removals, additions and sets, then order runs', () => {
    const base = abcd();
    const added = item('e');
    const next = canvas([item('c', { x: 1 }), base.items[0], added, base.items[3]], { name: 'New' });
    expect(diffCanvas(base, next)).toEqual([
      { type: 'rename', name: 'New' },
      { type: 'remove', id: 'b' },
      { type: 'set', id: 'c', fields: { x: 1 } },
      { type: 'add', item: added },
      { type: 'order', ids: ['c', 'a'] },
      { type: 'order', ids: ['e', 'd'] },
    ]);
  });

  it('compares nothing when the items list is the same array, and skips unchanged objects', () => {
    const base = abcd();
    expect(diffCanvas(base, { ...base, name: 'X' })).toEqual([{ type: 'rename', name: 'X' }]);
    const equalCopy = { ...base, items: base.items.map((entry) => ({ ...entry })) };
    expect(diffCanvas(base, equalCopy)).toEqual([]);
  });

  it('round-trips random pairs of one canvas (seeded)', () => {
    const seed = Number(process.env.LIVE_SEED ?? Date.now() % 1_000_000);
    const random = seededRandom(seed);
    const pick = <T,>(list: readonly T[]): T => list[Math.floor(random() * list.length)];
    const values: unknown[] = [null, 0, false, 1, 'a', '', [1], { k: 1 }, [0.5, 0.5], true];
    const randomItem = (id: string): CanvasItem => {
      const extra: Record<string, unknown> = {};
      for (let k = 0; k < 3; k += 1) {
        const value = pick(values);
        if (value !== null) extra[pick(LIVE_FIELDS)] = value;
      }
      return item(id, { ...extra, type: pick(['text', 'shape'] as const) });
    };
    for (let round = 0; round < 300; round += 1) {
      const count = Math.floor(random() * 12);
      const old = canvas(Array.from({ length: count }, (_, k) => randomItem(`i${k}`)));
      let items = old.items.filter(() => random() > 0.2);
      items = items.map((entry) => (random() < 0.3 ? { ...entry, ...randomItem(entry.id), type: entry.type } : entry));
      const extra = Math.floor(random() * 3);
      for (let k = 0; k < extra; k += 1) items.splice(Math.floor(random() * (items.length + 1)), 0, randomItem(`n${round}-${k}`));
      for (let k = items.length - 1; k > 0; k -= 1) {
        if (random() < 0.3) {
          const j = Math.floor(random() * (k + 1));
          [items[k], items[j]] = [items[j], items[k]];
        }
      }
      const next = canvas(items, { name: random() < 0.2 ? `name${round}` : old.name });
      const result = applyOps(old, diffCanvas(old, next));
      if (result.name !== next.name || !valueEquals(result.items, next.items)) {
        expect({ seed, round, name: result.name, items: result.items }).toEqual({ seed, round, name: next.name, items: next.items });
      }
    }
  });
});

describe('applyOps', () => {
  it('returns the canvas itself without operations', () => {
    const base = abcd();
    expect(applyOps(base, [])).toBe(base);
  });

  it('ignores an add of a present id and a remove or set of an absent one', () => {
    const base = abcd();
    const result = applyOps(base, [
      { type: 'add', item: item('a', { x: 99 }) },
      { type: 'remove', id: 'zz' },
      { type: 'set', id: 'zz', fields: { x: 1 } },
    ]);
    expect(result.items).toEqual(base.items);
    expect(result).not.toBe(base);
  });

  it('rearranges only present ids of an order, each once, over their own slots', () => {
    const result = applyOps(abcd(), [
      { type: 'remove', id: 'b' },
      { type: 'order', ids: ['d', 'zz', 'a', 'd', 'b'] },
    ]);
    expect(ids(result)).toEqual(['d', 'c', 'a']);
  });

  it('keeps other keys, the last rename wins and a removal leaves the others in place', () => {
    const result = applyOps(abcd(), [
      { type: 'rename', name: 'one' },
      { type: 'remove', id: 'a' },
      { type: 'add', item: item('e') },
      { type: 'order', ids: ['e', 'b'] },
      { type: 'rename', name: 'two' },
    ]);
    expect(result.name).toBe('two');
    expect(result.viewport).toEqual(abcd().viewport);
    expect(ids(result)).toEqual(['e', 'c', 'd', 'b']);
  });
});

describe('isValidOps', () => {
  it.each<[string, unknown, boolean]>([
    ['an empty list', [], true],
    ['all five kinds', [
      { type: 'rename', name: 'n' },
      { type: 'remove', id: 'a' },
      { type: 'add', item: item('b') },
      { type: 'set', id: 'a', fields: { x: 1 } },
      { type: 'order', ids: ['a', 'b'] },
    ], true],
    ['not a list', { type: 'rename', name: 'n' }, false],
    ['a null operation', [null], false],
    ['an array as operation', [['rename']], false],
    ['an unknown kind', [{ type: 'move', id: 'a' }], false],
    ['an inherited kind', [Object.create({ type: 'rename', name: 'n' })], false],
    ['a rename without a text', [{ type: 'rename', name: 5 }], false],
    ['a remove without id', [{ type: 'remove' }], false],
    ['an add without item', [{ type: 'add', item: 'a' }], false],
    ['an add with a list as item', [{ type: 'add', item: [] }], false],
    ['a set with a list of fields', [{ type: 'set', id: 'a', fields: [] }], false],
    ['a set with null fields', [{ type: 'set', id: 'a', fields: null }], false],
    ['an order with a number', [{ type: 'order', ids: ['a', 1] }], false],
    ['an order without list', [{ type: 'order', ids: 'ab' }], false],
  ])('%s', (_name, ops, valid) => {
    expect(isValidOps(ops)).toBe(valid);
  });
});

describe('drafts', () => {
  it('makeDraft records originals, the old name and the old order only when needed', () => {
    const base = abcd();
    const draft = makeDraft(base, [
      { type: 'set', id: 'c', fields: { x: 1 } },
      { type: 'remove', id: 'a' },
      { type: 'add', item: item('e') },
    ]);
    expect(draft.mutationId).toMatch(/^[0-9a-f-]{36}$/);
    expect(ids(canvas(draft.originals))).toEqual(['a', 'c']);
    expect(draft).not.toHaveProperty('oldName');
    expect(draft).not.toHaveProperty('order');
    const full = makeDraft(base, [{ type: 'rename', name: 'x' }, { type: 'order', ids: ['b', 'a'] }]);
    expect(full.oldName).toBe('Board');
    expect(full.order).toEqual(['a', 'b', 'c', 'd']);
    expect(makeDraft(base, []).mutationId).not.toBe(draft.mutationId);
  });

  // Each row: the draft's operation on the base canvas, what somebody else did meanwhile, and
  // whether the draft then applies cleanly and can be rebased.
  const base = canvas([item('a', { x: 1 }), note('t', 'hi'), item('b'), item('c')]);
  const others: Record<string, (value: Canvas) => Canvas> = {
    nothing: (value) => value,
    renamed: (value) => ({ ...value, name: 'Theirs' }),
    renamedSame: (value) => ({ ...value, name: 'Mine' }),
    movedA: (value) => applyOps(value, [{ type: 'set', id: 'a', fields: { x: 50 } }]),
    titledA: (value) => applyOps(value, [{ type: 'set', id: 'a', fields: { title: 'other' } }]),
    removedA: (value) => applyOps(value, [{ type: 'remove', id: 'a' }]),
    recreatedA: (value) => applyOps(applyOps(value, [{ type: 'remove', id: 'a' }]), [{ type: 'add', item: item('a', { x: 1, createdAt: 'later' }) }]),
    addedE: (value) => applyOps(value, [{ type: 'add', item: item('e') }]),
    editedText: (value) => applyOps(value, [{ type: 'set', id: 't', fields: { content: 'yo', textRuns: null } }]),
    reordered: (value) => applyOps(value, [{ type: 'order', ids: ['c', 'b'] }]),
    removedB: (value) => applyOps(value, [{ type: 'remove', id: 'b' }]),
  };
  const drafts: Record<string, LiveOp[]> = {
    rename: [{ type: 'rename', name: 'Mine' }],
    moveA: [{ type: 'set', id: 'a', fields: { x: 9 } }],
    deleteA: [{ type: 'remove', id: 'a' }],
    addE: [{ type: 'add', item: item('e', { x: 3 }) }],
    textT: [{ type: 'set', id: 't', fields: { content: 'ho', textRuns: null } }],
    titleT: [{ type: 'set', id: 't', fields: { title: 'x' } }],
    orderBA: [{ type: 'order', ids: ['b', 'a'] }],
  };
  it.each<[string, string, boolean, boolean]>([
    ['rename', 'nothing', true, true],
    ['rename', 'renamed', false, true],
    ['rename', 'renamedSame', true, true],
    ['moveA', 'nothing', true, true],
    ['moveA', 'movedA', false, true],
    ['moveA', 'titledA', true, true],
    ['moveA', 'removedA', false, false],
    ['moveA', 'recreatedA', false, false],
    ['deleteA', 'nothing', true, true],
    ['deleteA', 'titledA', false, false],
    ['deleteA', 'removedA', false, false],
    ['addE', 'nothing', true, true],
    ['addE', 'addedE', false, false],
    ['textT', 'editedText', false, true],
    ['titleT', 'editedText', true, true],
    ['orderBA', 'nothing', true, true],
    ['orderBA', 'reordered', true, true],
    ['orderBA', 'removedB', true, true],
    ['orderBA', 'movedA', true, true],
  ])('%s after %s: applies %s, rebases %s', (draftName, otherName, applies, rebases) => {
    const draft = makeDraft(base, drafts[draftName]);
    const now = others[otherName](base);
    expect(draftApplies(now, draft)).toBe(applies);
    expect(canRebase(now, draft)).toBe(rebases);
  });

  it('an order draft ignores ids it adds itself and repeats, and notices a changed arrangement', () => {
    const start = abcd();
    const ops: LiveOp[] = [{ type: 'add', item: item('e') }, { type: 'order', ids: ['e', 'c', 'c', 'a', 'b'] }];
    const draft = makeDraft(start, ops);
    // b removed by somebody else: the remaining a, c still stand as before.
    const removed = applyOps(start, [{ type: 'remove', id: 'b' }]);
    expect(draftApplies(removed, draft)).toBe(true);
    // c moved in front of a by somebody else: the arrangement the draft was made against is gone.
    const moved = applyOps(start, [{ type: 'order', ids: ['c', 'a'] }]);
    expect(draftApplies(moved, draft)).toBe(false);
    expect(canRebase(moved, draft)).toBe(false);
  });

  it('a draft marked identityChanged cannot be rebased even when it applies', () => {
    const draft = { ...makeDraft(abcd(), [{ type: 'rename', name: 'x' }]), identityChanged: true };
    expect(draftApplies(abcd(), draft)).toBe(true);
    expect(canRebase(abcd(), draft)).toBe(false);
  });

  it('rebaseFirstDraft re-expresses the first draft, lifts the block and keeps a recovery copy', () => {
    const old = canvas([item('a', { x: 1 })]);
    const canonical = applyOps(old, [{ type: 'set', id: 'a', fields: { x: 50 } }]);
    const first: LiveDraft = { ...makeDraft(old, [{ type: 'set', id: 'a', fields: { x: 9 } }]), observedSeq: 1, payload: { mutationId: 'm', baseSeq: 1, ops: [], assets: [] } };
    const second = makeDraft(old, [{ type: 'rename', name: 'N' }]);
    const record: LiveRecord = { seq: 4, canonical, assets: [], drafts: [first, second], blocked: first.mutationId, blockedReason: 'conflict' };
    expect(rebaseFirstDraft(record)).toBe(true);
    const [rebased] = record.drafts;
    expect(rebased.mutationId).not.toBe(first.mutationId);
    expect(rebased.ops).toEqual(first.ops);
    expect(rebased.originals).toEqual(canonical.items);
    expect(rebased.observedSeq).toBe(4);
    expect(rebased).not.toHaveProperty('payload');
    expect(record.drafts[1]).toBe(second);
    expect(record).not.toHaveProperty('blocked');
    expect(record).not.toHaveProperty('blockedReason');
    expect(record.recovery).toBe(canonical);
    // The local edit wins field by field.
    expect(composeProject(record)?.items[0].x).toBe(9);

    const gone: LiveRecord = { seq: 5, canonical: canvas([]), assets: [], drafts: [makeDraft(old, [{ type: 'set', id: 'a', fields: { x: 9 } }])] };
    const before = structuredClone(gone);
    expect(rebaseFirstDraft(gone)).toBe(false);
    expect(gone).toEqual(before);
  });
});

describe('advanceDrafts', () => {
  const base = abcd();
  const record = (drafts: LiveDraft[], extra: Partial<LiveRecord> = {}): LiveRecord => ({ seq: 3, canonical: base, assets: [], drafts, ...extra });
  const at = (draft: LiveDraft, observedSeq: number): LiveDraft => ({ ...draft, observedSeq });

  it('an own change drops its draft, advances later drafts and lifts its block', () => {
    const own = at(makeDraft(base, [{ type: 'add', item: item('e') }]), 3);
    const later = at(makeDraft(base, [{ type: 'set', id: 'e', fields: { x: 1 } }]), 3);
    const frozen = { ...at(makeDraft(base, [{ type: 'set', id: 'e', fields: { x: 2 } }]), 3), payload: { mutationId: 'x', baseSeq: 3, ops: [], assets: [] } };
    const result = advanceDrafts(record([own, later, frozen], { blocked: own.mutationId, blockedReason: 'permanent' }), { seq: 4, mutationId: own.mutationId, ops: own.ops });
    expect(result.drafts.map((draft) => draft.mutationId)).toEqual([later.mutationId, frozen.mutationId]);
    expect(result.drafts[0].observedSeq).toBe(4);
    expect(result.drafts[0].identityChanged).toBeUndefined();
    // A frozen draft is not advanced; the own addition of an id it refers to marks it.
    expect(result.drafts[1].observedSeq).toBe(3);
    expect(result.drafts[1].identityChanged).toBe(true);
    expect(result).not.toHaveProperty('blocked');
    expect(result).not.toHaveProperty('blockedReason');
  });

  it("another's addition or removal marks the drafts that refer to it, another's set never does", () => {
    const adds = at(makeDraft(base, [{ type: 'add', item: item('e') }]), 3);
    const sets = at(makeDraft(base, [{ type: 'set', id: 'a', fields: { x: 1 } }]), 3);
    const removes = at(makeDraft(base, [{ type: 'remove', id: 'b' }]), 3);
    const unrelated = at(makeDraft(base, [{ type: 'order', ids: ['a', 'b'] }]), 3);
    const seen = at(makeDraft(base, [{ type: 'remove', id: 'a' }]), 9);
    const blocked = record([adds, sets, removes, unrelated, seen], { blocked: sets.mutationId, blockedReason: 'conflict' });

    const afterSet = advanceDrafts(structuredClone(blocked), { seq: 4, mutationId: 'other', ops: [{ type: 'set', id: 'a', fields: { x: 5 } }] });
    expect(afterSet.drafts.some((draft) => draft.identityChanged)).toBe(false);
    expect(afterSet.drafts.map((draft) => draft.observedSeq)).toEqual([3, 3, 3, 3, 9]);
    expect(afterSet.blocked).toBe(sets.mutationId);

    const after = advanceDrafts(structuredClone(blocked), {
      seq: 4,
      mutationId: 'other',
      ops: [{ type: 'add', item: item('e') }, { type: 'remove', id: 'a' }, { type: 'remove', id: 'b' }],
    });
    expect(after.drafts.map((draft) => draft.identityChanged === true)).toEqual([true, true, true, false, false]);
    expect(after.blocked).toBe(sets.mutationId);
  });
});

describe('overlayDraft and composeProject', () => {
  it('shows an edited item that somebody else deleted at the end, and replaces a re-added one in place', () => {
    const base = abcd();
    const draft = makeDraft(base, [{ type: 'set', id: 'a', fields: { x: 9 } }, { type: 'add', item: item('e', { x: 7 }) }]);
    const now = applyOps(base, [{ type: 'remove', id: 'a' }, { type: 'add', item: item('e', { x: 1 }) }, { type: 'add', item: item('f') }]);
    const shown = overlayDraft(now, draft);
    expect(ids(shown)).toEqual(['b', 'c', 'd', 'e', 'f', 'a']);
    expect(shown.items[3].x).toBe(7);
    expect(shown.items[5].x).toBe(9);
    expect(draftApplies(now, draft)).toBe(false);
    expect(canRebase(now, draft)).toBe(false);
  });

  it('composes pending drafts then extra drafts the journal does not hold, in order', () => {
    const base = abcd();
    const first = makeDraft(base, [{ type: 'set', id: 'a', fields: { x: 1 } }]);
    const second = makeDraft(base, [{ type: 'set', id: 'a', fields: { x: 2 } }, { type: 'remove', id: 'b' }]);
    const extra = makeDraft(base, [{ type: 'rename', name: 'Extra' }]);
    const held = { ...first, ops: [{ type: 'set', id: 'a', fields: { x: 100 } }] as LiveOp[] };
    const shown = composeProject({ canonical: base, drafts: [first, second] }, [held, extra]) as Canvas;
    expect(shown.items[0].x).toBe(2);
    expect(ids(shown)).toEqual(['a', 'c', 'd']);
    expect(shown.name).toBe('Extra');
    // One pass over all drafts gives what overlaying them one by one gives.
    expect(shown).toEqual(overlayDraft(overlayDraft(overlayDraft(base, first), second), extra));
    expect(composeProject({ canonical: base, drafts: [] })).toBe(base);
    expect(composeProject({ drafts: [first] })).toBeNull();
  });
});

describe('rebaseAction', () => {
  it('refuses a step of another canvas', () => {
    expect(() => rebaseAction(canvas([]), canvas([]), canvas([], { id: 'c2' }))).toThrow('The action belongs to another canvas');
  });

  it('drops the move of an item somebody else moved, keeps the other fields and gives re-created items new ids', () => {
    const expected = canvas([item('a', { x: 1, y: 1, fill: '#000000' }), item('b')]);
    const desired = canvas([item('a', { x: 5, y: 5, fill: '#ffffff' }), item('b'), item('c')], { name: 'Undone' });
    const current = canvas([item('a', { x: 40, y: 1, fill: '#000000' }), item('b')]);
    let counter = 0;
    const result = rebaseAction(current, expected, desired, () => `new-${++counter}`);
    expect(result.name).toBe('Undone');
    expect(result.items[0]).toEqual(item('a', { x: 40, y: 5, fill: '#ffffff' }));
    expect(ids(result)).toEqual(['a', 'b', 'new-1']);
  });

  it('keeps a rename only on an unrenamed canvas and a removal only of an unchanged item', () => {
    const expected = canvas([item('a'), item('b')]);
    const desired = canvas([], { name: 'Mine' });
    const current = canvas([item('a', { title: 'changed' }), item('b')], { name: 'Theirs' });
    const result = rebaseAction(current, expected, desired);
    expect(result.name).toBe('Theirs');
    expect(ids(result)).toEqual(['a']);
  });

  it('keeps text changes only when both text fields are untouched, and skips an add of a present id', () => {
    const expected = canvas([note('t', 'a', { title: 'x' })]);
    const desired = canvas([note('t', 'b', { title: 'y' }), item('z')]);
    const current = canvas([note('t', 'a', { title: 'x', textRuns: [{ text: 'a', bold: true }] }), item('z', { x: 3 })]);
    const result = rebaseAction(current, expected, desired);
    expect(result.items).toEqual([note('t', 'a', { title: 'y', textRuns: [{ text: 'a', bold: true }] }), item('z', { x: 3 })]);
  });

  it('keeps an order run only where the ids still stand as expected', () => {
    const expected = abcd();
    const desired = canvas([item('b'), item('a'), item('d'), item('c')]);
    const current = applyOps(expected, [{ type: 'order', ids: ['d', 'c'] }]);
    expect(ids(rebaseAction(current, expected, desired))).toEqual(['b', 'a', 'd', 'c']);
    const crossed = applyOps(expected, [{ type: 'order', ids: ['b', 'a'] }]);
    const reversed = canvas([item('c'), item('b'), item('a'), item('d')]);
    expect(ids(rebaseAction(crossed, expected, reversed))).toEqual(['b', 'a', 'c', 'd']);
    expect(ids(rebaseAction(expected, expected, reversed))).toEqual(['c', 'b', 'a', 'd']);
  });
});

describe('mergeItemEdit', () => {
  it.each<[string, Partial<CanvasItem>, Partial<CanvasItem>, Partial<CanvasItem>, boolean]>([
    ['other title, dialog fill', { title: 'other' }, { fill: '#ffffff' }, { title: 'other', fill: '#ffffff' }, false],
    ['both titles differ', { title: 'other' }, { title: 'mine' }, { title: 'mine' }, true],
    ['both the same title', { title: 'same' }, { title: 'same' }, { title: 'same' }, false],
  ])('%s', (_name, theirs, mine, result, conflict) => {
    const base = item('a', { title: 'base' });
    const merged = mergeItemEdit(base, { ...base, ...mine }, { ...base, ...theirs });
    expect(merged.item).toEqual({ ...base, ...result });
    expect(merged.conflict).toBe(conflict);
  });

  it('counts content and text runs as one field', () => {
    const base = note('n', 'x', { textRuns: [{ text: 'x' }] });
    const edited = note('n', 'mine', { textRuns: [{ text: 'mine' }] });
    const theirs = note('n', 'x', { textRuns: [{ text: 'x', bold: true }] });
    expect(mergeItemEdit(base, edited, theirs).conflict).toBe(true);
    expect(mergeItemEdit(base, edited, base).conflict).toBe(false);
  });
});
