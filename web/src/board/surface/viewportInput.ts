// Wheel, pinch and native trackpad input moving the board's viewport.
import { clampZoom, zoomAt } from '../../base/model/geometry';
import type { Point, Viewport } from '../../base/model/document';

export const NATIVE_INPUT_EVENT = 'kelpdawn:native-canvas-input';

/** Elements inside the board that keep their own wheel and gesture input. */
export const NOT_BOARD_SELECTOR =
  '.board-toolbar, .board-preview, input, textarea, select, [contenteditable="true"], [role="dialog"]';

export type NativeInput =
  | { kind: 'pan'; x: number; y: number; dx: number; dy: number }
  | { kind: 'zoom'; x: number; y: number; factor: number };

export function isValidNativeInput(detail: unknown): detail is NativeInput {
  if (typeof detail !== 'object' || detail === null) return false;
  const d = detail as Record<string, unknown>;
  const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
  if (!finite(d.x) || !finite(d.y)) return false;
  if (d.kind === 'pan') return finite(d.dx) && finite(d.dy);
  if (d.kind === 'zoom') return finite(d.factor) && d.factor > 0;
  return false;
}

export type WheelAction = { kind: 'pan'; dx: number; dy: number } | { kind: 'zoom'; factor: number };

export interface WheelSample {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  ctrlKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  timeStamp: number;
}

/** Burst gap after which the device class is decided again. */
export const WHEEL_BURST_MS = 300;

/**
 * Tells trackpad bursts (pan, pinch as Control+wheel) from mouse wheels (zoom, Shift pans). The
 * first event of a burst decides the class of the whole burst.
 */
export function createWheelClassifier(): (event: WheelSample) => WheelAction {
  let device: 'trackpad' | 'mouse' | null = null;
  let last: number | null = null;
  return (event) => {
    const u = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? 800 : 1;
    if (last === null || event.timeStamp - last > WHEEL_BURST_MS || event.timeStamp < last) device = null;
    last = event.timeStamp;
    if (device === null) {
      const pixels = event.deltaMode === 0;
      device =
        pixels && (event.deltaX !== 0 || !Number.isInteger(event.deltaY) || Math.abs(event.deltaY) < 50)
          ? 'trackpad'
          : 'mouse';
    }
    if (event.ctrlKey) {
      const r = device === 'trackpad' ? 0.01 : 0.0016;
      return { kind: 'zoom', factor: Math.exp(-event.deltaY * u * r) };
    }
    if (device === 'trackpad') return { kind: 'pan', dx: event.deltaX * u, dy: event.deltaY * u };
    if (event.shiftKey && !event.metaKey) {
      return { kind: 'pan', dx: event.deltaY !== 0 ? event.deltaY : event.deltaX, dy: 0 };
    }
    return { kind: 'zoom', factor: Math.exp(-event.deltaY * u * 0.0016) };
  };
}

/** Whether wheel and gesture input on this target moves the board. */
export function countsAsBoard(board: Element, target: EventTarget | null): boolean {
  if (!(target instanceof Element) || !board.contains(target)) return false;
  const stop = target.closest(NOT_BOARD_SELECTOR);
  return stop === null || !board.contains(stop);
}

export interface ViewportInputOptions {
  nativeMac: boolean;
  getViewport: () => Viewport;
  onViewportChange: (viewport: Viewport) => void;
}

interface GestureLikeEvent extends UIEvent {
  scale: number;
  clientX: number;
  clientY: number;
}

/** Installs the board's wheel, gesture and native input listeners; returns their removal. */
export function attachViewportInput(board: HTMLElement, options: ViewportInputOptions): () => void {
  const classify = createWheelClassifier();
  let produced: Viewport | null = null;
  let seen: Viewport | null = null;
  let reference: number | null = null;

  const current = (): Viewport => {
    const stored = options.getViewport();
    if (produced === null || seen === null || !sameViewport(stored, seen)) produced = stored;
    seen = stored;
    return produced;
  };
  const commit = (next: Viewport) => {
    produced = next;
    options.onViewportChange(next);
  };
  const boardPoint = (clientX: number, clientY: number): Point => {
    const rect = board.getBoundingClientRect();
    return { x: clientX - rect.left, y: clientY - rect.top };
  };
  const pan = (dx: number, dy: number) => {
    const v = current();
    commit({ x: v.x - dx, y: v.y - dy, zoom: v.zoom });
  };
  const zoom = (point: Point, factor: number) => {
    const v = current();
    const next = zoomAt(v, point, v.zoom * factor);
    if (next.zoom === v.zoom && v.zoom === clampZoom(v.zoom)) return;
    commit(next);
  };

  const onWheel = (event: WheelEvent) => {
    if (!countsAsBoard(board, event.target)) return;
    event.preventDefault();
    if (options.nativeMac) return;
    if (event.ctrlKey && reference !== null) return;
    const action = classify(event);
    const point = boardPoint(event.clientX, event.clientY);
    if (action.kind === 'pan') pan(action.dx, action.dy);
    else zoom(point, action.factor);
  };

  const onGestureStart = (event: Event) => {
    if (!countsAsBoard(board, event.target)) return;
    event.preventDefault();
    if (options.nativeMac) return;
    reference = 1;
  };
  const onGestureChange = (event: Event) => {
    if (!countsAsBoard(board, event.target)) return;
    event.preventDefault();
    if (options.nativeMac) return;
    const gesture = event as GestureLikeEvent;
    if (reference === null || !Number.isFinite(gesture.scale) || gesture.scale === 0) return;
    const rect = board.getBoundingClientRect();
    const point =
      Number.isFinite(gesture.clientX) && Number.isFinite(gesture.clientY)
        ? boardPoint(gesture.clientX, gesture.clientY)
        : { x: rect.width / 2, y: rect.height / 2 };
    zoom(point, gesture.scale / reference);
    reference = gesture.scale;
  };
  const onGestureEnd = (event: Event) => {
    if (!countsAsBoard(board, event.target)) return;
    event.preventDefault();
    if (options.nativeMac) return;
    reference = null;
  };

  const onNative = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (!isValidNativeInput(detail)) return;
    const target = board.ownerDocument.elementFromPoint(detail.x, detail.y);
    if (!countsAsBoard(board, target)) return;
    if (detail.kind === 'pan') pan(detail.dx, detail.dy);
    else zoom(boardPoint(detail.x, detail.y), detail.factor);
  };

  const view = board.ownerDocument.defaultView ?? window;
  board.addEventListener('wheel', onWheel, { passive: false });
  board.addEventListener('gesturestart', onGestureStart, { passive: false });
  board.addEventListener('gesturechange', onGestureChange, { passive: false });
  board.addEventListener('gestureend', onGestureEnd);
  if (options.nativeMac) view.addEventListener(NATIVE_INPUT_EVENT, onNative);
  return () => {
    board.removeEventListener('wheel', onWheel);
    board.removeEventListener('gesturestart', onGestureStart);
    board.removeEventListener('gesturechange', onGestureChange);
    board.removeEventListener('gestureend', onGestureEnd);
    if (options.nativeMac) view.removeEventListener(NATIVE_INPUT_EVENT, onNative);
  };
}

function sameViewport(a: Viewport, b: Viewport): boolean {
  return a === b || (a.x === b.x && a.y === b.y && a.zoom === b.zoom);
}
