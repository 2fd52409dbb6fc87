import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Viewport } from '../../base/model/document';
import {
  NATIVE_INPUT_EVENT,
  attachViewportInput,
  createWheelClassifier,
  isValidNativeInput,
  type WheelSample,
} from './viewportInput';

function wheel(deltaY: number, timeStamp: number, over: Partial<WheelSample> = {}): WheelSample {
  return { deltaX: 0, deltaY, deltaMode: 0, ctrlKey: false, shiftKey: false, metaKey: false, timeStamp, ...over };
}

describe('classifyWheel', () => {
  it('decides the device class by the first event of a burst', () => {
    const classify = createWheelClassifier();
    // A whole-number pixel delta of 100: a mouse; the burst stays a mouse burst.
    expect(classify(wheel(100, 0))).toEqual({ kind: 'zoom', factor: Math.exp(-100 * 0.0016) });
    expect(classify(wheel(3.5, 100))).toEqual({ kind: 'zoom', factor: Math.exp(-3.5 * 0.0016) });
    // More than 300 ms later a new burst starts: a fractional delta is a trackpad.
    expect(classify(wheel(3.5, 401))).toEqual({ kind: 'pan', dx: 0, dy: 3.5 });
    // Exactly 300 ms continues the burst.
    expect(classify(wheel(100, 701))).toEqual({ kind: 'pan', dx: 0, dy: 100 });
  });

  it('forgets the class when time goes back', () => {
    const classify = createWheelClassifier();
    expect(classify(wheel(120, 1000)).kind).toBe('zoom');
    expect(classify(wheel(4, 900))).toEqual({ kind: 'pan', dx: 0, dy: 4 });
  });

  it.each<[string, WheelSample, unknown]>([
    ['pixel trackpad with deltaX', wheel(120, 0, { deltaX: 2 }), { kind: 'pan', dx: 2, dy: 120 }],
    ['small whole pixel delta is a trackpad', wheel(49, 0), { kind: 'pan', dx: 0, dy: 49 }],
    ['pixel delta of 50 is a mouse', wheel(50, 0), { kind: 'zoom', factor: Math.exp(-50 * 0.0016) }],
    ['lines are a mouse, 16 px per line', wheel(3, 0, { deltaMode: 1 }), { kind: 'zoom', factor: Math.exp(-3 * 16 * 0.0016) }],
    ['pages are 800 px', wheel(1, 0, { deltaMode: 2 }), { kind: 'zoom', factor: Math.exp(-800 * 0.0016) }],
    ['trackpad pinch arrives with Control', wheel(2.5, 0, { ctrlKey: true }), { kind: 'zoom', factor: Math.exp(-2.5 * 0.01) }],
    ['mouse with Control zooms', wheel(100, 0, { ctrlKey: true }), { kind: 'zoom', factor: Math.exp(-100 * 0.0016) }],
    ['mouse with Shift pans by the raw delta', wheel(3, 0, { deltaMode: 1, shiftKey: true }), { kind: 'pan', dx: 3, dy: 0 }],
    ['mouse with Shift and deltaX only', wheel(0, 0, { deltaMode: 1, deltaX: 2, shiftKey: true }), { kind: 'pan', dx: 2, dy: 0 }],
    ['mouse with Shift and Meta zooms', wheel(100, 0, { shiftKey: true, metaKey: true }), { kind: 'zoom', factor: Math.exp(-100 * 0.0016) }],
    ['trackpad with Shift pans both ways', wheel(3.5, 0, { deltaX: 1, shiftKey: true }), { kind: 'pan', dx: 1, dy: 3.5 }],
  ])('%s', (_name, sample, expected) => {
    expect(createWheelClassifier()(sample)).toEqual(expected);
  });
});

describe('isValidNativeInput', () => {
  it.each<[unknown, boolean]>([
    [{ kind: 'pan', x: 1, y: 2, dx: 0, dy: -3 }, true],
    [{ kind: 'zoom', x: 1, y: 2, factor: 0.01 }, true],
    [{ kind: 'zoom', x: 1, y: 2, factor: 0 }, false],
    [{ kind: 'zoom', x: 1, y: 2, factor: -1 }, false],
    [{ kind: 'zoom', x: 1, y: 2, factor: Infinity }, false],
    [{ kind: 'pan', x: 1, y: 2, dx: NaN, dy: 0 }, false],
    [{ kind: 'pan', x: 1, y: 2, dy: 0 }, false],
    [{ kind: 'pan', x: '1', y: 2, dx: 0, dy: 0 }, false],
    [{ kind: 'rotate', x: 1, y: 2, factor: 1 }, false],
    [null, false],
    ['{"kind":"pan"}', false],
  ])('%j → %s', (detail, valid) => {
    expect(isValidNativeInput(detail)).toBe(valid);
  });
});

describe('attachViewportInput', () => {
  let detach: (() => void) | undefined;
  afterEach(() => {
    detach?.();
    document.body.replaceChildren();
  });

  function setup(nativeMac: boolean, stored: Viewport = { x: 0, y: 0, zoom: 1 }) {
    const board = document.createElement('div');
    board.innerHTML = '<div class="board-world"><div id="item"></div></div><div class="board-toolbar"><button id="tool"></button></div><input id="field">';
    document.body.append(board);
    board.getBoundingClientRect = () => ({ left: 10, top: 20, width: 800, height: 600 }) as DOMRect;
    const state = { viewport: stored };
    const changes: Viewport[] = [];
    detach = attachViewportInput(board, {
      nativeMac,
      getViewport: () => state.viewport,
      onViewportChange: (v) => changes.push(v),
    });
    return { board, state, changes };
  }

  function fireWheel(target: Element, init: WheelEventInit): WheelEvent {
    const event = new WheelEvent('wheel', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  }

  it('accumulates consecutive input on its own last viewport until the stored one changes', () => {
    const { board, state, changes } = setup(false);
    const item = board.querySelector('#item')!;
    fireWheel(item, { deltaX: 2, deltaY: 3.5, clientX: 10, clientY: 20 });
    fireWheel(item, { deltaX: 2, deltaY: 3.5, clientX: 10, clientY: 20 });
    expect(changes).toEqual([
      { x: -2, y: -3.5, zoom: 1 },
      { x: -4, y: -7, zoom: 1 },
    ]);
    state.viewport = { x: 100, y: 100, zoom: 2 };
    fireWheel(item, { deltaX: 1, deltaY: 0.5, clientX: 10, clientY: 20 });
    expect(changes[2]).toEqual({ x: 99, y: 99.5, zoom: 2 });
  });

  it('leaves toolbars and fields alone and prevents the page scroll on the board', () => {
    const { board, changes } = setup(false);
    expect(fireWheel(board.querySelector('#tool')!, { deltaY: 3.5 }).defaultPrevented).toBe(false);
    expect(fireWheel(board.querySelector('#field')!, { deltaY: 3.5 }).defaultPrevented).toBe(false);
    expect(changes).toEqual([]);
    expect(fireWheel(board.querySelector('#item')!, { deltaY: 3.5 }).defaultPrevented).toBe(true);
    expect(changes).toHaveLength(1);
  });

  it('with the native bridge takes only the native events, once each', () => {
    const { board, changes } = setup(true);
    const item = board.querySelector('#item')!;
    document.elementFromPoint = vi.fn(() => item);
    expect(fireWheel(item, { deltaY: 3.5 }).defaultPrevented).toBe(true);
    expect(changes).toEqual([]);
    window.dispatchEvent(new CustomEvent(NATIVE_INPUT_EVENT, { detail: { kind: 'zoom', x: 110, y: 120, factor: 2 } }));
    window.dispatchEvent(new CustomEvent(NATIVE_INPUT_EVENT, { detail: { kind: 'zoom', x: 110, y: 120, factor: 0 } }));
    window.dispatchEvent(new CustomEvent(NATIVE_INPUT_EVENT, { detail: { kind: 'spin', x: 110, y: 120 } }));
    expect(changes).toEqual([{ x: -100, y: -100, zoom: 2 }]);
    document.elementFromPoint = vi.fn(() => board.querySelector('#tool'));
    window.dispatchEvent(new CustomEvent(NATIVE_INPUT_EVENT, { detail: { kind: 'pan', x: 1, y: 1, dx: 5, dy: 5 } }));
    expect(changes).toHaveLength(1);
  });

  it('zooms by gesture scale ratios and clamps at 0.1', () => {
    const { board, changes } = setup(false);
    const item = board.querySelector('#item')!;
    const gesture = (type: string, scale: number) => {
      const event = new Event(type, { bubbles: true, cancelable: true }) as Event & { scale: number; clientX: number; clientY: number };
      Object.assign(event, { scale, clientX: 10, clientY: 20 });
      item.dispatchEvent(event);
    };
    gesture('gesturechange', 2);
    expect(changes).toEqual([]);
    gesture('gesturestart', 1);
    gesture('gesturechange', 2);
    gesture('gesturechange', 4);
    gesture('gesturechange', 0);
    expect(changes.map((v) => v.zoom)).toEqual([2, 4]);
    gesture('gestureend', 4);
    gesture('gesturechange', 0.001);
    expect(changes).toHaveLength(2);
  });

  it('removes every listener', () => {
    const { board, changes } = setup(false);
    detach!();
    detach = undefined;
    fireWheel(board.querySelector('#item')!, { deltaY: 3.5 });
    expect(changes).toEqual([]);
  });
});
