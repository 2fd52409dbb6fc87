// What the board reads of its owner, from one context: the board and its hooks read the object the
// owner provides (the main view's editor, or a viewer's read-only board) instead of properties
// handed down.
import { createContext, useContext, useRef, type ReactNode, type RefObject } from 'react';
import type { NativeDroppedFile } from '../../base/bridge/fileDrop';
import type { Canvas, CanvasItem, Point, Viewport } from '../../base/model/document';
import type { BoardTool, BoardToolHooks } from './boardTools';

/** Content read from a drop (filled by the clipboard code; the board passes it on). */
export type DropEntry = Record<string, unknown>;
export type ImageNames = 'hover' | 'always' | 'never';

/**
 * The board as its owner gives it: the canvas, the selection, the board's settings and where its
 * changes go. One object, read from `BoardContext` by the board and its hooks; the main view's
 * editor is one (it adds the selection's state, the tool, the menu, the dialog and the actions).
 */
export interface BoardSurface {
  /** Filled with the board's element, for its owner (where pasted content lands, drops elsewhere). */
  elementRef?: RefObject<HTMLDivElement | null>;
  project: Canvas;
  selectedIds: readonly string[];
  onSelectionChange?: (ids: string[]) => void;
  onItemsChange?: (items: CanvasItem[], commit?: boolean) => void;
  onViewportChange?: (viewport: Viewport) => void;
  onEditItem?: (item: CanvasItem) => void;
  onAddText?: (point: Point) => void;
  onContext?: (client: Point, canvas: Point, item: CanvasItem | undefined) => void;
  onImportFiles?: (files: File[], point: Point) => void;
  /** Files dropped from another program, by path (the shell's file drop), and what it refused. */
  onImportPaths?: (files: readonly NativeDroppedFile[], refused: readonly string[], point: Point) => void;
  onDropContent?: (entries: DropEntry[], point: Point) => void;
  /** Reads drop data into content entries (the clipboard code provides it). */
  readDropEntries?: (data: DataTransfer) => DropEntry[];
  onOpenLink?: (item: CanvasItem) => void;
  assetUrl?: (assetId: string) => string;
  mediaScope?: string;
  tool?: BoardTool;
  snapping?: boolean;
  grid?: boolean;
  imageNames?: ImageNames;
  readOnly?: boolean;
  immersive?: boolean;
  onWindowDrag?: () => void;
  /** Others edit the canvas too: gestures show their geometry as an overlay until they end. */
  live?: boolean;
  /**
   * A text edit made on the board itself (a list line toggled): the item before and after. The
   * board's owner lays it onto the item as it is then (merged with others' changes on a live canvas).
   */
  onTextCommit?: (before: CanvasItem, after: CanvasItem) => void;
  onGestureConflict?: () => void;
  fitSignal?: number;
  fitOnMount?: boolean;
  focusItemId?: string | null;
  selectionActions?: ReactNode;
  tools?: BoardToolHooks;
}

export const BoardContext = createContext<BoardSurface | null>(null);

/** The board's owner's object. */
export function useBoardSurface(): BoardSurface {
  const surface = useContext(BoardContext);
  if (!surface) throw new Error('the board is shown without its owner (no BoardContext)');
  return surface;
}

/** The owner's object as of the latest render, for listeners installed once. */
export function useLatestSurface(): RefObject<BoardSurface> {
  const surface = useBoardSurface();
  const latest = useRef(surface);
  latest.current = surface;
  return latest;
}
