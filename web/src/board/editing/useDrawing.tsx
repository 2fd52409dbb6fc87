// Draw mode of the board: shapes, arrows and texts drawn by dragging, the pen's strokes and the
// inline editor that opens on a new plain text.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { BoardToolHooks, DrawContext, DrawSession } from '../surface/BoardView';
import { plainTextTitle } from '../../base/defaults/newItems';
import { translate } from '../../base/i18n/translate';
import type { CanvasItem, Point } from '../../base/model/document';
import { smoothPathData } from '../../base/model/geometry';
import { appendStrokePoint, defaultDrawRect, dragDrawing, newDrawnItem, penPathItem, SHAPE_TOOLS, type Pen, type ShapeTool, type Tool } from './drawing';

export interface DrawingOptions {
  tool: Tool;
  pen: Pen;
  onToolChange: (tool: Tool) => void;
  onCreate: (item: CanvasItem, options?: { select?: boolean }) => void;
  /** The current version of an item, to commit the inline edit onto. */
  itemById: (id: string) => CanvasItem | undefined;
  /**
   * The inline edit ends: the item as created and the item with the text (`isNew`: the item is not
   * on the canvas and the commit adds it). False when the canvas did not take it.
   */
  onTextCommit: (before: CanvasItem, after: CanvasItem, isNew: boolean) => boolean;
  /** Takes the empty item the text tool made off the canvas again. */
  onTextRetract: (itemId: string) => void;
  /** Others edit the canvas: an edit whose item they deleted ends by itself, with its commit. */
  live: boolean;
}

type DrawTool = 'text' | ShapeTool | 'arrow';

function isDrawTool(tool: string): tool is DrawTool {
  return tool === 'text' || tool === 'arrow' || (SHAPE_TOOLS as readonly string[]).includes(tool);
}

function shapePreview(item: CanvasItem): ReactNode {
  const style = { left: item.x, top: item.y, width: item.width, height: item.height };
  return <div className="drawing-preview" data-shape={item.shape ?? item.type} style={style} />;
}

export function useDrawing(options: DrawingOptions): { hooks: BoardToolHooks; editingId: string | null } {
  const latest = useRef(options);
  latest.current = options;
  // `detached`: a commit was refused and the empty item taken off the canvas; the text waits here
  // to be shortened, and committing it adds the item.
  const [editing, setEditing] = useState<{ item: CanvasItem; text: string; detached?: boolean } | null>(null);
  const editingRef = useRef(editing);
  editingRef.current = editing;

  const beginDraw = useMemo(
    () =>
      (context: DrawContext): DrawSession | null => {
        const { tool, pen } = latest.current;
        if (tool === 'pen') {
          const stroke: Point[] = [context.start];
          const zoom = context.viewport.zoom;
          return {
            samplesEveryMove: true,
            move(point, event) {
              const samples = typeof event.getCoalescedEvents === 'function' ? event.getCoalescedEvents() : [];
              if (samples.length <= 1) appendStrokePoint(stroke, point, zoom);
              else {
                // Coalesced positions arrive in client coordinates: map them by the same offset.
                const dx = point.x - event.clientX / zoom;
                const dy = point.y - event.clientY / zoom;
                for (const sample of samples) appendStrokePoint(stroke, { x: sample.clientX / zoom + dx, y: sample.clientY / zoom + dy }, zoom);
              }
            },
            finish(cancelled) {
              if (cancelled) return;
              const item = penPathItem(stroke, latest.current.pen, zoom);
              if (item) latest.current.onCreate(item, { select: false });
            },
            preview() {
              return (
                <svg className="pen-preview" width={1} height={1} style={{ position: 'absolute', left: 0, top: 0, overflow: 'visible', pointerEvents: 'none' }}>
                  <path d={smoothPathData(stroke)} fill="none" stroke={pen.color} strokeOpacity={pen.opacity} strokeWidth={pen.width} strokeLinecap="round" strokeLinejoin="round" />
                </svg>
              );
            },
          };
        }
        if (!isDrawTool(tool)) return null;
        const start = context.start;
        let drawing = newDrawnItem(tool, defaultDrawRect(tool, start));
        return {
          samplesEveryMove: false,
          move(point, event) {
            drawing = dragDrawing(drawing, start, point, event.shiftKey);
          },
          finish(cancelled) {
            if (cancelled) return;
            const { onCreate, onToolChange } = latest.current;
            onCreate(drawing);
            onToolChange('select');
            if (drawing.type === 'text') setEditing({ item: drawing, text: '' });
          },
          preview() {
            return shapePreview(drawing);
          },
        };
      },
    [],
  );

  const finishEdit = (commit: boolean) => {
    const state = editingRef.current;
    if (!state) return;
    editingRef.current = null;
    setEditing(null);
    if (!commit) return;
    // An item deleted meanwhile is committed from its first version: on a live canvas the commit
    // offers to keep the text as a new item.
    const current = latest.current.itemById(state.item.id);
    const isNew = state.detached === true && !current;
    if (!current && !latest.current.live && !isNew) return;
    const base = current ?? state.item;
    if (state.text === (base.content ?? '')) return;
    const { textRuns: _runs, ...rest } = base;
    if (latest.current.onTextCommit(state.item, { ...rest, content: state.text, title: plainTextTitle(state.text) }, isNew)) return;
    // Refused (the canvas would grow past its size limit, which the view tells): the empty item
    // goes and the typed text stays in the editor, to be shortened.
    if (current && (current.content ?? '') === '') latest.current.onTextRetract(current.id);
    const kept = { ...state, detached: true };
    editingRef.current = kept;
    setEditing(kept);
  };

  // On a live canvas the edit ends when its item, once shown, disappears (somebody else deleted it).
  const shown = useRef<string | null>(null);
  const editedNow = editing ? options.itemById(editing.item.id) : undefined;
  if (editedNow) shown.current = editedNow.id;
  const editedItemGone = editing !== null && editing.detached !== true && options.live && editedNow === undefined && shown.current === editing.item.id;
  useEffect(() => {
    if (editedItemGone) finishEdit(true);
  });

  const inlineEditor = editing ? (
    <textarea
      className="board-text-editor"
      aria-label={translate('编辑画布文字')}
      autoFocus
      style={{ left: editing.item.x, top: editing.item.y, width: editing.item.width, height: editing.item.height }}
      value={editing.text}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Escape') {
          e.preventDefault();
          finishEdit(false);
        } else if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
          e.preventDefault();
          finishEdit(true);
        }
      }}
      onBlur={() => finishEdit(true)}
      onChange={(e) => setEditing({ ...editing, text: e.target.value })}
    />
  ) : null;

  return {
    hooks: { beginDraw, editingItemId: editing?.item.id ?? null, inlineEditor },
    editingId: editing?.item.id ?? null,
  };
}
