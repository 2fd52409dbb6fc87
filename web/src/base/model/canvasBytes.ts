// The size of a canvas's compact JSON text in UTF-8 bytes, as the cloud's limits count it, kept
// cheap enough to ask on every edit. The workspace is edited immutably: an item that did not change
// is the very object it was, and an edit that leaves the items alone (a viewport, a name) keeps the
// very list. So the size of every item and of every item list is remembered with that object, and
// an edit costs the text of what it changed and, when the list changed, one pass over the
// remembered sizes of its items.
import type { Canvas } from '@kelpdawn/contract';
import { utf8Length } from './textLimits';

/** The text of a canvas refused for its size (the native side's own, translated as its errors are). */
export const CANVAS_TOO_LARGE = '画布太大';

const itemBytes = new WeakMap<object, number>();
const listBytes = new WeakMap<readonly unknown[], number>();

function jsonBytes(value: unknown): number {
  return utf8Length(JSON.stringify(value) ?? 'null');
}

/** The items of a list as its JSON text counts them: each item's text and the commas between. */
function itemsBytes(items: readonly unknown[]): number {
  let total = listBytes.get(items);
  if (total !== undefined) return total;
  total = Math.max(0, items.length - 1);
  for (const item of items) {
    if (typeof item !== 'object' || item === null) {
      total += jsonBytes(item);
      continue;
    }
    let bytes = itemBytes.get(item);
    if (bytes === undefined) {
      bytes = jsonBytes(item);
      itemBytes.set(item, bytes);
    }
    total += bytes;
  }
  listBytes.set(items, total);
  return total;
}

/** The UTF-8 length of `JSON.stringify(canvas)`. */
export function canvasJsonBytes(canvas: Canvas): number {
  // The canvas's own fields with an empty list, "[]", hold the items' text in its place.
  return jsonBytes({ ...canvas, items: [] }) + itemsBytes(canvas.items);
}
