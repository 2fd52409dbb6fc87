import { describe, expect, it } from 'vitest';
import type { CanvasItem, Point, Viewport } from '../../base/model/document';
import {
  moveGesture,
  pressGesture,
  releaseGesture,
  withDrawSession,
  type BoardState,
  type Gesture,
  type GestureEffect,
  type PressEvent,
  type Present,
} from './gestures';

function item(id: string, extra: Partial<CanvasItem> = {}): CanvasItem {
  return { id, type: 'text', title: id, x: 0, y: 0, width: 100, height: 50, createdAt: '', ...extra };
}

// a and b form a group; c stands alone far right; v is a video; l is locked.
const ITEMS = [
  item('a', { groupId: 'g' }),
  item('b', { x: 120, groupId: 'g' }),
  item('c', { x: 400 }),
  item('v', { type: 'video', y: 300 }),
  item('l', { x: 400, y: 300, locked: true }),
];
const VIEW: Viewport = { x: 0, y: 0, zoom: 1 };

function board(extra: Partial<BoardState> = {}): BoardState {
  return { items: ITEMS, viewport: VIEW, projectId: 'p1', selectedIds: [], tool: 'select', readOnly: false, spaceHeld: false, windowDrag: false, ...extra };
}

function press(extra: Partial<PressEvent> = {}): PressEvent {
  return {
    button: 0,
    pointerId: 1,
    point: { x: 10, y: 10 },
    shiftKey: false,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    leftAlone: false,
    hitId: null,
    lineStart: null,
    video: false,
    ...extra,
  };
}

function present(extra: Partial<Present> = {}): Present {
  return { items: ITEMS, projectId: 'p1', snapping: false, live: false, ...extra };
}

const moveTo = (point: Point, extra: { altKey?: boolean; shiftKey?: boolean; pointerId?: number } = {}) => ({
  pointerId: 1,
  point,
  shiftKey: false,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  ...extra,
});

/** The effects in short: their kinds, with the data that tells them apart. */
function brief(effects: readonly GestureEffect[]): unknown[] {
  return effects.map((effect) => {
    switch (effect.type) {
      case 'select':
        return ['select', effect.ids];
      case 'items':
        return ['items', effect.commit, effect.items.filter((i, index) => i !== ITEMS[index]).map((i) => [i.id, i.x, i.y, i.width, i.height])];
      case 'viewport':
        return ['viewport', effect.viewport];
      case 'marquee':
        return ['marquee', effect.rect];
      case 'overlay':
        return ['overlay', effect.overlay && Object.fromEntries(effect.overlay)];
      case 'beginDraw':
      case 'drawMove':
        return [effect.type, effect.type === 'beginDraw' ? effect.start : effect.point];
      case 'endDraw':
        return ['endDraw', effect.finish, effect.cancelled];
      case 'toggleLine':
        return ['toggleLine', effect.itemId, effect.lineStart];
      case 'panning':
        return ['panning', effect.on];
      case 'guides':
        return ['guides', effect.guides.length];
      default:
        return effect.type;
    }
  });
}

function pressed(event: Partial<PressEvent>, state: Partial<BoardState> = {}): Gesture {
  const { gesture } = pressGesture(null, press(event), board(state));
  if (!gesture) throw new Error('the press started no gesture');
  return gesture;
}

const END = ['guides', 0];
const TAIL = [['overlay', null], 'releaseCapture', ['marquee', null], ['panning', false]];

describe('a press', () => {
  it.each<[string, Partial<PressEvent>, Partial<BoardState>, string, unknown[]]>([
    ['on the empty board clears the selection', {}, { selectedIds: ['c'] }, 'select', ['claim', ['select', []], 'capture']],
    ['on the empty board with nothing selected selects nothing', {}, {}, 'select', ['claim', 'capture']],
    ['on the empty board with Shift keeps the selection', { shiftKey: true }, { selectedIds: ['c'] }, 'select', ['claim', 'capture']],
    ['on an item selects its whole group', { hitId: 'b' }, {}, 'move', ['claim', ['select', ['a', 'b']], 'capture']],
    ['on a selected item keeps the selection', { hitId: 'a' }, { selectedIds: ['a', 'b', 'c'] }, 'move', ['claim', 'capture']],
    ['with Ctrl on an item adds its group', { hitId: 'a', ctrlKey: true }, { selectedIds: ['c'] }, 'move', ['claim', ['select', ['c', 'a', 'b']], 'capture']],
    ['with Shift on a selected item takes its group out', { hitId: 'a', shiftKey: true }, { selectedIds: ['a', 'b', 'c'] }, 'move', ['claim', ['select', ['c']], 'capture']],
    ['on a handle resizes the selection as it is', { corner: 'se', hitId: 'c', shiftKey: true }, { selectedIds: ['c'] }, 'resize', ['claim', 'capture']],
    ['with the middle button pans', { button: 1, hitId: 'a' }, { selectedIds: ['c'] }, 'pan', ['claim', 'capture', ['panning', true]]],
    ['with Space held pans', { hitId: 'a' }, { spaceHeld: true }, 'pan', ['claim', 'capture', ['panning', true]]],
    ['with the hand tool pans', {}, { tool: 'hand', selectedIds: ['c'] }, 'pan', ['claim', 'capture', ['panning', true]]],
    ['on a read-only board pans', { corner: 'nw', hitId: 'a' }, { readOnly: true, tool: 'rectangle' }, 'pan', ['claim', 'capture', ['panning', true]]],
    ['with a drawing tool draws from the canvas point', { point: { x: 50, y: 30 }, hitId: 'a' }, { tool: 'rectangle', selectedIds: ['c'], viewport: { x: 10, y: 10, zoom: 2 } }, 'draw', ['claim', ['select', []], ['beginDraw', { x: 20, y: 10 }], 'capture']],
    ['on a list line marker among the fields left alone is taken', { leftAlone: true, lineStart: 4, hitId: 'c' }, {}, 'move', ['claim', ['select', ['c']], 'capture']],
    ['on a video of an immersive board is taken', { hitId: 'v' }, { windowDrag: true }, 'move', ['claim', ['select', ['v']], 'capture']],
    ['with Space held on an immersive board pans', {}, { windowDrag: true, spaceHeld: true }, 'pan', ['claim', 'capture', ['panning', true]]],
  ])('%s', (_name, event, state, kind, effects) => {
    const result = pressGesture(null, press(event), board(state));
    expect(result.gesture?.kind).toBe(kind);
    expect(brief(result.effects)).toEqual(effects);
    expect(result.ended).toEqual([]);
  });

  it.each<[string, Partial<PressEvent>, Partial<BoardState>]>([
    ['with the right button', { button: 2 }, {}],
    ['on a field, a button or the toolbar', { leftAlone: true, hitId: 'a' }, {}],
    ['on the empty board of an immersive board (the window drags)', {}, { windowDrag: true }],
    ['on an item of an immersive board', { hitId: 'a' }, { windowDrag: true }],
  ])('is left to the page %s', (_name, event, state) => {
    expect(pressGesture(null, press(event), board(state))).toEqual({ gesture: null, effects: [], ended: [] });
  });

  it('of another pointer leaves the running gesture alone', () => {
    const running = pressed({ hitId: 'c' });
    const result = pressGesture(running, press({ pointerId: 2 }), board());
    expect(result).toEqual({ gesture: running, effects: [], ended: [] });
  });

  it('of the running pointer ends its gesture as cancelled first (no tap), then starts anew', () => {
    const running = pressed({ hitId: 'c', lineStart: 0 });
    const result = pressGesture(running, press({ hitId: 'a' }), board({ selectedIds: ['c'] }));
    expect(brief(result.ended)).toEqual([END, ...TAIL]);
    expect(result.gesture?.kind).toBe('move');
    expect(brief(result.effects)).toEqual(['claim', ['select', ['a', 'b']], 'capture']);
  });

  it('of the running pointer on something left alone only ends the gesture', () => {
    const running = pressed({});
    const result = pressGesture(running, press({ leftAlone: true }), board());
    expect(result.gesture).toBeNull();
    expect(brief(result.ended)).toEqual([END, ...TAIL]);
    expect(result.effects).toEqual([]);
  });

  it('marks taps only on a plain press: a video with its element, a list line', () => {
    expect(pressed({ hitId: 'v', video: true }).tapVideo).toBe(true);
    expect(pressed({ hitId: 'v', video: false }).tapVideo).toBe(false);
    expect(pressed({ hitId: 'v', video: true, altKey: true }).tapVideo).toBe(false);
    expect(pressed({ hitId: 'v', video: true, metaKey: true }).tapVideo).toBe(false);
    expect(pressed({ hitId: 'c', lineStart: 7 }).tapLine).toEqual({ itemId: 'c', lineStart: 7 });
    expect(pressed({ hitId: 'c', lineStart: 7, shiftKey: true }).tapLine).toBeNull();
    expect(pressed({ hitId: 'c', lineStart: 7 }, { tool: 'hand' }).tapLine).toBeNull();
  });
});

describe('a move', () => {
  it.each<[string, Partial<PressEvent>, Partial<BoardState>, Point, Partial<Present>, unknown[]]>([
    ['within the drag threshold does nothing', { hitId: 'c' }, {}, { x: 12, y: 12 }, {}, []],
    ['pans the view from where it was at the press', { point: { x: 10, y: 10 } }, { tool: 'hand', viewport: { x: 5, y: -5, zoom: 2 } }, { x: 30, y: 0 }, {}, [['viewport', { x: 25, y: -15, zoom: 2 }]]],
    ['moves the group by the drag over the zoom', { hitId: 'a', point: { x: 10, y: 10 } }, { viewport: { x: 0, y: 0, zoom: 2 } }, { x: 30, y: 50 }, {}, [['guides', 0], ['items', false, [['a', 10, 20, 100, 50], ['b', 130, 20, 100, 50]]]]],
    ['snaps a move to the edges near it and shows the guides', { hitId: 'c', point: { x: 410, y: 10 } }, {}, { x: 235, y: 10 }, { snapping: true }, [['guides', 2], ['items', false, [['c', 220, 0, 100, 50]]]]],
    ['never moves a selection holding a locked item', { hitId: 'l' }, {}, { x: 100, y: 100 }, {}, []],
    ['resizes from the corner keeping the ratio with Shift', { corner: 'se' }, { selectedIds: ['c'] }, { x: 110, y: 20 }, {}, [['items', false, [['c', 400, 0, 200, 100]]]]],
    ['draws a marquee and selects the groups it touches', { point: { x: 110, y: 60 } }, {}, { x: 90, y: 40 }, {}, [['marquee', { x: 90, y: 40, width: 20, height: 20 }], ['select', ['a', 'b']]]],
    ['on a live canvas shows the changed fields over the items', { hitId: 'c' }, {}, { x: 10, y: 40 }, { live: true }, [['guides', 0], ['overlay', { c: { y: 30 } }]]],
    ['on another canvas than the press does nothing', { hitId: 'c' }, {}, { x: 100, y: 100 }, { projectId: 'p2' }, []],
  ])('%s', (_name, event, state, to, now, effects) => {
    const gesture = pressed(event, state);
    // Shift held through a resize keeps the ratio.
    expect(brief(moveGesture(gesture, moveTo(to, { shiftKey: event.corner !== undefined }), present(now)).effects)).toEqual(effects);
  });

  it('adds what a marquee with a modifier touches to the selection at the press', () => {
    const gesture = pressed({ point: { x: 390, y: 0 }, ctrlKey: true }, { selectedIds: ['v'] });
    expect(brief(moveGesture(gesture, moveTo({ x: 410, y: 10 }), present()).effects)).toEqual([
      ['marquee', { x: 390, y: 0, width: 20, height: 10 }],
      ['select', ['c', 'v']],
    ]);
  });

  it('leaves snapping off while Alt is held', () => {
    const gesture = pressed({ hitId: 'c', point: { x: 410, y: 10 } });
    expect(brief(moveGesture(gesture, moveTo({ x: 235, y: 10 }, { altKey: true }), present({ snapping: true })).effects)).toEqual([
      ['guides', 0],
      ['items', false, [['c', 225, 0, 100, 50]]],
    ]);
  });

  it('ignores another pointer', () => {
    const gesture = pressed({ hitId: 'c' });
    expect(moveGesture(gesture, moveTo({ x: 100, y: 100 }, { pointerId: 2 }), present())).toEqual({ gesture, effects: [] });
  });

  it('past the threshold forgets the taps', () => {
    const gesture = pressed({ hitId: 'v', video: true, lineStart: 0 });
    const moved = moveGesture(gesture, moveTo({ x: 20, y: 10 }), present()).gesture!;
    expect([moved.changed, moved.tapVideo, moved.tapLine]).toEqual([true, false, null]);
  });

  it.each<[string, boolean, unknown[], unknown[]]>([
    ['a pen takes every move from the press on', true, [['drawMove', { x: 11, y: 11 }]], [['drawMove', { x: 30, y: 10 }]]],
    ['a shape waits for the drag threshold', false, [], [['drawMove', { x: 30, y: 10 }]]],
  ])('of a drawing: %s', (_name, samplesEveryMove, small, large) => {
    const gesture = withDrawSession(pressed({}, { tool: 'pen' }), { samplesEveryMove });
    const first = moveGesture(gesture, moveTo({ x: 11, y: 11 }), present());
    expect(brief(first.effects)).toEqual(small);
    expect(brief(moveGesture(first.gesture, moveTo({ x: 30, y: 10 }), present()).effects)).toEqual(large);
  });
});

describe('a release', () => {
  /** Presses, moves to each point in turn, then releases at the last point (or the press point). */
  function through(event: Partial<PressEvent>, points: Point[], release: { cancelled?: boolean; live?: boolean; items?: CanvasItem[]; projectId?: string } = {}) {
    const now = present({ live: release.live ?? false });
    let gesture: Gesture | null = pressed(event);
    for (const point of points) gesture = moveGesture(gesture, moveTo(point), now).gesture;
    const at = points.at(-1) ?? event.point ?? { x: 10, y: 10 };
    return brief(
      releaseGesture(gesture, { pointerId: 1, point: at, cancelled: release.cancelled ?? false }, { items: release.items ?? ITEMS, projectId: release.projectId ?? 'p1' })
        .effects,
    );
  }

  it.each<[string, unknown[], unknown[]]>([
    ['a short tap on a video plays or pauses it', through({ hitId: 'v', video: true }, [{ x: 11, y: 11 }]), ['toggleVideo', END, ...TAIL]],
    ['a tap on a video that was cancelled does not', through({ hitId: 'v', video: true }, [], { cancelled: true }), [END, ...TAIL]],
    ['a drag of a video does not', through({ hitId: 'v', video: true }, [{ x: 10, y: 30 }, { x: 11, y: 11 }]).slice(0, 1), [END]],
    ['a tap on a list line toggles it', through({ hitId: 'c', lineStart: 12 }, []), [['toggleLine', 'c', 12], END, ...TAIL]],
    ['a tap on a list line of another canvas does not', through({ hitId: 'c', lineStart: 12 }, [], { projectId: 'p2' }), [END, ...TAIL]],
    ['a move commits its items as they are now', through({ hitId: 'c' }, [{ x: 10, y: 40 }]), [END, ['overlay', null], ['items', true, [['c', 400, 30, 100, 50]]], ...TAIL.slice(1)]],
    ['a cancelled move commits what it showed', through({ hitId: 'c' }, [{ x: 10, y: 40 }], { cancelled: true }).slice(2, 3), [['items', true, [['c', 400, 30, 100, 50]]]]],
    ['a live move applies its fields once', through({ hitId: 'c' }, [{ x: 10, y: 40 }], { live: true }), [END, ['items', true, [['c', 400, 30, 100, 50]]], ...TAIL]],
    ['a cancelled live move applies nothing', through({ hitId: 'c' }, [{ x: 10, y: 40 }], { live: true, cancelled: true }), [END, ...TAIL]],
    [
      'a live move whose item somebody moved meanwhile is a conflict',
      through({ hitId: 'c' }, [{ x: 10, y: 40 }], { live: true, items: ITEMS.map((i) => (i.id === 'c' ? { ...i, y: 5 } : i)) }),
      [END, 'conflict', ...TAIL],
    ],
    [
      'a live move of an item removed meanwhile is a conflict',
      through({ hitId: 'c' }, [{ x: 10, y: 40 }], { live: true, items: ITEMS.filter((i) => i.id !== 'c') }),
      [END, 'conflict', ...TAIL],
    ],
    [
      'a live move of an item locked meanwhile is a conflict',
      through({ hitId: 'c' }, [{ x: 10, y: 40 }], { live: true, items: ITEMS.map((i) => (i.id === 'c' ? { ...i, locked: true } : i)) }),
      [END, 'conflict', ...TAIL],
    ],
    [
      'a live move keeps a change somebody made to another field',
      through({ hitId: 'c' }, [{ x: 10, y: 40 }], { live: true, items: ITEMS.map((i) => (i.id === 'c' ? { ...i, x: 401 } : i)) }).slice(1, 2),
      [['items', true, [['c', 401, 30, 100, 50]]]],
    ],
    ['a move ending on another canvas commits nothing', through({ hitId: 'c' }, [{ x: 10, y: 40 }], { projectId: 'p2' }), [END, ...TAIL]],
    ['a pan ends its panning', through({ button: 1 }, [{ x: 50, y: 50 }]), [END, ...TAIL]],
  ])('%s', (_name, effects, expected) => {
    expect(effects).toEqual(expected);
  });

  it.each<[string, boolean, string, unknown[]]>([
    ['finishes a drawing', false, 'p1', ['endDraw', true, false]],
    ['cancels a cancelled drawing', true, 'p1', ['endDraw', true, true]],
    ['drops a drawing of another canvas untold', false, 'p2', ['endDraw', false, false]],
  ])('%s', (_name, cancelled, projectId, expected) => {
    const gesture = withDrawSession(pressed({}, { tool: 'rectangle' }), { samplesEveryMove: false });
    const effects = brief(releaseGesture(gesture, { pointerId: 1, point: { x: 50, y: 50 }, cancelled }, { items: ITEMS, projectId }).effects);
    expect(effects).toEqual([END, expected, ...TAIL]);
  });

  it('of another pointer, or with no gesture, does nothing', () => {
    const gesture = pressed({ hitId: 'c' });
    expect(releaseGesture(gesture, { pointerId: 2, point: { x: 0, y: 0 }, cancelled: false }, { items: ITEMS, projectId: 'p1' })).toEqual({ gesture, effects: [] });
    expect(releaseGesture(null, { pointerId: 1, point: { x: 0, y: 0 }, cancelled: false }, { items: ITEMS, projectId: 'p1' })).toEqual({ gesture: null, effects: [] });
  });
});
