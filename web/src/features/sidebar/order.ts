// The user's own order of the canvas rows, kept per account and row kind in local storage, and
// the small decisions the sidebar takes from it: which cloud canvas opens by itself after sign-in
// and how the account entry is labelled.

/** What ordering needs of a canvas row. */
export interface OrderedRow {
  id: string;
  kind: 'cloud' | 'local';
  active?: boolean;
}

export type RowKind = OrderedRow['kind'];
export type Placement = 'before' | 'after';

/** The storage the order lives in; the page's local storage unless a test gives its own. */
export type OrderStorage = Pick<Storage, 'getItem' | 'setItem'>;

const ORDER_PREFIX = 'kelpdawn.canvas-order.v1:';

function pageStorage(): OrderStorage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    // A page without storage rights throws on the first touch.
    return undefined;
  }
}

/** The storage key of one kind of rows: local rows share one order, cloud rows have one per account. */
export function orderKey(kind: RowKind, accountId: string | null | undefined): string {
  const owner = kind === 'local' ? 'local' : accountId || 'signed-out';
  return `${ORDER_PREFIX}${owner}:${kind}`;
}

/** The stored order; a missing, unreadable or malformed value is an empty order. */
function readOrder(key: string, storage: OrderStorage | undefined): string[] {
  let text: string | null;
  try {
    text = storage?.getItem(key) ?? null;
  } catch {
    return [];
  }
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

/**
 * The rows of one kind in the stored order; rows the order does not name follow in the order they
 * came in.
 */
export function orderedRows<R extends OrderedRow>(
  rows: readonly R[],
  kind: RowKind,
  accountId: string | null | undefined,
  storage: OrderStorage | undefined = pageStorage(),
): R[] {
  const position = new Map<string, number>();
  readOrder(orderKey(kind, accountId), storage).forEach((id, index) => {
    if (!position.has(id)) position.set(id, index);
  });
  const ofKind = rows.filter((row) => row.kind === kind);
  const placed = ofKind.filter((row) => position.has(row.id));
  placed.sort((a, b) => position.get(a.id)! - position.get(b.id)!);
  return [...placed, ...ofKind.filter((row) => !position.has(row.id))];
}

/**
 * Moves the row `id` next to the row `targetId` and stores the whole new order of that kind. With
 * a placement the row goes before or after the target; without one it takes the index the target
 * had, so a move onto the next row lands after it and onto the previous row before it. False when
 * the rows are missing, of different kinds or the same, or when the storage refuses the write.
 */
export function moveRow(
  rows: readonly OrderedRow[],
  id: string,
  targetId: string,
  accountId: string | null | undefined,
  placement?: Placement,
  storage: OrderStorage | undefined = pageStorage(),
): boolean {
  const moved = rows.find((row) => row.id === id);
  const target = rows.find((row) => row.id === targetId);
  if (!moved || !target || moved.kind !== target.kind || id === targetId) return false;
  const ids = orderedRows(rows, moved.kind, accountId, storage).map((row) => row.id);
  const targetIndex = ids.indexOf(targetId);
  const rest = ids.filter((entry) => entry !== id);
  let index: number;
  if (placement === 'before') index = rest.indexOf(targetId);
  else if (placement === 'after') index = rest.indexOf(targetId) + 1;
  else index = targetIndex;
  rest.splice(index, 0, id);
  if (!storage) return false;
  try {
    storage.setItem(orderKey(moved.kind, accountId), JSON.stringify(rest));
    return true;
  } catch {
    return false;
  }
}

export type FirstCloud = { kind: 'open'; id: string } | { kind: 'nothing' } | { kind: 'unknown' };

/**
 * The cloud canvas that opens by itself after sign-in: none while one is open; the first cloud row
 * in the user's order; when there is none, nothing once the list is known, else not known yet.
 */
export function firstCloudToOpen(
  rows: readonly OrderedRow[],
  accountId: string | null | undefined,
  listKnown: boolean,
  storage: OrderStorage | undefined = pageStorage(),
): FirstCloud {
  if (rows.some((row) => row.kind === 'cloud' && row.active)) return { kind: 'nothing' };
  const first = orderedRows(rows, 'cloud', accountId, storage)[0];
  if (first) return { kind: 'open', id: first.id };
  return listKnown ? { kind: 'nothing' } : { kind: 'unknown' };
}

/** Whether the account's canvas list is known: its quota is loaded, or offline with a known account. */
export function canvasListKnown(quotaLoaded: boolean, online: boolean, accountId: string | null | undefined): boolean {
  return quotaLoaded || (!online && !!accountId);
}

/** The account entry's name and the one letter of its badge. */
export { accountLabel } from '../account/accountLabel';
