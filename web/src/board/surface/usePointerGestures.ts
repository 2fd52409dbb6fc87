// Drives the board's pointer gestures: reads presses, moves and releases off the page, runs them
// through the transitions of gestures.ts and carries out their effects (callbacks, pointer capture,
// the drawing session, the overlays the board draws while a gesture runs).
import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import type { CanvasItem, Point, Viewport } from '../../base/model/document';
import type { Corner, Rect, SnapGuide } from '../../base/model/geometry';
import { toggleVideo } from './MediaFrame';
import { moveGesture, pressGesture, releaseGesture, withDrawSession, type GeometryOverlay, type Gesture, type GestureEffect } from './gestures';
import type { BoardToolHooks, DrawSession } from './boardTools';
import { useLatestSurface } from './boardContext';

const LEFT_ALONE = 'button, input, textarea, select, a, audio, video[controls], .board-toolbar, .board-preview';

export interface PointerGestureOptions {
  boardRef: RefObject<HTMLDivElement | null>;
  projectRef: RefObject<{ id: string; items: CanvasItem[]; viewport: Viewport }>;
  spaceRef: RefObject<boolean>;
  /** The board's position of a client point. */
  boardPoint: (clientX: number, clientY: number) => Point;
  selectedIds: readonly string[];
  tool: string;
  readOnly: boolean;
  immersive: boolean;
  snapping: boolean;
  tools?: BoardToolHooks;
  toggleLine: (itemId: string, lineStart: number) => void;
}

/** What a gesture holds of the page beside its transitions' state. */
interface Running {
  gesture: Gesture;
  session: DrawSession | null;
  video: HTMLVideoElement | null;
  captureElement: Element;
}

export interface PointerGestures {
  overlay: GeometryOverlay | null;
  guides: SnapGuide[];
  marquee: Rect | null;
  panning: boolean;
  drawPreview: ReactNode;
  handlers: {
    onPointerDown: (event: React.PointerEvent<HTMLDivElement>) => void;
    onPointerMove: (event: React.PointerEvent<HTMLDivElement>) => void;
    onPointerUp: (event: React.PointerEvent<HTMLDivElement>) => void;
    onPointerCancel: (event: React.PointerEvent<HTMLDivElement>) => void;
    onLostPointerCapture: (event: React.PointerEvent<HTMLDivElement>) => void;
  };
}

export function usePointerGestures(projectId: string, options: PointerGestureOptions): PointerGestures {
  const { boardRef, projectRef, spaceRef, boardPoint, tools } = options;
  const latest = useLatestSurface();
  const [overlay, setOverlay] = useState<GeometryOverlay | null>(null);
  const [guides, setGuides] = useState<SnapGuide[]>([]);
  const [marquee, setMarquee] = useState<Rect | null>(null);
  const [panning, setPanning] = useState(false);
  const [drawPreview, setDrawPreview] = useState<ReactNode>(null);
  const running = useRef<Running | null>(null);

  // Changing canvas drops the gesture and what it shows.
  const shownProject = useRef(projectId);
  useLayoutEffect(() => {
    if (shownProject.current === projectId) return;
    shownProject.current = projectId;
    running.current?.session?.finish(true);
    running.current = null;
    setOverlay(null);
    setGuides([]);
    setMarquee(null);
    setPanning(false);
    setDrawPreview(null);
  }, [projectId]);

  /** Carries out effects for the gesture `r` (the one they belong to), with the event that caused them. */
  const perform = (effects: readonly GestureEffect[], r: Running | null, event: PointerEvent | null, claim?: () => void) => {
    const p = latest.current;
    for (const effect of effects) {
      switch (effect.type) {
        case 'claim':
          claim?.();
          break;
        case 'select':
          p.onSelectionChange?.(effect.ids);
          break;
        case 'beginDraw': {
          if (!r || !event) break;
          const current = projectRef.current;
          r.session =
            tools?.beginDraw?.({ tool: options.tool, start: effect.start, viewport: current.viewport, items: current.items, event }) ?? null;
          r.gesture = withDrawSession(r.gesture, r.session);
          setDrawPreview(r.session?.preview?.() ?? null);
          break;
        }
        case 'drawMove':
          if (event) r?.session?.move(effect.point, event);
          setDrawPreview(r?.session?.preview?.() ?? null);
          break;
        case 'endDraw':
          if (effect.finish) r?.session?.finish(effect.cancelled);
          setDrawPreview(null);
          break;
        case 'capture':
          try {
            // The pressed element holds the capture, so clicks and double clicks keep their target.
            r?.captureElement.setPointerCapture(r.gesture.pointerId);
          } catch {
            // A pointer that is already gone cannot be captured; the gesture ends on its next event.
          }
          break;
        case 'releaseCapture':
          try {
            if (r && r.captureElement.hasPointerCapture(r.gesture.pointerId)) r.captureElement.releasePointerCapture(r.gesture.pointerId);
          } catch {
            // Capture already gone.
          }
          break;
        case 'panning':
          setPanning(effect.on);
          break;
        case 'viewport':
          p.onViewportChange?.(effect.viewport);
          break;
        case 'marquee':
          setMarquee(effect.rect);
          break;
        case 'guides':
          setGuides(effect.guides);
          break;
        case 'overlay':
          setOverlay(effect.overlay);
          break;
        case 'items':
          p.onItemsChange?.(effect.items, effect.commit);
          break;
        case 'conflict':
          p.onGestureConflict?.();
          break;
        case 'toggleVideo':
          if (r?.video) toggleVideo(r.video);
          break;
        case 'toggleLine':
          options.toggleLine(effect.itemId, effect.lineStart);
          break;
      }
    }
  };

  const finish = (pointerId: number, clientX: number, clientY: number, cancelled: boolean) => {
    const r = running.current;
    if (!r || pointerId !== r.gesture.pointerId) return;
    running.current = null;
    const current = projectRef.current;
    const result = releaseGesture(r.gesture, { pointerId, point: boardPoint(clientX, clientY), cancelled }, { items: current.items, projectId: current.id });
    perform(result.effects, r, null);
  };

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    const marker = target.closest('[data-line-start]');
    const itemElement = target.closest('[data-item-id]');
    const current = projectRef.current;
    const before = running.current;
    const result = pressGesture(
      before?.gesture ?? null,
      {
        button: event.button,
        pointerId: event.pointerId,
        point: boardPoint(event.clientX, event.clientY),
        shiftKey: event.shiftKey,
        metaKey: event.metaKey,
        ctrlKey: event.ctrlKey,
        altKey: event.altKey,
        leftAlone: target.closest(LEFT_ALONE) !== null,
        hitId: itemElement?.getAttribute('data-item-id') ?? null,
        corner: (target.closest('[data-corner]')?.getAttribute('data-corner') as Corner | null) ?? undefined,
        lineStart: marker ? Number(marker.getAttribute('data-line-start')) : null,
        video: itemElement?.querySelector('video') != null,
      },
      {
        items: current.items,
        viewport: current.viewport,
        projectId: current.id,
        selectedIds: options.selectedIds,
        tool: options.tool,
        readOnly: options.readOnly,
        spaceHeld: spaceRef.current,
        windowDrag: options.immersive && !!latest.current.onWindowDrag,
      },
    );
    if (result.gesture === before?.gesture) return;
    if (before) {
      running.current = null;
      perform(result.ended, before, null);
    }
    if (!result.gesture) return;
    const r: Running = {
      gesture: result.gesture,
      session: null,
      video: result.gesture.tapVideo ? (itemElement?.querySelector('video') ?? null) : null,
      captureElement: target,
    };
    running.current = r;
    perform(result.effects, r, event.nativeEvent, () => {
      event.preventDefault();
      event.stopPropagation();
      boardRef.current!.focus({ preventScroll: true });
    });
  };

  const onPointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    const r = running.current;
    if (!r) return;
    const current = projectRef.current;
    const result = moveGesture(
      r.gesture,
      {
        pointerId: event.pointerId,
        point: boardPoint(event.clientX, event.clientY),
        shiftKey: event.shiftKey,
        metaKey: event.metaKey,
        ctrlKey: event.ctrlKey,
        altKey: event.altKey,
      },
      { items: current.items, projectId: current.id, snapping: options.snapping, live: latest.current.live === true },
    );
    if (result.gesture) r.gesture = result.gesture;
    perform(result.effects, r, event.nativeEvent);
  };

  const end = (cancelled: boolean) => (event: React.PointerEvent<HTMLDivElement>) => finish(event.pointerId, event.clientX, event.clientY, cancelled);

  return {
    overlay,
    guides,
    marquee,
    panning,
    drawPreview,
    handlers: {
      onPointerDown,
      onPointerMove,
      onPointerUp: end(false),
      onPointerCancel: end(true),
      onLostPointerCapture: end(true),
    },
  };
}
