// Live edits as operations: comparing two states of one canvas, applying operation lists, drafts of
// local edits, deciding whether a draft still fits newer server state, and composing what the user
// sees. Pure: no DOM, storage, network or translation, so the stand-in cloud service applies commits
// with this very module.
//
// Operations and items come from other people. Field names are checked as own keys against a Set,
// items and field maps are copied with spread, and equality reads own keys only, so a "__proto__"
// key in a received item or field map stays a plain key and never reaches a prototype.
import { newId, type Canvas, type CanvasItem } from './canvas';
import type { AddOp, LiveChange, LiveDraft, LiveFields, LiveOp, LiveRecord, OrderOp, SetOp } from './liveTypes';

export type * from './liveTypes';

/** The item fields a live operation may set, in the order changes list them. */
export const LIVE_FIELDS = [
  'x', 'y', 'width', 'height', 'title', 'content', 'textRuns', 'url', 'linkTitle', 'linkDescription',
  'linkPreviewUrl', 'assetId', 'assetName', 'mime', 'locked', 'color', 'groupId', 'shape', 'fill', 'stroke',
  'strokeWidth', 'textColor', 'textOpacity', 'fillOpacity', 'strokeOpacity', 'arrowAxis', 'textStyle',
  'fontSize', 'flipX', 'flipY', 'points',
] as const;

export type LiveField = (typeof LIVE_FIELDS)[number];

const LIVE_FIELD_SET: ReadonlySet<string> = new Set(LIVE_FIELDS);
const TEXT_PAIR: ReadonlySet<string> = new Set(['content', 'textRuns']);
const OP_TYPES: ReadonlySet<string> = new Set(['rename', 'remove', 'add', 'set', 'order']);

const hasOwn = (value: object, key: string): boolean => Object.prototype.hasOwnProperty.call(value, key);

/** A field of an item read as the operations see it: an absent (or undefined) field is null. */
function read(item: object, field: string): unknown {
  if (!hasOwn(item, field)) return null;
  const value = (item as Record<string, unknown>)[field];
  return value === undefined ? null : value;
}

export function isLiveField(name: string): name is LiveField {
  return LIVE_FIELD_SET.has(name);
}

// ---------------------------------------------------------------------------------------------
// Equality

/**
 * Strict structural equality of JSON values: objects and arrays compared key by key over own keys.
 * 0 and false, null and undefined, an array and an object are all unequal.
 */
export function valueEquals(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!hasOwn(b, key)) return false;
    if (!valueEquals((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key])) return false;
  }
  return true;
}

function definedKeys(value: object): string[] {
  return Object.keys(value).filter((key) => (value as Record<string, unknown>)[key] !== undefined);
}

/** As `valueEquals`, but keys holding undefined are ignored and an array is not told from an object. */
export function looseEquals(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const keys = definedKeys(a);
  if (keys.length !== definedKeys(b).length) return false;
  for (const key of keys) {
    if (!hasOwn(b, key)) return false;
    if (!looseEquals((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key])) return false;
  }
  return true;
}

/** Same identity (id, type, creation time) and every live field equal. */
export function sameItem(a: CanvasItem, b: CanvasItem): boolean {
  if (!valueEquals(read(a, 'id'), read(b, 'id'))) return false;
  if (!valueEquals(read(a, 'type'), read(b, 'type'))) return false;
  if (!valueEquals(read(a, 'createdAt'), read(b, 'createdAt'))) return false;
  return LIVE_FIELDS.every((field) => valueEquals(read(a, field), read(b, field)));
}

// ---------------------------------------------------------------------------------------------
// Fields

/**
 * The live fields that differ from `old` to `next`, with next's values (null where next lacks the
 * field). A text item always carries "content" and "textRuns" together.
 */
export function changedFields(old: CanvasItem, next: CanvasItem): Record<string, unknown> {
  const changed = new Set<string>();
  for (const field of LIVE_FIELDS) {
    if (!valueEquals(read(old, field), read(next, field))) changed.add(field);
  }
  if (read(old, 'type') === 'text' && (changed.has('content') || changed.has('textRuns'))) {
    changed.add('content');
    changed.add('textRuns');
  }
  return Object.fromEntries(LIVE_FIELDS.filter((field) => changed.has(field)).map((field) => [field, read(next, field)]));
}

/** A copy of the item with the live fields of `fields` applied: null deletes, other keys are ignored. */
export function applyFields(item: CanvasItem, fields: LiveFields): CanvasItem {
  const copy: Record<string, unknown> = { ...item };
  for (const [key, value] of Object.entries(fields)) {
    if (!LIVE_FIELD_SET.has(key)) continue;
    if (value === null || value === undefined) delete copy[key];
    else copy[key] = value;
  }
  return copy as unknown as CanvasItem;
}

// ---------------------------------------------------------------------------------------------
// Comparing and applying

/** The operations that turn `old` into `next` (the same canvas); empty when nothing is to be sent. */
export function diffCanvas(old: Canvas, next: Canvas): LiveOp[] {
  if (old.id !== next.id) throw new Error('Cannot compare two different canvases');
  const ops: LiveOp[] = [];
  if (old.name !== next.name) ops.push({ type: 'rename', name: next.name });
  if (old.items === next.items) return ops;

  // Items that keep their id at the same place at both ends need no look-up: only the middle window
  // between them is indexed, which keeps the common edit (a few items changed in place) linear.
  const before = old.items;
  const after = next.items;
  const shorter = Math.min(before.length, after.length);
  let prefix = 0;
  while (prefix < shorter && before[prefix].id === after[prefix].id) prefix += 1;
  let suffix = 0;
  while (suffix < shorter - prefix && before[before.length - 1 - suffix].id === after[after.length - 1 - suffix].id) suffix += 1;
  const beforeEnd = before.length - suffix;
  const afterEnd = after.length - suffix;

  const oldById = new Map<string, CanvasItem>();
  for (let index = prefix; index < beforeEnd; index += 1) {
    if (!oldById.has(before[index].id)) oldById.set(before[index].id, before[index]);
  }
  const nextIds = new Set<string>();
  for (let index = prefix; index < afterEnd; index += 1) nextIds.add(after[index].id);

  // Ranks in the kept sequence: survivors in old order, then additions in new order.
  const rank = new Map<string, number>();
  for (let index = prefix; index < beforeEnd; index += 1) {
    const id = before[index].id;
    if (!nextIds.has(id)) ops.push({ type: 'remove', id });
    else if (!rank.has(id)) rank.set(id, prefix + rank.size);
  }
  const survivors = rank.size;
  let additions = 0;
  const rankAt = (index: number): number => {
    if (index < prefix) return index;
    if (index >= afterEnd) return prefix + survivors + (index - afterEnd);
    return rank.get(after[index].id) ?? index;
  };

  for (let index = 0; index < after.length; index += 1) {
    const item = after[index];
    const earlier =
      index < prefix ? before[index] : index >= afterEnd ? before[index - afterEnd + beforeEnd] : oldById.get(item.id);
    if (earlier === undefined) {
      ops.push({ type: 'add', item });
      if (!rank.has(item.id)) rank.set(item.id, prefix + survivors + suffix + additions++);
    } else if (earlier !== item) {
      const fields = changedFields(earlier, item);
      if (Object.keys(fields).length > 0) ops.push({ type: 'set', id: item.id, fields });
    }
  }

  // Order runs: a prefix of the new items whose kept ranks are exactly 0..m closes a run; runs of one
  // item are in place and are not sent.
  let start = 0;
  let reach = -1;
  for (let m = 0; m < after.length; m += 1) {
    reach = Math.max(reach, rankAt(m));
    if (reach <= m) {
      if (m > start) ops.push({ type: 'order', ids: after.slice(start, m + 1).map((item) => item.id) });
      start = m + 1;
    }
  }
  return ops;
}

/** Look-ups by id that scan while they are few and build an index once they are not. */
const SCANS_BEFORE_INDEX = 16;

/**
 * The item arrangement the operations work on: slots in stacking order (emptied slots stay, so a
 * removal does not shift the others) and the slot of each id.
 */
class Arrangement {
  name: string;
  readonly slots: (CanvasItem | null)[];
  private index: Map<string, number> | null = null;
  private scans = 0;

  constructor(canvas: Canvas) {
    this.name = canvas.name;
    this.slots = canvas.items.slice();
  }

  private buildIndex(): Map<string, number> {
    const index = new Map<string, number>();
    this.slots.forEach((item, slot) => {
      if (item !== null && !index.has(item.id)) index.set(item.id, slot);
    });
    this.index = index;
    return index;
  }

  slotOf(id: string): number | undefined {
    if (this.index === null && this.scans < SCANS_BEFORE_INDEX) {
      this.scans += 1;
      const slots = this.slots;
      for (let slot = 0; slot < slots.length; slot += 1) {
        const item = slots[slot];
        if (item !== null && item.id === id) return slot;
      }
      return undefined;
    }
    return (this.index ?? this.buildIndex()).get(id);
  }

  has(id: string): boolean {
    return this.slotOf(id) !== undefined;
  }

  get(id: string): CanvasItem | undefined {
    const slot = this.slotOf(id);
    return slot === undefined ? undefined : (this.slots[slot] ?? undefined);
  }

  append(item: CanvasItem): void {
    this.index?.set(item.id, this.slots.length);
    this.slots.push(item);
  }

  /** Puts the item into the slot of the item with its id, if there is one. */
  replace(item: CanvasItem): void {
    const slot = this.slotOf(item.id);
    if (slot !== undefined) this.slots[slot] = item;
  }

  apply(op: LiveOp): void {
    switch (op.type) {
      case 'rename':
        this.name = op.name;
        break;
      case 'add':
        if (!this.has(op.item.id)) this.append(op.item);
        break;
      case 'remove': {
        const slot = this.slotOf(op.id);
        if (slot !== undefined) {
          this.slots[slot] = null;
          this.index?.delete(op.id);
        }
        break;
      }
      case 'set': {
        const slot = this.slotOf(op.id);
        const item = slot === undefined ? null : this.slots[slot];
        if (slot !== undefined && item) this.slots[slot] = applyFields(item, op.fields);
        break;
      }
      case 'order': {
        if (this.index === null && op.ids.length > SCANS_BEFORE_INDEX) this.buildIndex();
        const placed: { slot: number; item: CanvasItem }[] = [];
        for (const id of new Set(op.ids)) {
          const slot = this.slotOf(id);
          const item = slot === undefined ? null : this.slots[slot];
          if (slot !== undefined && item) placed.push({ slot, item });
        }
        const slots = placed.map((entry) => entry.slot).sort((a, b) => a - b);
        placed.forEach(({ item }, position) => {
          this.slots[slots[position]] = item;
          this.index?.set(item.id, slots[position]);
        });
        break;
      }
      default:
        break;
    }
  }

  ids(): string[] {
    const ids: string[] = [];
    for (const item of this.slots) if (item !== null) ids.push(item.id);
    return ids;
  }

  canvas(base: Canvas): Canvas {
    return { ...base, name: this.name, items: this.slots.filter((item): item is CanvasItem => item !== null) };
  }
}

/** The canvas with the operations applied in order; the canvas itself when there are none. */
export function applyOps(canvas: Canvas, ops: readonly LiveOp[]): Canvas {
  if (ops.length === 0) return canvas;
  const arrangement = new Arrangement(canvas);
  for (const op of ops) arrangement.apply(op);
  return arrangement.canvas(canvas);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

/**
 * A received operation list is well formed: objects of the five kinds, each with the members its kind
 * needs. Whether the result is a valid canvas is the canvas validator's question.
 */
export function isValidOps(ops: unknown): ops is LiveOp[] {
  if (!Array.isArray(ops)) return false;
  return ops.every((op: unknown) => {
    if (!isPlainObject(op) || typeof op.type !== 'string' || !OP_TYPES.has(op.type)) return false;
    switch (op.type) {
      case 'rename':
        return typeof op.name === 'string';
      case 'remove':
        return typeof op.id === 'string';
      case 'add':
        return isPlainObject(op.item);
      case 'set':
        return typeof op.id === 'string' && isPlainObject(op.fields);
      default:
        return Array.isArray(op.ids) && op.ids.every((id: unknown) => typeof id === 'string');
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Drafts

/** A new draft of the operations made against `canvas` (the caller adds `observedSeq`). */
export function makeDraft(canvas: Canvas, ops: LiveOp[]): LiveDraft {
  const named = new Set<string>();
  let rename = false;
  let order = false;
  for (const op of ops) {
    if (op.type === 'set' || op.type === 'remove') named.add(op.id);
    else if (op.type === 'rename') rename = true;
    else if (op.type === 'order') order = true;
  }
  const draft: LiveDraft = {
    mutationId: newId(),
    ops,
    originals: canvas.items.filter((item) => named.has(item.id)),
  };
  if (rename) draft.oldName = canvas.name;
  if (order) draft.order = canvas.items.map((item) => item.id);
  return draft;
}

/** Items by id: scans while look-ups are few, builds an index once they are not (first of each id). */
class ItemLookup {
  private index: Map<string, CanvasItem> | null = null;
  private scans = 0;

  constructor(private readonly items: readonly CanvasItem[]) {}

  get(id: string): CanvasItem | undefined {
    if (this.index === null && this.scans < SCANS_BEFORE_INDEX) {
      this.scans += 1;
      return this.items.find((item) => item.id === id);
    }
    if (this.index === null) {
      const index = new Map<string, CanvasItem>();
      for (const item of this.items) if (!index.has(item.id)) index.set(item.id, item);
      this.index = index;
    }
    return this.index.get(id);
  }

  has(id: string): boolean {
    return this.get(id) !== undefined;
  }
}

/** Look-ups of one canvas and one draft shared by the per-operation checks. */
interface DraftView {
  readonly canvas: Canvas;
  readonly draft: LiveDraft;
  readonly present: ItemLookup;
  readonly originals: ItemLookup;
}

function viewOf(canvas: Canvas, draft: LiveDraft): DraftView {
  return { canvas, draft, present: new ItemLookup(canvas.items), originals: new ItemLookup(draft.originals) };
}

function sameIdentity(view: DraftView, id: string): boolean {
  const present = view.present.get(id);
  const original = view.originals.get(id);
  return (
    present !== undefined &&
    original !== undefined &&
    valueEquals(read(present, 'createdAt'), read(original, 'createdAt')) &&
    valueEquals(read(present, 'type'), read(original, 'type'))
  );
}

function orderFits(view: DraftView, op: OrderOp): boolean {
  const before = view.draft.order;
  if (before === undefined) return false;
  const named = new Set(op.ids);
  const arrangement = before.filter((id) => named.has(id));
  const existed = new Set(arrangement);
  const now = view.canvas.items.map((item) => item.id).filter((id) => existed.has(id));
  return looseEquals(now, arrangement.filter((id) => view.present.has(id)));
}

function setFits(view: DraftView, op: SetOp): boolean {
  if (!sameIdentity(view, op.id)) return false;
  const present = view.present.get(op.id) as CanvasItem;
  const original = view.originals.get(op.id) as CanvasItem;
  const entries = Object.entries(op.fields);
  if (entries.some(([field]) => TEXT_PAIR.has(field))) {
    if (!looseEquals(read(present, 'content'), read(original, 'content'))) return false;
    if (!looseEquals(read(present, 'textRuns'), read(original, 'textRuns'))) return false;
  }
  return entries.every(([field, value]) => {
    const now = read(present, field);
    return looseEquals(now, read(original, field)) || looseEquals(now, value ?? null);
  });
}

function opFits(view: DraftView, op: LiveOp): boolean {
  switch (op.type) {
    case 'rename':
      return view.canvas.name === view.draft.oldName || view.canvas.name === op.name;
    case 'order':
      return orderFits(view, op);
    case 'add':
      return !view.present.has(op.item.id);
    case 'remove': {
      const present = view.present.get(op.id);
      const original = view.originals.get(op.id);
      return present !== undefined && original !== undefined && looseEquals(present, original);
    }
    case 'set':
      return setFits(view, op);
    default:
      return false;
  }
}

/** Every operation of the draft still fits the canvas as it is now. */
export function draftApplies(canvas: Canvas, draft: LiveDraft): boolean {
  return appliesIn(viewOf(canvas, draft));
}

function appliesIn(view: DraftView): boolean {
  return view.draft.ops.every((op) => opFits(view, op));
}

/** The draft can be re-expressed against the canvas: its items are still the same items. */
export function canRebase(canvas: Canvas, draft: LiveDraft): boolean {
  return rebasableIn(viewOf(canvas, draft));
}

function rebasableIn(view: DraftView): boolean {
  if (view.draft.identityChanged === true) return false;
  return view.draft.ops.every((op) => {
    if (op.type === 'rename') return true;
    if (op.type === 'set') return sameIdentity(view, op.id);
    return opFits(view, op);
  });
}

/**
 * Re-expresses the record's first draft against its canonical canvas, in place: a new draft of the
 * same operations (new mutation id, fresh originals) observed at the record's `seq`; the block is
 * lifted, and when the draft did not apply cleanly the canonical canvas becomes the recovery copy.
 * False (and nothing changed) without canonical canvas, without drafts or when `canRebase` fails.
 */
export function rebaseFirstDraft(record: LiveRecord): boolean {
  const canonical = record.canonical;
  const draft = record.drafts[0];
  if (canonical === undefined || draft === undefined) return false;
  const view = viewOf(canonical, draft);
  if (!rebasableIn(view)) return false;
  const clean = appliesIn(view);
  const next = makeDraft(canonical, draft.ops);
  next.observedSeq = record.seq;
  record.drafts = [next, ...record.drafts.slice(1)];
  delete record.blocked;
  delete record.blockedReason;
  delete record.blockedCode;
  if (!clean) record.recovery = canonical;
  return true;
}

function touchedIds(ops: readonly LiveOp[]): Set<string> {
  const touched = new Set<string>();
  for (const op of ops) {
    if (op.type === 'add') touched.add(op.item.id);
    else if (op.type === 'remove') touched.add(op.id);
  }
  return touched;
}

function refersTo(draft: LiveDraft, touched: ReadonlySet<string>): boolean {
  return draft.ops.some(
    (op) =>
      (op.type === 'add' && touched.has(op.item.id)) ||
      ((op.type === 'set' || op.type === 'remove') && touched.has(op.id)),
  );
}

/**
 * Brings the pending drafts of the record up to a server change just applied to it, in place. An own
 * change advances the later drafts' `observedSeq`; another's addition or removal of an item a draft
 * refers to marks the draft `identityChanged` (another's "set" never does). The draft of the change
 * is dropped and a block on it lifted.
 */
export function advanceDrafts(record: LiveRecord, change: Pick<LiveChange, 'seq' | 'mutationId' | 'ops'>): LiveRecord {
  const own = record.drafts.some((draft) => draft.mutationId === change.mutationId);
  const touched = touchedIds(change.ops);
  record.drafts = record.drafts
    .filter((draft) => draft.mutationId !== change.mutationId)
    .map((draft) => {
      if ((draft.observedSeq ?? 0) >= change.seq) return draft;
      if (own && draft.payload === undefined) return { ...draft, observedSeq: change.seq };
      if (draft.identityChanged !== true && refersTo(draft, touched)) return { ...draft, identityChanged: true };
      return draft;
    });
  if (record.blocked === change.mutationId) {
    delete record.blocked;
    delete record.blockedReason;
    delete record.blockedCode;
  }
  return record;
}

// ---------------------------------------------------------------------------------------------
// What the user sees

function overlayOnto(arrangement: Arrangement, draft: LiveDraft): void {
  const edited = new Set<string>();
  for (const op of draft.ops) if (op.type === 'set') edited.add(op.id);
  for (const original of draft.originals) {
    if (edited.has(original.id) && !arrangement.has(original.id)) arrangement.append(original);
  }
  for (const op of draft.ops) {
    if (op.type === 'add' && arrangement.has(op.item.id)) arrangement.replace(op.item);
  }
  for (const op of draft.ops) arrangement.apply(op);
}

/**
 * One draft shown on a canvas: items it edits that the canvas lost come back from its originals,
 * its additions replace items of the same id in place, then its operations apply.
 */
export function overlayDraft(canvas: Canvas, draft: LiveDraft): Canvas {
  const arrangement = new Arrangement(canvas);
  overlayOnto(arrangement, draft);
  return arrangement.canvas(canvas);
}

/**
 * The canvas the user sees: the canonical canvas with every pending draft, then every extra draft the
 * journal does not hold yet, overlaid in order. Null before the canvas was first opened.
 */
export function composeProject(record: Pick<LiveRecord, 'canonical' | 'drafts'>, extra: readonly LiveDraft[] = []): Canvas | null {
  const canonical = record.canonical;
  if (canonical === undefined || canonical === null) return null;
  const held = new Set(record.drafts.map((draft) => draft.mutationId));
  const drafts = [...record.drafts, ...extra.filter((draft) => !held.has(draft.mutationId))];
  if (drafts.length === 0) return canonical;
  // One arrangement for all drafts: the same result as overlaying them one by one, without
  // rebuilding the canvas for each.
  const arrangement = new Arrangement(canonical);
  for (const draft of drafts) overlayOnto(arrangement, draft);
  return arrangement.canvas(canonical);
}

// ---------------------------------------------------------------------------------------------
// Editor helpers

function relativeOrderKept(ids: readonly string[], expected: readonly string[], current: readonly string[]): boolean {
  const inExpected = new Set(expected);
  const inCurrent = new Set(current);
  const named = new Set(ids.filter((id) => inExpected.has(id) && inCurrent.has(id)));
  const a = expected.filter((id) => named.has(id));
  const b = current.filter((id) => named.has(id));
  return valueEquals(a, b);
}

function rebaseSet(op: SetOp, current: CanvasItem, expected: CanvasItem): SetOp | null {
  const textKept =
    valueEquals(read(current, 'content'), read(expected, 'content')) &&
    valueEquals(read(current, 'textRuns'), read(expected, 'textRuns'));
  const kept = Object.entries(op.fields).filter(([field]) =>
    TEXT_PAIR.has(field) ? textKept : valueEquals(read(current, field), read(expected, field)),
  );
  return kept.length === 0 ? null : { type: 'set', id: op.id, fields: Object.fromEntries(kept) };
}

/**
 * Applies the step from `expected` to `desired` (an undo or redo step of the same canvas) to
 * `current`, skipping what somebody else changed meanwhile. Re-created items take new ids from
 * `nextId` when one is given.
 */
export function rebaseAction(current: Canvas, expected: Canvas, desired: Canvas, nextId?: () => string): Canvas {
  if (current.id !== expected.id || expected.id !== desired.id) throw new Error('The action belongs to another canvas');
  const ops = diffCanvas(expected, desired);
  const currentById = new ItemLookup(current.items);
  const expectedById = new ItemLookup(expected.items);
  const renamed = new Map<string, string>();
  const kept: LiveOp[] = [];
  const structural: LiveOp[] = [];
  let expectedArrangement: string[] | null = null;
  let currentArrangement: Arrangement | null = null;

  for (const op of ops) {
    switch (op.type) {
      case 'rename':
        if (current.name === expected.name) kept.push(op);
        break;
      case 'add': {
        if (currentById.has(op.item.id)) break;
        const id = nextId ? nextId() : op.item.id;
        renamed.set(op.item.id, id);
        const add: AddOp = { type: 'add', item: id === op.item.id ? op.item : { ...op.item, id } };
        kept.push(add);
        structural.push(add);
        break;
      }
      case 'remove': {
        const now = currentById.get(op.id);
        const before = expectedById.get(op.id);
        if (now !== undefined && before !== undefined && sameItem(now, before)) {
          kept.push(op);
          structural.push(op);
        }
        break;
      }
      case 'set': {
        const now = currentById.get(op.id);
        const before = expectedById.get(op.id);
        if (now === undefined || before === undefined) break;
        const set = rebaseSet(op, now, before);
        if (set !== null) kept.push(set);
        break;
      }
      case 'order': {
        if (expectedArrangement === null) expectedArrangement = applyOps(expected, structural).items.map((item) => item.id);
        if (currentArrangement === null) {
          currentArrangement = new Arrangement(current);
          for (const done of kept) currentArrangement.apply(done);
        }
        const present = currentArrangement;
        const ids = op.ids.map((id) => renamed.get(id) ?? id).filter((id) => present.has(id));
        if (ids.length > 0 && relativeOrderKept(ids, expectedArrangement, present.ids())) {
          const order: OrderOp = { type: 'order', ids };
          kept.push(order);
          present.apply(order);
        }
        break;
      }
      default:
        break;
    }
  }
  return applyOps(current, kept);
}

/**
 * The item dialog's merge: the fields the dialog changed from `base` applied onto `current`, and
 * whether somebody else changed one of them to a third value ("content" and "textRuns" count as one).
 */
export function mergeItemEdit(base: CanvasItem, edited: CanvasItem, current: CanvasItem): { item: CanvasItem; conflict: boolean } {
  const changed = changedFields(base, edited);
  const fields = Object.keys(changed);
  const conflict = fields.some((field) => {
    const group = TEXT_PAIR.has(field) ? ['content', 'textRuns'] : [field];
    const differs = (other: CanvasItem) => group.some((name) => !valueEquals(read(current, name), read(other, name)));
    return differs(base) && differs(edited);
  });
  return { item: applyFields(current, changed), conflict };
}
