// Undo histories per canvas. Every change of a canvas's items from the board and its commands goes
// through `commitItems`; `undoStep` applies the last step, re-based onto the present canvas on a
// live canvas.
import { nowIso, type Canvas, type CanvasItem } from '../../base/model/document';

export const MAX_UNDO_STEPS = 80;

export interface UndoEntry {
  /** The items the canvas had right after the change. */
  expected: CanvasItem[];
  /** The items undoing the change restores. */
  desired: CanvasItem[];
}

export interface CanvasHistory {
  past: UndoEntry[];
  future: UndoEntry[];
}

export interface PendingSnapshot {
  canvasId: string;
  items: CanvasItem[];
}

/** Re-applies a step onto a canvas that others may have changed (live canvases). */
export type Rebase = (current: Canvas, expected: Canvas, desired: Canvas) => Canvas;

/**
 * Whether the two lists have the same JSON text. Each item's JSON text is self-delimiting, so for
 * lists of one length it is enough to compare the items that are not the very same object.
 */
function sameList(a: readonly CanvasItem[], b: readonly CanvasItem[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let index = 0; index < a.length; index += 1) {
    if (a[index] !== b[index] && JSON.stringify(a[index]) !== JSON.stringify(b[index])) return false;
  }
  return true;
}

export class UndoHistories {
  private histories = new Map<string, CanvasHistory>();
  pending: PendingSnapshot | null = null;
  private listeners = new Set<() => void>();

  history(canvasId: string): CanvasHistory {
    let history = this.histories.get(canvasId);
    if (!history) {
      history = { past: [], future: [] };
      this.histories.set(canvasId, history);
    }
    return history;
  }

  canUndo(canvasId: string | undefined): boolean {
    return canvasId !== undefined && (this.histories.get(canvasId)?.past.length ?? 0) > 0;
  }

  canRedo(canvasId: string | undefined): boolean {
    return canvasId !== undefined && (this.histories.get(canvasId)?.future.length ?? 0) > 0;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }

  private push(canvasId: string, entry: UndoEntry): void {
    const history = this.history(canvasId);
    history.past.push(entry);
    if (history.past.length > MAX_UNDO_STEPS) history.past.splice(0, history.past.length - MAX_UNDO_STEPS);
    history.future = [];
  }

  /**
   * Records a change of the canvas from `present` to `next`. An intermediate state keeps the
   * first "before" list; a commit records one step when the lists differ.
   */
  record(canvasId: string, present: CanvasItem[], next: CanvasItem[], commit: boolean): void {
    if (!commit) {
      if (!this.pending || this.pending.canvasId !== canvasId) this.pending = { canvasId, items: present };
      return;
    }
    const before = this.pending && this.pending.canvasId === canvasId ? this.pending.items : present;
    this.pending = null;
    if (!sameList(before, next)) {
      this.push(canvasId, { expected: next, desired: before });
      this.changed();
    }
  }

  /** Turns a pending gesture snapshot into a step of its own (before another canvas opens). */
  settlePending(present: (canvasId: string) => CanvasItem[] | undefined): void {
    const pending = this.pending;
    if (!pending) return;
    this.pending = null;
    const items = present(pending.canvasId);
    if (items && !sameList(pending.items, items)) {
      this.push(pending.canvasId, { expected: items, desired: pending.items });
      this.changed();
    }
  }

  /**
   * Takes the last undo (or redo) step of the canvas and returns the items to show, or null when
   * there is nothing to do. `rebase` is given for live canvases.
   */
  step(canvas: Canvas, redo: boolean, rebase?: Rebase): CanvasItem[] | null {
    this.pending = null;
    const history = this.histories.get(canvas.id);
    const from = redo ? history?.future : history?.past;
    const entry = from?.pop();
    if (!history || !entry) return null;
    const result = rebase
      ? rebase(canvas, { ...canvas, items: entry.expected }, { ...canvas, items: entry.desired }).items
      : entry.desired;
    if (sameList(result, canvas.items)) {
      this.changed();
      return null;
    }
    (redo ? history.past : history.future).push({ expected: result, desired: canvas.items });
    this.changed();
    return result;
  }

  /** Drops the canvas's last step when all it did was add the item; whether it did. */
  dropAddition(canvasId: string, itemId: string): boolean {
    const history = this.histories.get(canvasId);
    const last = history?.past.at(-1);
    if (!history || !last || last.expected.length !== last.desired.length + 1) return false;
    if (!last.expected.some((item) => item.id === itemId) || last.desired.some((item) => item.id === itemId)) return false;
    history.past.pop();
    this.changed();
    return true;
  }

  /** Forgets every history and the pending snapshot (a new session generation). */
  clear(): void {
    this.histories.clear();
    this.pending = null;
    this.changed();
  }
}

export interface ItemsCommitter {
  /** The canvas's items now, or undefined when it does not exist. */
  items(canvasId: string): CanvasItem[] | undefined;
  /** Replaces the canvas's items (with `updatedAt` when given). */
  replace(canvasId: string, items: CanvasItem[], updatedAt?: string): void;
}

/** The one way the board and its commands change a canvas's items; false when the canvas did not take the change (or is gone). */
export function commitItems(
  histories: UndoHistories,
  target: ItemsCommitter,
  canvasId: string,
  items: CanvasItem[],
  commit: boolean,
): boolean {
  const present = target.items(canvasId);
  if (!present) return false;
  target.replace(canvasId, items, commit ? nowIso() : undefined);
  // A change the canvas did not take (the store refused it) is no step: the history records what
  // the canvas became.
  const refused = items !== present && target.items(canvasId) === present;
  histories.record(canvasId, present, refused ? present : items, commit);
  return !refused;
}

/**
 * Takes an item just added off the canvas again. When the canvas's last step added exactly that
 * item, the step goes with it (undo then goes on with the step before); otherwise removing the item
 * is a step of its own.
 */
export function retractItem(histories: UndoHistories, target: ItemsCommitter, canvasId: string, itemId: string): void {
  const present = target.items(canvasId);
  if (!present?.some((item) => item.id === itemId)) return;
  const next = present.filter((item) => item.id !== itemId);
  if (!histories.dropAddition(canvasId, itemId)) {
    commitItems(histories, target, canvasId, next, true);
    return;
  }
  target.replace(canvasId, next, nowIso());
}

/** Undo or redo on the active canvas; returns whether the canvas changed. */
export function undoStep(
  histories: UndoHistories,
  canvas: Canvas | undefined,
  redo: boolean,
  target: ItemsCommitter,
  rebase?: Rebase,
): boolean {
  if (!canvas) return false;
  const result = histories.step(canvas, redo, rebase);
  if (!result) return false;
  target.replace(canvas.id, result, nowIso());
  return true;
}
