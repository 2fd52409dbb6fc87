// Clicks on the board besides the pointer gestures: the context menu, a double click (a new text on
// the background, editing or previewing an item) and, in immersive mode, a press that drags the window.
import type { RefObject } from 'react';
import type { CanvasItem, Point, Viewport } from '../../base/model/document';
import { toCanvasPoint } from '../../base/model/geometry';
import { useLatestSurface } from './boardContext';

export interface BoardClickOptions {
  canvasRef: RefObject<{ items: CanvasItem[]; viewport: Viewport }>;
  spaceRef: RefObject<boolean>;
  boardPoint: (clientX: number, clientY: number) => Point;
  immersive: boolean;
  readOnly: boolean;
  openPreview: (itemId: string) => void;
}

export function useBoardClicks({ canvasRef, spaceRef, boardPoint, immersive, readOnly, openPreview }: BoardClickOptions) {
  const latest = useLatestSurface();
  const onContextMenu = (event: React.MouseEvent<HTMLDivElement>) => {
    event.preventDefault();
    if (immersive) return;
    const itemElement = (event.target as Element).closest('[data-item-id]');
    const item = itemElement
      ? canvasRef.current.items.find((candidate) => candidate.id === itemElement.getAttribute('data-item-id'))
      : undefined;
    const client = { x: event.clientX, y: event.clientY };
    latest.current.onContext?.(client, toCanvasPoint(boardPoint(client.x, client.y), canvasRef.current.viewport), item);
  };

  const onDoubleClick = (event: React.MouseEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    const itemElement = target.closest('[data-item-id]');
    const p = latest.current;
    if (!itemElement) {
      if (target.closest('.board-toolbar, .board-preview, .selection-bounds')) return;
      if (immersive || readOnly) return;
      p.onAddText?.(toCanvasPoint(boardPoint(event.clientX, event.clientY), canvasRef.current.viewport));
      return;
    }
    const item = canvasRef.current.items.find((candidate) => candidate.id === itemElement.getAttribute('data-item-id'));
    if (!item || immersive || item.type === 'video') return;
    if (item.type === 'image') {
      if (item.assetId) openPreview(item.id);
      return;
    }
    if (readOnly) return;
    window.getSelection()?.removeAllRanges();
    p.onEditItem?.(item);
  };

  const onMouseDown = (event: React.MouseEvent<HTMLDivElement>) => {
    const p = latest.current;
    if (!immersive || !p.onWindowDrag || event.button !== 0 || spaceRef.current) return;
    const target = event.target as Element;
    if (target.closest('video, button, input, textarea, select, a, audio, .board-toolbar')) return;
    if (target.closest('.board-item-video')) return;
    p.onWindowDrag();
  };

  return { onContextMenu, onDoubleClick, onMouseDown };
}
