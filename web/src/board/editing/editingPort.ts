// How the board's edits reach a canvas: every change of a canvas's items is one undo step, undo
// and redo re-apply their step, and an edit of one item (the item dialog's, or a text edit made on
// the board itself) is laid onto the item as it is now. On a live canvas others edit at the same
// time: undo re-bases its step onto what the canvas has become, and an item edit keeps what others
// changed meanwhile and reports when they changed a field the edit changed too. `editingPort` is the
// one place both forms are made; the board takes the port as a required value.
import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { keepFreshPreview } from './pagePreview';
import { mergeItemEdit, rebaseAction } from '@kelpdawn/contract';
import { newId, type Canvas, type CanvasItem, type Workspace } from '../../base/model/document';
import { commitItems, retractItem, undoStep, UndoHistories, type ItemsCommitter, type Rebase } from './history';

/** An edit of one item laid onto its present version, and whether somebody else changed a field the edit changed. */
export interface MergedEdit {
  item: CanvasItem;
  conflict: boolean;
}

export interface EditingPort {
  /** Others edit the canvas at the same time. */
  readonly live: boolean;
  /** The canvas's items as they are now; undefined when the canvas is not in the workspace. */
  items(canvasId: string): CanvasItem[] | undefined;
  /**
   * One change of a canvas's items; `final` false marks an intermediate step of a gesture. False
   * when the canvas did not take it (the store refused it, or the canvas is gone).
   */
  commit(canvasId: string, items: CanvasItem[], final?: boolean): boolean;
  /** Takes an item just added off the canvas again, with the step that added it when that was the last. */
  retract(canvasId: string, itemId: string): void;
  /** Undoes (or redoes) the canvas's last step; false when nothing changed. */
  undo(canvas: Canvas, redo: boolean): boolean;
  /** The edit of one item (from `original` to `edited`) laid onto the item as it is now. */
  merge(original: CanvasItem, edited: CanvasItem, present: CanvasItem): MergedEdit;
  /** The undo histories, for the undo and redo buttons. */
  readonly histories: UndoHistories;
}

// Undo on a canvas nobody else edits restores what the step recorded; on a live canvas it re-applies
// the step to what the canvas is now, re-created items taking new ids.
const restore: Rebase = (_current, _expected, desired) => desired;
const rebaseLive: Rebase = (current, expected, desired) => rebaseAction(current, expected, desired, newId);

function mergeLocal(original: CanvasItem, edited: CanvasItem, present: CanvasItem): MergedEdit {
  return { item: keepFreshPreview(edited, original, present), conflict: false };
}

function mergeLive(original: CanvasItem, edited: CanvasItem, present: CanvasItem): MergedEdit {
  return mergeItemEdit(original, keepFreshPreview(edited, original, present), present);
}

/** The port of a live canvas (`live` true) or of any other. */
export function editingPort(live: boolean, histories: UndoHistories, target: ItemsCommitter): EditingPort {
  const rebase = live ? rebaseLive : restore;
  return {
    live,
    histories,
    items: (canvasId) => target.items(canvasId),
    commit: (canvasId, items, final = true) => commitItems(histories, target, canvasId, items, final),
    retract: (canvasId, itemId) => retractItem(histories, target, canvasId, itemId),
    undo: (canvas, redo) => undoStep(histories, canvas, redo, target, rebase),
    merge: live ? mergeLive : mergeLocal,
  };
}

export interface EditingOptions {
  /** The workspace as it is now. */
  workspace(): Workspace | null;
  /** The store's change function. */
  change(edit: (workspace: Workspace) => Workspace): void;
  /** The active canvas is live. */
  live: boolean;
  /** The session generation: a new one forgets every history. */
  generation: number;
  /** The active canvas: a gesture in progress becomes a step of its own before another one opens. */
  activeCanvasId: string | undefined;
}

/**
 * The editing port of a view: its histories outlive the board of one canvas (they are kept per
 * canvas until the generation changes), and the port follows the active canvas's live state.
 */
export function useEditingPort(options: EditingOptions): EditingPort {
  const latest = useRef(options);
  latest.current = options;
  const histories = useMemo(() => new UndoHistories(), []);
  const target = useMemo<ItemsCommitter>(
    () => ({
      items: (id) => latest.current.workspace()?.projects.find((canvas) => canvas.id === id)?.items,
      replace: (id, items, updatedAt) =>
        latest.current.change((workspace) => ({
          ...workspace,
          projects: workspace.projects.map((canvas) => (canvas.id === id ? { ...canvas, items, updatedAt: updatedAt ?? canvas.updatedAt } : canvas)),
        })),
    }),
    [],
  );

  const seenGeneration = useRef(options.generation);
  useEffect(() => {
    if (seenGeneration.current === options.generation) return;
    seenGeneration.current = options.generation;
    histories.clear();
  }, [options.generation, histories]);

  const seenCanvas = useRef(options.activeCanvasId);
  useEffect(() => {
    if (seenCanvas.current === options.activeCanvasId) return;
    seenCanvas.current = options.activeCanvasId;
    histories.settlePending((id) => target.items(id));
  }, [options.activeCanvasId, histories, target]);

  return useMemo(() => editingPort(options.live, histories, target), [options.live, histories, target]);
}

/** Whether the canvas has a step to undo and one to redo, following the port's histories. */
export function useUndoState(port: EditingPort, canvasId: string | undefined): { canUndo: boolean; canRedo: boolean } {
  const { histories } = port;
  const subscribe = useCallback((listener: () => void) => histories.subscribe(listener), [histories]);
  const canUndo = useSyncExternalStore(subscribe, () => histories.canUndo(canvasId));
  const canRedo = useSyncExternalStore(subscribe, () => histories.canRedo(canvasId));
  return { canUndo, canRedo };
}
