// Drops on the board: content dragged over it (files, pictures, addresses, text) and files dropped
// from another program, which reach the page from the shell with their drop point.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import type { Point, Viewport } from '../../base/model/document';
import { toCanvasPoint } from '../../base/model/geometry';
import { listenFileDrops } from '../../base/bridge/fileDrop';
import { useLatestSurface } from './boardContext';

const DROPPABLE = ['files', 'text/html', 'text/uri-list', 'text/plain', 'text/x-moz-url'];

function isDroppable(data: DataTransfer | null): boolean {
  if (!data) return false;
  return Array.from(data.types, (t) => t.toLowerCase()).some((t) => DROPPABLE.includes(t));
}

export function useBoardDrop(
  canvasId: string,
  boardRef: RefObject<HTMLDivElement | null>,
  viewportRef: RefObject<{ viewport: Viewport }>,
  /** The board's position of a client point (stable). */
  boardPoint: (clientX: number, clientY: number) => Point,
) {
  const latest = useLatestSurface();
  const [dropActive, setDropActive] = useState(false);
  const dropCount = useRef(0);

  // Changing canvas ends a drag over the board.
  const shownCanvas = useRef(canvasId);
  useLayoutEffect(() => {
    if (shownCanvas.current === canvasId) return;
    shownCanvas.current = canvasId;
    setDropActive(false);
    dropCount.current = 0;
  }, [canvasId]);

  const onDragEnter = (event: React.DragEvent<HTMLDivElement>) => {
    if (!isDroppable(event.dataTransfer)) return;
    event.preventDefault();
    dropCount.current += 1;
    setDropActive(true);
  };
  const onDragOver = (event: React.DragEvent<HTMLDivElement>) => {
    if (!isDroppable(event.dataTransfer)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  };
  const onDragLeave = () => {
    dropCount.current = Math.max(0, dropCount.current - 1);
    if (dropCount.current === 0) setDropActive(false);
  };
  const onDrop = (event: React.DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    event.stopPropagation();
    dropCount.current = 0;
    setDropActive(false);
    const p = latest.current;
    if (p.readOnly) return;
    const point = toCanvasPoint(boardPoint(event.clientX, event.clientY), viewportRef.current.viewport);
    const files = Array.from(event.dataTransfer.files ?? []);
    if (files.length) {
      p.onImportFiles?.(files, point);
      return;
    }
    const entries = p.readDropEntries?.(event.dataTransfer) ?? [];
    if (entries.length) p.onDropContent?.(entries, point);
  };

  // Files dropped from another program reach the page from the shell, with the drop point; the
  // board takes those that land on it.
  useEffect(
    () =>
      listenFileDrops((drop) => {
        const board = boardRef.current;
        const under = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(drop.x, drop.y) : null;
        if (!board || !under || !board.contains(under)) return;
        dropCount.current = 0;
        setDropActive(false);
        const p = latest.current;
        if (p.readOnly) return;
        const point = toCanvasPoint(boardPoint(drop.x, drop.y), viewportRef.current.viewport);
        p.onImportPaths?.(drop.files, drop.refused, point);
      }),
    // Installed once: the listener reads the board through its refs.
    [boardRef, latest, viewportRef, boardPoint],
  );

  return { dropActive, handlers: { onDragEnter, onDragOver, onDragLeave, onDrop } };
}
