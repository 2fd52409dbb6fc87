// Arrangement operations on an item list and chosen ids: duplicate, group, align and distribute,
// layer order, lock and delete. Unchanged input comes back as the same list.
import { newId, nowIso, type CanvasItem } from '../../base/model/document';
import { expandGroups, itemsBounds, type Rect } from '../../base/model/geometry';

export { expandGroups };

export type AlignMode = 'left' | 'center' | 'right' | 'top' | 'middle' | 'bottom' | 'horizontal' | 'vertical';
export type LayerMode = 'front' | 'forward' | 'backward' | 'back';

export interface Unit extends Rect {
  ids: string[];
}

/** Copies of the chosen items (not extended to groups), 32 units down and right, appended. */
export function duplicateItems(items: readonly CanvasItem[], ids: Iterable<string>): { items: CanvasItem[]; ids: string[] } {
  const chosen = new Set(ids);
  const groupCopies = new Map<string, string>();
  const copies: CanvasItem[] = [];
  const createdAt = nowIso();
  for (const item of items) {
    if (!chosen.has(item.id)) continue;
    const copy: CanvasItem = { ...item, id: newId(), x: item.x + 32, y: item.y + 32, locked: false, createdAt };
    if (item.groupId !== undefined) {
      let group = groupCopies.get(item.groupId);
      if (!group) {
        group = newId();
        groupCopies.set(item.groupId, group);
      }
      copy.groupId = group;
    }
    copies.push(copy);
  }
  if (copies.length === 0) return { items: items as CanvasItem[], ids: [] };
  return { items: [...items, ...copies], ids: copies.map((copy) => copy.id) };
}

/** Groups the chosen items with their groups into one new group, or ungroups them. */
export function groupItems(items: readonly CanvasItem[], ids: Iterable<string>, ungroup: boolean): CanvasItem[] {
  const set = new Set(expandGroups(items, ids));
  const members = items.filter((item) => set.has(item.id));
  if (members.length < 2 || members.some((item) => item.locked)) return items as CanvasItem[];
  const group = newId();
  return items.map((item) => {
    if (!set.has(item.id)) return item;
    if (!ungroup) return { ...item, groupId: group };
    const { groupId: _drop, ...rest } = item;
    return rest;
  });
}

/** The chosen items with their groups, one unit per group (an ungrouped item its own unit). */
export function alignmentUnits(items: readonly CanvasItem[], ids: Iterable<string>): Unit[] {
  const set = new Set(expandGroups(items, ids));
  const byKey = new Map<string, CanvasItem[]>();
  for (const item of items) {
    if (!set.has(item.id)) continue;
    const key = item.groupId !== undefined ? `g:${item.groupId}` : `i:${item.id}`;
    const list = byKey.get(key);
    if (list) list.push(item);
    else byKey.set(key, [item]);
  }
  return Array.from(byKey.values(), (members) => ({ ...(itemsBounds(members) as Rect), ids: members.map((m) => m.id) }));
}

export function alignItems(items: readonly CanvasItem[], ids: Iterable<string>, mode: AlignMode): CanvasItem[] {
  const units = alignmentUnits(items, ids);
  const distribute = mode === 'horizontal' || mode === 'vertical';
  if (units.length < (distribute ? 3 : 2)) return items as CanvasItem[];
  const memberIds = new Set(units.flatMap((unit) => unit.ids));
  if (items.some((item) => memberIds.has(item.id) && item.locked)) return items as CanvasItem[];
  const b = itemsBounds(units) as Rect;
  const shift = new Map<string, { dx: number; dy: number }>();
  const move = (unit: Unit, dx: number, dy: number) => {
    for (const id of unit.ids) shift.set(id, { dx, dy });
  };
  if (distribute) {
    const horizontal = mode === 'horizontal';
    const sorted = [...units].sort((p, q) => (horizontal ? p.x - q.x : p.y - q.y));
    const total = sorted.reduce((sum, u) => sum + (horizontal ? u.width : u.height), 0);
    const gap = ((horizontal ? b.width : b.height) - total) / (sorted.length - 1);
    let position = horizontal ? b.x : b.y;
    for (const u of sorted) {
      if (horizontal) move(u, position - u.x, 0);
      else move(u, 0, position - u.y);
      position += (horizontal ? u.width : u.height) + gap;
    }
  } else {
    for (const u of units) {
      switch (mode) {
        case 'left': move(u, b.x - u.x, 0); break;
        case 'center': move(u, b.x + (b.width - u.width) / 2 - u.x, 0); break;
        case 'right': move(u, b.x + b.width - u.width - u.x, 0); break;
        case 'top': move(u, 0, b.y - u.y); break;
        case 'middle': move(u, 0, b.y + (b.height - u.height) / 2 - u.y); break;
        default: move(u, 0, b.y + b.height - u.height - u.y); break;
      }
    }
  }
  let changed = false;
  const next = items.map((item) => {
    const delta = shift.get(item.id);
    if (!delta || (delta.dx === 0 && delta.dy === 0)) return item;
    changed = true;
    return { ...item, x: item.x + delta.dx, y: item.y + delta.dy };
  });
  return changed ? next : (items as CanvasItem[]);
}

function overlaps(a: Rect, b: Rect): boolean {
  return Math.min(a.x + a.width, b.x + b.width) > Math.max(a.x, b.x) && Math.min(a.y + a.height, b.y + b.height) > Math.max(a.y, b.y);
}

export function layerItems(items: readonly CanvasItem[], ids: Iterable<string>, mode: LayerMode): CanvasItem[] {
  const set = new Set(expandGroups(items, ids));
  const moving = items.filter((item) => set.has(item.id) && !item.locked);
  if (moving.length === 0) return items as CanvasItem[];
  const movingIds = new Set(moving.map((item) => item.id));
  const others = items.filter((item) => !movingIds.has(item.id));
  let next: CanvasItem[];
  if (mode === 'front') next = [...others, ...moving];
  else if (mode === 'back') next = [...moving, ...others];
  else {
    const forward = mode === 'forward';
    const indexOf = new Map(items.map((item, index) => [item.id, index]));
    const movingIndexes = moving.map((item) => indexOf.get(item.id) as number);
    const low = Math.min(...movingIndexes);
    const high = Math.max(...movingIndexes);
    const candidates = forward
      ? items.filter((item, index) => index > low && !movingIds.has(item.id))
      : items.filter((item, index) => index < high && !movingIds.has(item.id)).reverse();
    if (candidates.length === 0) return items as CanvasItem[];
    const beyond = (item: CanvasItem) =>
      forward ? (indexOf.get(item.id) as number) > high : (indexOf.get(item.id) as number) < low;
    let target =
      candidates.find((candidate) => moving.some((item) => overlaps(item, candidate))) ??
      candidates.find((candidate) => beyond(candidate)) ??
      candidates[candidates.length - 1];
    if (target.groupId !== undefined) {
      const group = others.filter((item) => item.groupId === target.groupId);
      target = forward ? group[group.length - 1] : group[0];
    }
    const at = others.indexOf(target);
    next = forward ? [...others.slice(0, at + 1), ...moving, ...others.slice(at + 1)] : [...others.slice(0, at), ...moving, ...others.slice(at)];
  }
  return next.every((item, index) => item === items[index]) ? (items as CanvasItem[]) : next;
}

/** Unlocks all when every chosen item is locked, else locks all. */
export function toggleLock(items: readonly CanvasItem[], ids: Iterable<string>): CanvasItem[] {
  const set = new Set(ids);
  const chosen = items.filter((item) => set.has(item.id));
  if (chosen.length === 0) return items as CanvasItem[];
  const unlock = chosen.every((item) => item.locked === true);
  return items.map((item) => {
    if (!set.has(item.id)) return item;
    if (unlock) {
      const { locked: _drop, ...rest } = item;
      return rest;
    }
    return item.locked ? item : { ...item, locked: true };
  });
}

/** Removes the chosen items; nothing when any of them is locked. */
export function deleteItems(items: readonly CanvasItem[], ids: Iterable<string>): CanvasItem[] {
  const set = new Set(ids);
  if (set.size === 0 || items.some((item) => set.has(item.id) && item.locked)) return items as CanvasItem[];
  const next = items.filter((item) => !set.has(item.id));
  return next.length === items.length ? (items as CanvasItem[]) : next;
}
