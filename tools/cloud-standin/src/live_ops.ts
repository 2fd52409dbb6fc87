// Live operations as the server takes them: the contract shared with the interface applies them,
// and the server adds its limits on what one change may carry.
import { applyOps as applyLiveOps, isLiveField, isValidOps as isWellFormed, type Canvas, type LiveOp } from "@kelpdawn/contract";

// Most operations one change may carry.
export const MAX_OPS = 20_000;

type Json = Record<string, unknown>;

// A list of operations the server accepts: well formed for the interface's module, not empty, not
// over the limit, and setting only live fields.
export function isValidOps(value: unknown): value is LiveOp[] {
  if (!isWellFormed(value) || value.length === 0 || value.length > MAX_OPS) return false;
  return value.every((op) => op.type !== "set" || Object.keys(op.fields).every(isLiveField));
}

// The canvas with the operations applied (the canvas itself when there are none).
export function applyOps(canvas: Json, ops: readonly LiveOp[]): Json {
  return applyLiveOps(canvas as unknown as Canvas, ops) as unknown as Json;
}
