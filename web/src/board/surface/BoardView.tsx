// The board: one canvas shown through its viewport, with culling, selection, pointer gestures
// (pan, resize, draw, move, marquee), snapping, drops, the image preview and the board toolbar.
import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import type { Canvas, CanvasItem, Point, Viewport } from '../../base/model/document';
import {
  CORNERS,
  clampZoom,
  expandGroups,
  fitViewport,
  itemsBounds,
  mergeGeometry,
  rectFromPoints,
  rectsTouch,
  resizeRect,
  scaleIntoBounds,
  snapMove,
  toCanvasPoint,
  zoomAt,
  type Corner,
  type Rect,
  type SnapGuide,
} from '../../base/model/geometry';
import { listenFileDrops, type NativeDroppedFile } from '../../base/bridge/fileDrop';
import { toggleListCheck } from '../text/runs';
import { ItemView } from './ItemView';
import { plainTextTitle } from '../../base/defaults/newItems';
import { toggleVideo } from './MediaFrame';
import { coverSrc, nativeInputActive, paintsWithoutLayers, pictureSide, pictureSrc } from './pageFlag';
import { useToolbarPlace } from './toolbarPlace';
import { attachViewportInput } from './viewportInput';
import { useCulling } from './culling';
import { imageCacheKey, peekCachedImage } from './imageCache';
import { coversBoard, useStandInLayer } from './standIn';
import './board.css';

export type BoardTool = string;
export type ImageNames = 'hover' | 'always' | 'never';

/** Content read from a drop (filled by the clipboard code; the board passes it on). */
export type DropEntry = Record<string, unknown>;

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

export interface BoardViewProps {
  project: Canvas;
  selectedIds: readonly string[];
  onSelectionChange?: (ids: string[]) => void;
  onItemsChange?: (items: CanvasItem[], commit?: boolean) => void;
  onViewportChange?: (viewport: Viewport) => void;
  onCreate?: (item: CanvasItem, options?: { select?: boolean }) => void;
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
  onToolChange?: (tool: BoardTool) => void;
  snapping?: boolean;
  onSnappingChange?: (on: boolean) => void;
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

type GestureKind = 'pan' | 'resize' | 'draw' | 'move' | 'select';

interface Gesture {
  kind: GestureKind;
  corner?: Corner;
  bounds: Rect | null;
  draw: DrawSession | null;
  start: Point;
  viewport: Viewport;
  items: readonly CanvasItem[];
  ids: string[];
  selectedIdSet: Set<string>;
  originalById: Map<string, CanvasItem>;
  originalSelection: string[];
  additive: boolean;
  tapVideo: HTMLVideoElement | null;
  tapLine: { itemId: string; lineStart: number } | null;
  changed: boolean;
  geometry: Map<string, Partial<CanvasItem>> | null;
  lastItems: CanvasItem[] | null;
  pointerId: number;
  captureElement: Element;
  projectId: string;
}

const DRAG_THRESHOLD = 3;
const GEOMETRY_FIELDS = ['x', 'y', 'width', 'height'] as const;
const LEFT_ALONE = 'button, input, textarea, select, a, audio, video[controls], .board-toolbar, .board-preview';
const KEY_IGNORED = 'input, textarea, select, [contenteditable="true"], [contenteditable=""], [role="dialog"], button, video, audio';
const DROPPABLE = ['files', 'text/html', 'text/uri-list', 'text/plain', 'text/x-moz-url'];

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

function isDroppable(data: DataTransfer | null): boolean {
  if (!data) return false;
  return Array.from(data.types, (t) => t.toLowerCase()).some((t) => DROPPABLE.includes(t));
}

function withOverlay(items: readonly CanvasItem[], overlay: Map<string, Partial<CanvasItem>> | null): readonly CanvasItem[] {
  if (!overlay || overlay.size === 0) return items;
  return items.map((item) => {
    const change = overlay.get(item.id);
    return change && !item.locked ? { ...item, ...change } : item;
  });
}

export function BoardView(props: BoardViewProps) {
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
  } = props;
  const boardRef = useRef<HTMLDivElement>(null);
  // Read once: how the page is painted does not change while it lives.
  const [withoutLayers] = useState(paintsWithoutLayers);
  const markerBase = useId().replace(/[^A-Za-z0-9_-]/g, '');
  const [size, setSize] = useState({ width: 1000, height: 700 });
  const [measured, setMeasured] = useState(typeof ResizeObserver === 'undefined');
  const [overlay, setOverlay] = useState<Map<string, Partial<CanvasItem>> | null>(null);
  const [guides, setGuides] = useState<SnapGuide[]>([]);
  const [marquee, setMarquee] = useState<Rect | null>(null);
  const [panning, setPanning] = useState(false);
  const [spaceHeld, setSpaceHeld] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const [dropActive, setDropActive] = useState(false);
  const [drawPreview, setDrawPreview] = useState<ReactNode>(null);
  const dropCount = useRef(0);
  const gesture = useRef<Gesture | null>(null);

  // The latest properties, for listeners installed once.
  const latest = useRef(props);
  latest.current = props;
  const projectRef = useRef(project);
  projectRef.current = project;
  const spaceRef = useRef(false);
  spaceRef.current = spaceHeld;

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

  // Changing canvas resets every transient state.
  const shownProject = useRef(project.id);
  useLayoutEffect(() => {
    if (shownProject.current === project.id) return;
    shownProject.current = project.id;
    const g = gesture.current;
    if (g) g.draw?.finish(true);
    gesture.current = null;
    setOverlay(null);
    setGuides([]);
    setMarquee(null);
    setPanning(false);
    setPreview(null);
    setDrawPreview(null);
    setDropActive(false);
    dropCount.current = 0;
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
  const fitSignalSeen = useRef(props.fitSignal);
  useEffect(() => {
    if (props.fitSignal === fitSignalSeen.current) return;
    fitSignalSeen.current = props.fitSignal;
    fit();
  }, [props.fitSignal, fit]);
  const mountedFit = useRef(false);
  useEffect(() => {
    if (mountedFit.current || !props.fitOnMount || !measured) return;
    mountedFit.current = true;
    fit([]);
  }, [props.fitOnMount, measured, fit]);
  useEffect(() => {
    const id = props.focusItemId;
    if (!id) return;
    const item = projectRef.current.items.find((candidate) => candidate.id === id);
    if (item) latest.current.onViewportChange?.(fitViewport([item], sizeRef.current.width, sizeRef.current.height));
  }, [props.focusItemId]);

  const language = useLanguage();

  // Culling.
  const editingId = tools?.editingItemId ?? null;
  const culling = useCulling(project.id, shownItems, viewport, size, selectedSet, editingId, withoutLayers);
  const visible = culling.visible;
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
  const openPreview = useCallback((itemId: string) => setPreview(itemId), []);
  const openLink = useCallback((itemId: string) => {
    const item = projectRef.current.items.find((candidate) => candidate.id === itemId);
    if (item) latest.current.onOpenLink?.(item);
  }, []);

  // ------------------------------------------------------------------------------------------
  // Pointer gestures

  const boardPoint = (clientX: number, clientY: number): Point => {
    const rect = boardRef.current!.getBoundingClientRect();
    return { x: clientX - rect.left, y: clientY - rect.top };
  };

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 && event.button !== 1) return;
    const running = gesture.current;
    if (running && running.pointerId !== event.pointerId) return;
    // A press of the gesture's own pointer means its release never arrived: that gesture ended.
    if (running) finishGesture(running.pointerId, event.clientX, event.clientY, true);
    const target = event.target as Element;
    const marker = target.closest('[data-line-start]');
    if (!marker && target.closest(LEFT_ALONE)) return;
    const itemElement = target.closest('[data-item-id]');
    const hitId = itemElement?.getAttribute('data-item-id') ?? null;
    const p = latest.current;
    const current = projectRef.current;
    const hit = hitId ? current.items.find((item) => item.id === hitId) : undefined;
    if (immersive && p.onWindowDrag && event.button === 0 && !spaceRef.current && hit?.type !== 'video') return;
    event.preventDefault();
    event.stopPropagation();
    boardRef.current!.focus({ preventScroll: true });

    const handle = target.closest('[data-corner]');
    const corner = (handle?.getAttribute('data-corner') as Corner | null) ?? undefined;
    let kind: GestureKind;
    if (readOnly || event.button === 1 || spaceRef.current || tool === 'hand') kind = 'pan';
    else if (corner) kind = 'resize';
    else if (tool !== 'select') kind = 'draw';
    else if (hit) kind = 'move';
    else kind = 'select';

    const modifier = event.shiftKey || event.metaKey || event.ctrlKey;
    let selection = [...p.selectedIds];
    let originalSelection: string[] = [];
    if (kind !== 'pan' && kind !== 'draw' && hit) {
      const group = expandGroups(current.items, [hit.id]);
      if (modifier && !corner) {
        selection = selectedSet.has(hit.id)
          ? selection.filter((id) => !group.includes(id))
          : [...selection, ...group.filter((id) => !selection.includes(id))];
        p.onSelectionChange?.(selection);
      } else if (!selectedSet.has(hit.id)) {
        selection = group;
        p.onSelectionChange?.(selection);
      }
    } else if (kind !== 'pan' && kind !== 'resize' && !modifier) {
      if (selection.length) {
        selection = [];
        p.onSelectionChange?.([]);
      }
    }
    if (kind === 'select' && modifier) originalSelection = selection;

    const selectedIdSet = new Set(selection);
    const chosen = current.items.filter((item) => selectedIdSet.has(item.id));
    const start = boardPoint(event.clientX, event.clientY);
    const noModifier = !modifier && !event.altKey;
    const g: Gesture = {
      kind,
      corner,
      bounds: itemsBounds(chosen),
      draw: null,
      start,
      viewport: current.viewport,
      items: current.items,
      ids: selection,
      selectedIdSet,
      originalById: new Map(current.items.map((item) => [item.id, item] as const)),
      originalSelection,
      additive: modifier,
      tapVideo:
        kind === 'move' && hit?.type === 'video' && noModifier
          ? (itemElement?.querySelector('video') as HTMLVideoElement | null)
          : null,
      tapLine:
        kind === 'move' && marker && hit && !modifier
          ? { itemId: hit.id, lineStart: Number(marker.getAttribute('data-line-start')) }
          : null,
      changed: false,
      geometry: null,
      lastItems: null,
      pointerId: event.pointerId,
      captureElement: event.target as Element,
      projectId: current.id,
    };
    if (kind === 'draw') {
      g.draw =
        tools?.beginDraw?.({
          tool,
          start: toCanvasPoint(start, current.viewport),
          viewport: current.viewport,
          items: current.items,
          event: event.nativeEvent,
        }) ?? null;
      setDrawPreview(g.draw?.preview?.() ?? null);
    }
    gesture.current = g;
    try {
      // The pressed element holds the capture, so clicks and double clicks keep their target.
      g.captureElement.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the gesture ends on its next event.
    }
    if (kind === 'pan') setPanning(true);
  };

  const onPointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || event.pointerId !== g.pointerId || g.projectId !== projectRef.current.id) return;
    const point = boardPoint(event.clientX, event.clientY);
    if (g.kind === 'draw' && g.draw && (g.changed || g.draw.samplesEveryMove)) {
      g.changed = true;
      g.draw.move(toCanvasPoint(point, g.viewport), event.nativeEvent);
      setDrawPreview(g.draw.preview?.() ?? null);
      return;
    }
    const d = { x: point.x - g.start.x, y: point.y - g.start.y };
    if (!g.changed) {
      if (Math.hypot(d.x, d.y) < DRAG_THRESHOLD) return;
      g.changed = true;
      g.tapVideo = null;
      g.tapLine = null;
    }
    const p = latest.current;
    switch (g.kind) {
      case 'pan':
        p.onViewportChange?.({ x: g.viewport.x + d.x, y: g.viewport.y + d.y, zoom: g.viewport.zoom });
        return;
      case 'draw':
        g.draw?.move(toCanvasPoint(point, g.viewport), event.nativeEvent);
        setDrawPreview(g.draw?.preview?.() ?? null);
        return;
      case 'select': {
        const box = rectFromPoints(g.start, point);
        setMarquee(box);
        const a = toCanvasPoint(g.start, g.viewport);
        const b = toCanvasPoint(point, g.viewport);
        const area = rectFromPoints(a, b);
        const touched = g.items.filter((item) => rectsTouch(item, area)).map((item) => item.id);
        const united = [...g.originalSelection, ...touched.filter((id) => !g.originalSelection.includes(id))];
        p.onSelectionChange?.(expandGroups(g.items, united));
        return;
      }
      default:
        break;
    }
    // move and resize
    const chosen = g.ids.map((id) => g.originalById.get(id)).filter((item): item is CanvasItem => !!item);
    if (chosen.length === 0 || chosen.some((item) => item.locked)) return;
    let dx = d.x / g.viewport.zoom;
    let dy = d.y / g.viewport.zoom;
    const updates = new Map<string, CanvasItem>();
    if (g.kind === 'move') {
      if (g.bounds && snapping && !event.altKey) {
        const others = projectRef.current.items.filter((item) => !g.selectedIdSet.has(item.id));
        const snapped = snapMove(g.bounds, others, dx, dy, g.viewport.zoom);
        dx = snapped.dx;
        dy = snapped.dy;
        setGuides(snapped.guides);
      } else {
        setGuides([]);
      }
      for (const item of chosen) updates.set(item.id, { ...item, x: item.x + dx, y: item.y + dy });
    } else if (g.bounds && g.corner) {
      const box = resizeRect(g.bounds, g.corner, dx, dy, event.shiftKey);
      for (const item of chosen) updates.set(item.id, scaleIntoBounds(item, g.bounds, box));
    }
    if (p.live) {
      const geometry = new Map<string, Partial<CanvasItem>>();
      const fields = g.kind === 'move' ? (['x', 'y'] as const) : GEOMETRY_FIELDS;
      for (const [id, item] of updates) {
        const original = g.originalById.get(id)!;
        const change: Partial<CanvasItem> = {};
        for (const field of fields) if (item[field] !== original[field]) change[field] = item[field];
        if (Object.keys(change).length) geometry.set(id, change);
      }
      g.geometry = geometry;
      setOverlay(geometry);
    } else {
      const next = projectRef.current.items.map((item) => {
        const moved = updates.get(item.id);
        return moved && !item.locked ? { ...item, x: moved.x, y: moved.y, width: moved.width, height: moved.height } : item;
      });
      g.lastItems = next;
      p.onItemsChange?.(next, false);
    }
  };

  const endGesture = (event: React.PointerEvent<HTMLDivElement>, cancelled: boolean) =>
    finishGesture(event.pointerId, event.clientX, event.clientY, cancelled);

  const finishGesture = (pointerId: number, clientX: number, clientY: number, cancelled: boolean) => {
    const g = gesture.current;
    if (!g || pointerId !== g.pointerId) return;
    gesture.current = null;
    const p = latest.current;
    const current = projectRef.current;
    const same = g.projectId === current.id;
    if (!cancelled && g.tapVideo && same) {
      const point = boardPoint(clientX, clientY);
      if (Math.hypot(point.x - g.start.x, point.y - g.start.y) < DRAG_THRESHOLD) toggleVideo(g.tapVideo);
    }
    if (!cancelled && g.tapLine && same) toggleLine(g.tapLine.itemId, g.tapLine.lineStart);
    setGuides([]);
    if (g.draw) {
      if (same) g.draw.finish(cancelled);
      setDrawPreview(null);
    }
    if (g.geometry && !cancelled && same && g.geometry.size > 0) {
      const byId = new Map(current.items.map((item) => [item.id, item] as const));
      let conflict = false;
      for (const [id, change] of g.geometry) {
        const now = byId.get(id);
        const before = g.originalById.get(id)!;
        if (!now || now.locked) conflict = true;
        else for (const field of Object.keys(change) as (keyof CanvasItem)[]) if (now[field] !== before[field]) conflict = true;
      }
      if (conflict) p.onGestureConflict?.();
      else p.onItemsChange?.(current.items.map((item) => {
        const change = g.geometry!.get(item.id);
        return change ? { ...item, ...change } : item;
      }), true);
    }
    setOverlay(null);
    if (g.lastItems && same) p.onItemsChange?.(mergeGeometry(current.items, g.lastItems, g.ids), true);
    try {
      if (g.captureElement.hasPointerCapture(g.pointerId)) g.captureElement.releasePointerCapture(g.pointerId);
    } catch {
      // Capture already gone.
    }
    setMarquee(null);
    setPanning(false);
  };

  // ------------------------------------------------------------------------------------------
  // Double click, context menu, drops, keys

  const onDoubleClick = (event: React.MouseEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    const itemElement = target.closest('[data-item-id]');
    const p = latest.current;
    if (!itemElement) {
      if (target.closest('.board-toolbar, .board-preview, .selection-bounds')) return;
      if (immersive || readOnly) return;
      p.onAddText?.(toCanvasPoint(boardPoint(event.clientX, event.clientY), projectRef.current.viewport));
      return;
    }
    const item = projectRef.current.items.find((candidate) => candidate.id === itemElement.getAttribute('data-item-id'));
    if (!item || immersive || item.type === 'video') return;
    if (item.type === 'image') {
      if (item.assetId) setPreview(item.id);
      return;
    }
    if (readOnly) return;
    window.getSelection()?.removeAllRanges();
    p.onEditItem?.(item);
  };

  const onContextMenu = (event: React.MouseEvent<HTMLDivElement>) => {
    event.preventDefault();
    if (immersive) return;
    const itemElement = (event.target as Element).closest('[data-item-id]');
    const item = itemElement
      ? projectRef.current.items.find((candidate) => candidate.id === itemElement.getAttribute('data-item-id'))
      : undefined;
    const client = { x: event.clientX, y: event.clientY };
    latest.current.onContext?.(client, toCanvasPoint(boardPoint(client.x, client.y), projectRef.current.viewport), item);
  };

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
    const point = toCanvasPoint(boardPoint(event.clientX, event.clientY), projectRef.current.viewport);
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
        const point = toCanvasPoint(boardPoint(drop.x, drop.y), projectRef.current.viewport);
        p.onImportPaths?.(drop.files, drop.refused, point);
      }),
    [],
  );

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const target = event.target as Element | null;
      if (target instanceof Element && target.closest(KEY_IGNORED)) return;
      if (event.key === ' ' || event.code === 'Space') {
        event.preventDefault();
        setSpaceHeld(true);
        return;
      }
      if (event.key === 'Escape') {
        setPreview(null);
        return;
      }
      const board = boardRef.current;
      if (!board || !(target instanceof Node) || !board.contains(target)) return;
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const key = event.key.toLowerCase();
      if (key === 'v') latest.current.onToolChange?.('select');
      else if (key === 'h') latest.current.onToolChange?.('hand');
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key === ' ' || event.code === 'Space') setSpaceHeld(false);
    };
    const onBlur = () => setSpaceHeld(false);
    window.addEventListener('keydown', onKeyDown);
    window.addEventListener('keyup', onKeyUp);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      window.removeEventListener('keyup', onKeyUp);
      window.removeEventListener('blur', onBlur);
    };
  }, []);

  // ------------------------------------------------------------------------------------------
  // Selection bounds and handles

  const selectedShown = useMemo(() => shownItems.filter((item) => selectedSet.has(item.id)), [shownItems, selectedSet]);
  const selectionBox = useMemo(() => itemsBounds(selectedShown), [selectedShown]);
  const anyLocked = selectedShown.some((item) => item.locked);
  const showBounds = selectionBox && !editingId && !immersive && !readOnly;
  const z = viewport.zoom;

  const keyResize = (corner: Corner, event: React.KeyboardEvent) => {
    const step = event.altKey ? 10 : 1;
    let dx = 0;
    let dy = 0;
    if (event.key === 'ArrowLeft') dx = -step;
    else if (event.key === 'ArrowRight') dx = step;
    else if (event.key === 'ArrowUp') dy = -step;
    else if (event.key === 'ArrowDown') dy = step;
    else return;
    event.preventDefault();
    event.stopPropagation();
    const current = projectRef.current;
    const chosen = current.items.filter((item) => selectedSet.has(item.id));
    const bounds = itemsBounds(chosen);
    if (!bounds || chosen.some((item) => item.locked)) return;
    // Towards the arrow: a west or north corner grows when moved left or up.
    const box = resizeRect(bounds, corner, dx, dy, event.shiftKey);
    latest.current.onItemsChange?.(
      current.items.map((item) => (selectedSet.has(item.id) ? scaleIntoBounds(item, bounds, box) : item)),
      true,
    );
  };

  // ------------------------------------------------------------------------------------------
  // Stand-ins for items near the view that are not mounted

  const standInRef = useRef<HTMLDivElement>(null);
  const gridLaidOut = useRef<{ viewport: Viewport; size: typeof size } | null>(null);
  useStandInLayer(
    standInRef,
    boardRef,
    culling,
    shownItems,
    viewport,
    size,
    editingId,
    (item) => (mediaScope && item.assetId ? (peekCachedImage(imageCacheKey(mediaScope, item.assetId)) ?? null) : null),
    { withoutLayers },
  );

  // ------------------------------------------------------------------------------------------
  // Rendering

  const assetUrlProp = props.assetUrl;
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
            language={language}
            editing={item.id === editingId}
            onToggleLine={toggleLine}
            onPreview={openPreview}
            onOpenLink={openLink}
          />
        );
      }),
    // markerFor is stable in effect: it only reads and extends the board's own map.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [visible, selectedSet, assetUrlProp, mediaScope, togglable, toggleLine, openPreview, openLink, pictureScale, language, editingId],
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
  const assetUrl = props.assetUrl ?? (() => '');

  return (
    <div
      ref={boardRef}
      className={classes.join(' ')}
      tabIndex={0}
      data-testid="board-canvas"
      aria-label={translate('{v0}的自由画布', { v0: project.name })}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={(e) => endGesture(e, false)}
      onPointerCancel={(e) => endGesture(e, true)}
      onLostPointerCapture={(e) => endGesture(e, true)}
      onMouseDown={(e) => {
        const p = latest.current;
        if (!immersive || !p.onWindowDrag || e.button !== 0 || spaceRef.current) return;
        const target = e.target as Element;
        if (target.closest('video, button, input, textarea, select, a, audio, .board-toolbar')) return;
        if (target.closest('.board-item-video')) return;
        p.onWindowDrag();
      }}
      onDoubleClick={onDoubleClick}
      onContextMenu={onContextMenu}
      onDragEnter={onDragEnter}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      {grid && <div className="board-grid" style={gridStyle} aria-hidden="true" />}
      <div ref={standInRef} className="board-stand-ins" aria-hidden="true" />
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
                  onKeyDown={(e) => keyResize(corner, e)}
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
          selectionActions={props.selectionActions}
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

function BoardToolbar({
  zoom,
  readOnly,
  hasSelection,
  toolButtons,
  selectionActions,
  onZoom,
  onFit,
}: {
  zoom: number;
  readOnly: boolean;
  hasSelection: boolean;
  toolButtons?: ReactNode;
  selectionActions?: ReactNode;
  onZoom: (next: (zoom: number) => number) => void;
  onFit: () => void;
}) {
  const bar = useRef<HTMLDivElement>(null);
  const joined = useRef<HTMLDivElement>(null);
  useToolbarPlace(bar, joined);
  return (
    <div ref={bar} className="board-toolbar" onPointerDown={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
      {toolButtons}
      {!readOnly && <div ref={joined} className="board-toolbar-selection">{selectionActions}</div>}
      <div className="board-zoom-group" role="group">
        <button
          type="button"
          className="board-zoom-out"
          aria-label={translate('缩小画布')}
          title={translate('缩小')}
          disabled={zoom <= 0.1}
          onClick={() => onZoom((z) => z / 1.2)}
        >
          −
        </button>
        <button
          type="button"
          className="board-zoom-label"
          aria-label={translate('重置缩放为百分之百')}
          title={translate('重置为 100%')}
          onClick={() => onZoom(() => 1)}
        >
          {Math.round(clampZoom(zoom) * 100)}%
        </button>
        <button
          type="button"
          className="board-zoom-in"
          aria-label={translate('放大画布')}
          title={translate('放大')}
          disabled={zoom >= 4}
          onClick={() => onZoom((z) => z * 1.2)}
        >
          +
        </button>
      </div>
      <button
        type="button"
        className="board-fit"
        aria-label={translate('适应画布')}
        title={hasSelection ? translate('适应选中素材') : translate('适应全部素材')}
        onClick={onFit}
      >
        ⤢
      </button>
    </div>
  );
}

function ImagePreview({ item, src, onClose }: { item: CanvasItem; src: string; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  const previous = useRef<Element | null>(null);
  useEffect(() => {
    previous.current = document.activeElement;
    close.current?.focus();
    return () => {
      const before = previous.current;
      if (before instanceof HTMLElement && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);
  const title = item.title || item.assetName || '';
  return (
    <div
      className="board-preview"
      role="dialog"
      aria-modal="true"
      aria-label={translate('图片预览')}
      onPointerDown={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onClick={(e) => {
        if (!(e.target as Element).closest('img, .board-preview-close')) onClose();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Tab') {
          e.preventDefault();
          close.current?.focus();
        } else if (e.key === 'Escape') {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <div className="board-preview-header">
        <span className="board-preview-title">{title}</span>
        <button ref={close} type="button" className="board-preview-close" aria-label={translate('关闭图片预览')} onClick={onClose}>
          ×
        </button>
      </div>
      <img className="board-preview-image" src={src} alt={title} draggable={false} />
    </div>
  );
}

/** The remainder of a by b, from 0 up to b (for negative a too). */
function modulo(a: number, b: number): number {
  return ((a % b) + b) % b;
}
