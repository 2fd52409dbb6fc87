// What the drawing tools and the board exchange: the tool in use, a drawing in progress and the
// extension points the tools fill.
import type { ReactNode } from 'react';
import type { CanvasItem, Point, Viewport } from '../../base/model/document';

export type BoardTool = string;

/** What a drawing tool needs from the board while it draws. */
export interface DrawContext {
  tool: BoardTool;
  start: Point;
  viewport: Viewport;
  items: readonly CanvasItem[];
  event: PointerEvent;
}

/** A drawing or pen stroke in progress, driven by the board's pointer gesture. */
export interface DrawSession {
  /** Moves reach the session from the press on (a pen samples every move), not only past the drag threshold. */
  readonly samplesEveryMove: boolean;
  move(point: Point, event: PointerEvent): void;
  finish(cancelled: boolean): void;
  /** Drawn inside the world layer, above the items. */
  preview?(): ReactNode;
}

/** Extension points the drawing tools fill: draw mode, the inline editor and tool buttons. */
export interface BoardToolHooks {
  beginDraw?(context: DrawContext): DrawSession | null;
  /** Item being edited inline: always drawn, and no selection bounds while it is open. */
  editingItemId?: string | null;
  /** Drawn in the world layer above everything else. */
  inlineEditor?: ReactNode;
  /** Tool buttons placed before the zoom group. */
  toolButtons?: ReactNode;
}
