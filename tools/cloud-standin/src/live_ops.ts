// Live operations as the server applies them: "rename", "remove", "add", "set" and "order" over a
// canvas's name and items. Kept here until the interface's pure live-operations module can be
// imported in its place; the rules are the same.
import { isValidItem } from "../../../web/src/model/document.ts";

export const LIVE_FIELDS = [
  "x", "y", "width", "height", "title", "content", "textRuns", "url", "linkTitle", "linkDescription",
  "linkPreviewUrl", "assetId", "assetName", "mime", "locked", "color", "groupId", "shape", "fill", "stroke",
  "strokeWidth", "textColor", "textOpacity", "fillOpacity", "strokeOpacity", "arrowAxis", "textStyle",
  "fontSize", "flipX", "flipY", "points",
] as const;

const LIVE_FIELD_SET: ReadonlySet<string> = new Set(LIVE_FIELDS);

type Json = Record<string, unknown>;
type Item = Json & { id: string };

// Most operations one change may carry.
export const MAX_OPS = 20_000;

function isObject(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function hasExactly(op: Json, keys: readonly string[]): boolean {
  const got = Object.keys(op);
  return got.length === keys.length && keys.every((k) => k in op);
}

function isId(value: unknown): value is string {
  return typeof value === "string" && value !== "" && value.length <= 128;
}

// Whether `value` is a list of operations the server can apply: each operation well-formed, added
// items valid, set fields limited to the live fields.
export function isValidOps(value: unknown): value is Json[] {
  if (!Array.isArray(value) || value.length === 0 || value.length > MAX_OPS) return false;
  return value.every((op) => {
    if (!isObject(op)) return false;
    switch (op.type) {
      case "rename":
        return hasExactly(op, ["type", "name"]) && typeof op.name === "string";
      case "remove":
        return hasExactly(op, ["type", "id"]) && isId(op.id);
      case "add":
        return hasExactly(op, ["type", "item"]) && isValidItem(op.item) && isId((op.item as unknown as Json).id);
      case "set":
        return (
          hasExactly(op, ["type", "id", "fields"]) &&
          isId(op.id) &&
          isObject(op.fields) &&
          Object.keys(op.fields).every((k) => LIVE_FIELD_SET.has(k))
        );
      case "order":
        return hasExactly(op, ["type", "ids"]) && Array.isArray(op.ids) && op.ids.length <= 20_000 && op.ids.every(isId);
      default:
        return false;
    }
  });
}

function applyFields(item: Item, fields: Json): Item {
  const next: Item = { ...item };
  for (const [key, value] of Object.entries(fields)) {
    if (!LIVE_FIELD_SET.has(key)) continue;
    if (value === null) delete next[key];
    else next[key] = value;
  }
  return next;
}

// Applies operations to a canvas: a copy with the new name and items (other keys kept); the canvas
// itself when there is nothing to apply.
export function applyOps<C extends { name: string; items: unknown[] }>(canvas: C, ops: readonly Json[]): C {
  if (ops.length === 0) return canvas;
  let name = canvas.name;
  const slots: (string | null)[] = [];
  const items = new Map<string, Item>();
  const slotOf = new Map<string, number>();
  for (const raw of canvas.items) {
    const item = raw as Item;
    slotOf.set(item.id, slots.length);
    slots.push(item.id);
    items.set(item.id, item);
  }
  for (const op of ops) {
    switch (op.type) {
      case "rename":
        name = op.name as string;
        break;
      case "add": {
        const item = op.item as Item;
        if (items.has(item.id)) break;
        items.set(item.id, item);
        slotOf.set(item.id, slots.length);
        slots.push(item.id);
        break;
      }
      case "remove": {
        const id = op.id as string;
        const slot = slotOf.get(id);
        if (slot === undefined) break;
        slots[slot] = null;
        slotOf.delete(id);
        items.delete(id);
        break;
      }
      case "set": {
        const id = op.id as string;
        const item = items.get(id);
        if (item !== undefined) items.set(id, applyFields(item, op.fields as Json));
        break;
      }
      case "order": {
        const listed: string[] = [];
        const seen = new Set<string>();
        for (const id of op.ids as string[]) {
          if (seen.has(id) || !slotOf.has(id)) continue;
          seen.add(id);
          listed.push(id);
        }
        const taken = listed.map((id) => slotOf.get(id)!).sort((a, b) => a - b);
        taken.forEach((slot, i) => {
          slots[slot] = listed[i]!;
          slotOf.set(listed[i]!, slot);
        });
        break;
      }
      default:
        break;
    }
  }
  const nextItems = slots.filter((id): id is string => id !== null).map((id) => items.get(id)!);
  return { ...canvas, name, items: nextItems };
}
