// The board: one canvas shown through its viewport, with culling, stand-ins, the dot grid, the
// selection bounds and their handles, the image preview and the board toolbar. Its pointer gestures
// (pan, resize, draw, move, marquee), drops, clicks and keys come from hooks of their own.
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { BoardToolbar } from './BoardToolbar';
import { ImagePreview } from './ImagePreview';
import type { CanvasItem, Point, Viewport } from '../../base/model/document';
import { CORNERS, fitViewport, itemsBounds, zoomAt, type Corner } from '../../base/model/geometry';
import { toggleListCheck } from '../text/runs';
import { ItemView } from './ItemView';
import { plainTextTitle } from '../../base/defaults/newItems';
import { coverSrc, nativeInputActive, paintsWithoutLayers, pictureSide, pictureSrc } from './pageFlag';
import { attachViewportInput } from './viewportInput';
import { useCulling } from './culling';
import { imageCacheKey, peekCachedImage } from './imageCache';
import { coversBoard, useStandInLayer, type Picture } from './standIn';
import { useItemsLanguage } from './languageStages';
import type { GeometryOverlay } from './gestures';
import { usePointerGestures } from './usePointerGestures';
import { useBoardDrop } from './useBoardDrop';
import { useBoardSurface } from './boardContext';
import { useBoardKeys } from './useBoardKeys';
import { useBoardClicks } from './useBoardClicks';
import './board.css';

export type { BoardTool, BoardToolHooks, DrawContext, DrawSession } from './boardTools';
export { BoardContext, type BoardSurface, type DropEntry, type ImageNames } from './boardContext';

function cornerLabel(corner: Corner): string {
  switch (corner) {
    case 'nw':
      return translate('左上');
    case 'ne':
      return translate('右上');
    case 'sw':
      return translate('左下');
    default:
      return translate('右下');
  }
}

function withOverlay(items: readonly CanvasItem[], overlay: GeometryOverlay | null): readonly CanvasItem[] {
  if (!overlay || overlay.size === 0) return items;
  return items.map((item) => {
    const change = overlay.get(item.id);
    return change && !item.locked ? { ...item, ...change } : item;
  });
}

export function BoardView() {
  const board = useBoardSurface();
  const {
    project,
    selectedIds,
    tool = 'select',
    readOnly = false,
    immersive = false,
    grid = true,
    imageNames = 'hover',
    snapping = true,
    mediaScope = '',
    tools,
  } = board;
  const boardRef = useRef<HTMLDivElement>(null);
  // The board's element, also for the owner that asked for it.
  const { elementRef } = board;
  const setBoardElement = useCallback(
    (element: HTMLDivElement | null) => {
      boardRef.current = element;
      if (elementRef) elementRef.current = element;
    },
    [elementRef],
  );
  // Read once: how the page is painted does not change while it lives.
  const [withoutLayers] = useState(paintsWithoutLayers);
  const markerBase = useId().replace(/[^A-Za-z0-9_-]/g, '');
  const [size, setSize] = useState({ width: 1000, height: 700 });
  const [measured, setMeasured] = useState(typeof ResizeObserver === 'undefined');
  const [preview, setPreview] = useState<string | null>(null);

  // The owner's latest object, for listeners installed once.
  const latest = useRef(board);
  latest.current = board;
  const projectRef = useRef(project);
  projectRef.current = project;

  const boardPoint = useCallback((clientX: number, clientY: number): Point => {
    const rect = boardRef.current!.getBoundingClientRect();
    return { x: clientX - rect.left, y: clientY - rect.top };
  }, []);
  const openPreview = useCallback((itemId: string) => setPreview(itemId), []);

  // List line toggles.
  const toggleLine = useCallback((itemId: string, lineStart: number) => {
    const current = projectRef.current;
    const item = current.items.find((candidate) => candidate.id === itemId);
    if (!item || item.locked) return;
    const next = toggleListCheck({ content: item.content ?? '', textRuns: item.textRuns ?? [] }, lineStart);
    if (!next) return;
    const updated: CanvasItem = { ...item, content: next.content, textRuns: next.textRuns };
    if (item.textStyle === 'plain') updated.title = plainTextTitle(next.content);
    latest.current.onTextCommit?.(item, updated);
  }, []);

  const { spaceHeld, spaceRef, keyResize } = useBoardKeys(projectRef);
  const { overlay, guides, marquee, panning, drawPreview, handlers: pointerHandlers } = usePointerGestures(project.id, {
    boardRef,
    projectRef,
    spaceRef,
    boardPoint,
    selectedIds,
    tool,
    readOnly,
    immersive,
    snapping,
    tools,
    toggleLine,
  });
  const { dropActive, handlers: dropHandlers } = useBoardDrop(project.id, boardRef, projectRef, boardPoint);
  const clickHandlers = useBoardClicks({ canvasRef: projectRef, spaceRef, boardPoint, immersive, readOnly, openPreview });

  const viewport = project.viewport;
  const selectedSet = useMemo(() => new Set(selectedIds), [selectedIds]);
  const shownItems = useMemo(() => withOverlay(project.items, overlay), [project.items, overlay]);

  // Board size.
  useLayoutEffect(() => {
    const board = boardRef.current;
    if (!board || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(([entry]) => {
      const { width, height } = entry.contentRect;
      setSize((old) => (old.width === width && old.height === height ? old : { width, height }));
      setMeasured(true);
    });
    observer.observe(board);
    return () => observer.disconnect();
  }, []);
  const sizeRef = useRef(size);
  sizeRef.current = size;

  // Wheel, gesture and native input.
  useEffect(() => {
    const board = boardRef.current!;
    return attachViewportInput(board, {
      nativeMac: nativeInputActive(),
      getViewport: () => projectRef.current.viewport,
      onViewportChange: (next) => latest.current.onViewportChange?.(next),
    });
  }, []);

  // Changing canvas closes the picture preview (the hooks drop their own transient state).
  const shownProject = useRef(project.id);
  useLayoutEffect(() => {
    if (shownProject.current === project.id) return;
    shownProject.current = project.id;
    setPreview(null);
  }, [project.id]);

  // Fitting.
  const fit = useCallback(
    (only?: readonly string[]) => {
      const p = projectRef.current;
      const ids = new Set(only ?? latest.current.selectedIds);
      const chosen = ids.size ? p.items.filter((item) => ids.has(item.id)) : p.items;
      latest.current.onViewportChange?.(fitViewport(chosen, sizeRef.current.width, sizeRef.current.height));
    },
    [],
  );
  const fitSignalSeen = useRef(board.fitSignal);
  useEffect(() => {
    if (board.fitSignal === fitSignalSeen.current) return;
    fitSignalSeen.current = board.fitSignal;
    fit();
  }, [board.fitSignal, fit]);
  const mountedFit = useRef(false);
  useEffect(() => {
    if (mountedFit.current || !board.fitOnMount || !measured) return;
    mountedFit.current = true;
    fit([]);
  }, [board.fitOnMount, measured, fit]);
  useEffect(() => {
    const id = board.focusItemId;
    if (!id) return;
    const item = projectRef.current.items.find((candidate) => candidate.id === id);
    if (item) latest.current.onViewportChange?.(fitViewport([item], sizeRef.current.width, sizeRef.current.height));
  }, [board.focusItemId]);

  const language = useLanguage();

  // Culling.
  const editingId = tools?.editingItemId ?? null;
  const culling = useCulling(project.id, shownItems, viewport, size, selectedSet, editingId, withoutLayers);
  const visible = culling.visible;
  const shadowless = useShadowsHeldWhileMounting(withoutLayers && culling.mounting);
  const markerIds = useRef(new Map<string, string>());
  const markerFor = (itemId: string): string => {
    let id = markerIds.current.get(itemId);
    if (id === undefined) {
      id = `${markerBase}-arrow-${markerIds.current.size}`;
      markerIds.current.set(itemId, id);
    }
    return id;
  };

  const togglable = tool === 'select' && !readOnly && !immersive;

  const openLink = useCallback((itemId: string) => {
    const item = projectRef.current.items.find((candidate) => candidate.id === itemId);
    if (item) latest.current.onOpenLink?.(item);
  }, []);

  // ------------------------------------------------------------------------------------------
  // Selection bounds and handles

  const selectedShown = useMemo(() => shownItems.filter((item) => selectedSet.has(item.id)), [shownItems, selectedSet]);
  const selectionBox = useMemo(() => itemsBounds(selectedShown), [selectedShown]);
  const anyLocked = selectedShown.some((item) => item.locked);
  const showBounds = selectionBox && !editingId && !immersive && !readOnly;
  const z = viewport.zoom;

  // ------------------------------------------------------------------------------------------
  // Stand-ins for items near the view that are not mounted

  const standInRef = useRef<HTMLDivElement>(null);
  const gridLaidOut = useRef<{ viewport: Viewport; size: typeof size } | null>(null);
  const picture: Picture = (item) => (mediaScope && item.assetId ? (peekCachedImage(imageCacheKey(mediaScope, item.assetId)) ?? null) : null);
  useStandInLayer(standInRef, boardRef, culling, shownItems, viewport, size, editingId, picture, { withoutLayers });

  // The items' language: it follows the interface language, group by group on a large view.
  const languageStagesRef = useRef<HTMLDivElement>(null);
  const itemLanguages = useItemsLanguage({
    language,
    boardRef,
    holderRef: languageStagesRef,
    visible,
    items: shownItems,
    viewport,
    size,
    unsettled: culling.holding || culling.moving,
    editing: editingId,
    picture,
  });

  // ------------------------------------------------------------------------------------------
  // Rendering

  const assetUrlProp = board.assetUrl;
  // Pictures come as copies no larger than they show at the rested zoom (in device pixels).
  const pictureScale = culling.settledZoom * (typeof window === 'undefined' ? 1 : window.devicePixelRatio || 1);
  const renderedItems = useMemo(
    () =>
      visible.map((item) => {
        let src = item.assetId && assetUrlProp ? assetUrlProp(item.assetId) : '';
        if (item.type === 'image' || item.type === 'link') src = coverSrc(src, item.width * pictureScale, item.height * pictureScale);
        return (
          <ItemView
            key={item.id}
            item={item}
            selected={selectedSet.has(item.id)}
            src={src}
            mediaScope={mediaScope}
            togglable={togglable && !item.locked}
            markerId={markerFor(item.id)}
            allowFullscreen={typeof document !== 'undefined' && document.fullscreenEnabled === true}
            languages={itemLanguages}
            editing={item.id === editingId}
            onToggleLine={toggleLine}
            onPreview={openPreview}
            onOpenLink={openLink}
          />
        );
      }),
    // markerFor is stable in effect: it only reads and extends the board's own map.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [visible, selectedSet, assetUrlProp, mediaScope, togglable, toggleLine, openPreview, openLink, pictureScale, itemLanguages, editingId],
  );

  const classes = ['board-canvas', `names-${imageNames}`];
  if (!grid) classes.push('no-grid');
  if (tool !== 'select' && tool !== 'hand') classes.push('is-drawing');
  if (tool === 'hand' || spaceHeld) classes.push('is-hand');
  if (panning) classes.push('is-panning');
  if (dropActive) classes.push('is-drop-target');
  if (culling.zooming) classes.push('is-zooming');
  if (culling.moving) classes.push('is-moving');
  if (culling.gesture) classes.push('is-gesture');
  if (shadowless) classes.push('is-mounting');
  // The dot grid is one tile larger than the board on each side and moved by its transform: a pan
  // lays nothing out again, only a change of the tile's size does. At rest it is painted with the
  // page: as a layer of its own under items that are not, every item over it would be composited
  // apart as well. While the view moves it is a layer, as the world layer is (board.css). While
  // the zoom changes the grid keeps the tiles of the view it was laid out for, over half the board
  // beyond each side, and follows the view by its transform alone until it no longer covers the
  // board; once the zoom rests it is laid out for the view again.
  let gridView = viewport;
  if (culling.zooming) {
    const laid = gridLaidOut.current;
    if (laid && laid.size === size && coversBoard(laid.viewport, size, viewport, 0.5, 1.5)) gridView = laid.viewport;
    else gridLaidOut.current = { viewport, size };
  } else gridLaidOut.current = null;
  const tile = Math.max(10, 24 * gridView.zoom);
  let gridStyle: CSSProperties = {
    backgroundSize: `${tile}px ${tile}px`,
    transform: `translate(${modulo(viewport.x, tile) - tile}px, ${modulo(viewport.y, tile) - tile}px)`,
  };
  if (gridLaidOut.current) {
    const s = z / gridView.zoom;
    const marginX = Math.ceil(size.width / 2 / tile + 1) * tile;
    const marginY = Math.ceil(size.height / 2 / tile + 1) * tile;
    gridStyle = {
      backgroundSize: `${tile}px ${tile}px`,
      width: size.width + 2 * marginX + tile,
      height: size.height + 2 * marginY + tile,
      transform:
        `translate(${viewport.x - gridView.x * s}px, ${viewport.y - gridView.y * s}px) scale(${s}) ` +
        `translate(${modulo(gridView.x, tile) - marginX}px, ${modulo(gridView.y, tile) - marginY}px)`,
    };
  }
  // The items take their selection width from the rested zoom: a variable that changes on the world
  // layer restyles every item, which a zoom gesture must not do at each step. The selection bounds
  // follow the zoom at once.
  const settledZoom = culling.settledZoom;
  const worldStyle: CSSProperties & Record<string, string> = {
    transform: `translate(${viewport.x}px, ${viewport.y}px) scale(${z})`,
    '--selection-width': `${1.5 / settledZoom}px`,
    '--handle-size': `${9 / settledZoom}px`,
  };
  const handle = Math.max(6, 10 / z);
  const previewItem = preview ? project.items.find((item) => item.id === preview && item.assetId) : undefined;
  const assetUrl = board.assetUrl ?? (() => '');

  return (
    <div
      ref={setBoardElement}
      className={classes.join(' ')}
      tabIndex={0}
      data-testid="board-canvas"
      aria-label={translate('{v0}的自由画布', { v0: project.name })}
      {...pointerHandlers}
      {...clickHandlers}
      {...dropHandlers}
    >
      {grid && <div className="board-grid" style={gridStyle} aria-hidden="true" />}
      <div ref={standInRef} className="board-stand-ins" aria-hidden="true" />
      <div ref={languageStagesRef} className="board-language-stages" aria-hidden="true" />
      <div className="board-world" style={worldStyle}>
        {renderedItems}
        {guides.map((guide, index) => (
          <div
            key={index}
            className={`snap-guide snap-guide-${guide.axis}`}
            style={
              guide.axis === 'x'
                ? { left: guide.position, top: guide.from, height: guide.to - guide.from, width: 0, borderLeftWidth: 1 / z }
                : { top: guide.position, left: guide.from, width: guide.to - guide.from, height: 0, borderTopWidth: 1 / z }
            }
          />
        ))}
        {drawPreview}
        {showBounds && (
          <div
            className="selection-bounds"
            style={
              {
                left: selectionBox.x,
                top: selectionBox.y,
                width: selectionBox.width,
                height: selectionBox.height,
                '--selection-width': `${1.5 / z}px`,
                '--handle-size': `${9 / z}px`,
              } as CSSProperties
            }
          >
            {!anyLocked &&
              CORNERS.map((corner) => (
                <div
                  key={corner}
                  className={`selection-handle handle-${corner}`}
                  data-corner={corner}
                  role="slider"
                  tabIndex={0}
                  aria-label={translate('从{v0}角调整大小', { v0: cornerLabel(corner) })}
                  aria-valuemin={24}
                  aria-valuemax={1_000_000}
                  aria-valuenow={Math.round(selectionBox.width)}
                  style={{ width: handle, height: handle, padding: 5, margin: -5 - handle / 2 }}
                  onKeyDown={(e) => keyResize(corner, selectedSet, e)}
                />
              ))}
          </div>
        )}
        {tools?.inlineEditor}
      </div>
      {project.items.length === 0 && !immersive && (
        <div className="board-empty">
          <span className="board-empty-icon" aria-hidden="true">
            ⊕
          </span>
          <span>{readOnly ? translate('画布暂时没有内容') : translate('拖入或粘贴素材')}</span>
        </div>
      )}
      {marquee && (
        <div className="board-marquee" style={{ left: marquee.x, top: marquee.y, width: marquee.width, height: marquee.height }} />
      )}
      {dropActive && <div className="board-drop-overlay">{translate('松开以添加素材')}</div>}
      {!immersive && (
        <BoardToolbar
          zoom={z}
          readOnly={readOnly}
          hasSelection={selectedIds.length > 0}
          toolButtons={tools?.toolButtons}
          selectionActions={board.selectionActions}
          onZoom={(next) => {
            const v = projectRef.current.viewport;
            const centre = { x: sizeRef.current.width / 2, y: sizeRef.current.height / 2 };
            const result = zoomAt(v, centre, next(v.zoom));
            if (result.x !== v.x || result.y !== v.y || result.zoom !== v.zoom) latest.current.onViewportChange?.(result);
          }}
          onFit={() => fit()}
        />
      )}
      {previewItem && (
        <ImagePreview
          item={previewItem}
          src={pictureSrc(assetUrl(previewItem.assetId!), pictureSide(Math.max(size.width, size.height) * (window.devicePixelRatio || 1)))}
          onClose={() => setPreview(null)}
        />
      )}
    </div>
  );
}

/**
 * Whether the items are drawn without their shadows: while `mounting`, and until two frames after
 * it ends. On a page painted without layers every frame that mounts a batch of a large view paints
 * the whole view again, and the items' shadows (a blur each) are most of that cost: the batches are
 * painted without them, as their stand-ins are, and the shadows come back in a frame of their own
 * once the last batch has been painted, instead of in each batch's frame.
 */
export function useShadowsHeldWhileMounting(mounting: boolean): boolean {
  const [held, setHeld] = useState(mounting);
  if (mounting && !held) setHeld(true);
  useEffect(() => {
    if (mounting || !held) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setHeld(false));
    });
    return () => cancelAnimationFrame(frame);
  }, [mounting, held]);
  return mounting || held;
}

/** The remainder of a by b, from 0 up to b (for negative a too). */
function modulo(a: number, b: number): number {
  return ((a % b) + b) % b;
}
