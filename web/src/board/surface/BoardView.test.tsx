import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, type FakeShell } from '../../testing/fakeShell';
import { installShell } from '../../base/bridge/flag';
import { setLanguage } from '../../base/i18n';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { BoardContext, BoardView, type BoardSurface } from './BoardView';
import { shownLength, shownListLines } from './ItemView';
import { SETTLE_MS } from './culling';

function item(id: string, extra: Partial<CanvasItem> = {}): CanvasItem {
  return { id, type: 'text', title: id, x: 0, y: 0, width: 200, height: 120, createdAt: '2026-01-01T00:00:00.000Z', ...extra };
}

function canvas(items: CanvasItem[], viewport = { x: 0, y: 0, zoom: 1 }): Canvas {
  return { id: 'c1', name: '画布', createdAt: '', updatedAt: '', items, viewport };
}

function el(id: string): HTMLElement {
  return screen.getByTestId(`board-item-${id}`);
}

/** The board with what its owner gives it. */
function Board(surface: BoardSurface) {
  return (
    <BoardContext.Provider value={surface}>
      <BoardView />
    </BoardContext.Provider>
  );
}

/** A board whose callbacks apply their changes, as the main view does, and log them. */
function Harness({ start, selected = [], extra = {}, log = [] }: { start: Canvas; selected?: string[]; extra?: Partial<BoardSurface>; log?: unknown[] }) {
  const [project, setProject] = useState(start);
  const [ids, setIds] = useState<string[]>(selected);
  return (
    <Board
      project={project}
      selectedIds={ids}
      onSelectionChange={(next) => {
        log.push(['select', next]);
        setIds(next);
      }}
      onItemsChange={(items, commit = true) => {
        log.push(['items', commit, items.map((i) => [i.id, i.x, i.y, i.width, i.height])]);
        setProject((p) => ({ ...p, items }));
      }}
      onViewportChange={(viewport) => {
        log.push(['viewport', viewport]);
        setProject((p) => ({ ...p, viewport }));
      }}
      onTextCommit={(before, after) => {
        log.push(['text', before.id, after.content]);
        setProject((p) => ({ ...p, items: p.items.map((i) => (i.id === after.id ? after : i)) }));
      }}
      {...extra}
    />
  );
}

beforeEach(() => setLanguage('zh-CN'));
afterEach(cleanup);

describe('item rendering', () => {
  it('gives items their classes, labels and style variables without class injection', () => {
    render(
      <Harness
        start={canvas([
          item('a', { color: 'yellow', textStyle: 'note' }),
          item('b', { color: 'x" onload="y', fill: '#111111' }),
          item('c', { textStyle: 'plain', fontSize: 40, textColor: '#ff0000', textOpacity: 0.5 }),
          item('d', { type: 'shape', shape: 'path', points: [0, 0, 1, 1], locked: true }),
        ])}
        selected={['a']}
      />,
    );
    expect(el('a').className).toBe('board-item board-item-text note-yellow is-selected');
    expect(el('b').className).toBe('board-item board-item-text on-dark-fill note-white');
    expect(el('b').style.background).toMatch(/#111111ff|rgb\(17, 17, 17\)/);
    expect(el('c').className).toContain('is-plain-text');
    expect(el('c').style.fontSize).toBe('40px');
    expect(el('c').style.getPropertyValue('--item-text-color')).toBe('#ff000080');
    expect(el('c').style.getPropertyValue('--item-text-opacity')).toBe('1');
    expect(el('d').className).toBe('board-item board-item-shape is-path is-locked');
    expect(el('d').getAttribute('aria-label')).toBe('图形: d');
    expect(el('a').getAttribute('role')).toBe('group');
    expect(screen.getByTestId('board-canvas').getAttribute('aria-label')).toBe('画布的自由画布');
  });

  it('shows markup in any text as text', () => {
    const markup = '<img src=x onerror="window.hacked=1">';
    render(
      <Harness
        start={canvas([
          item('t', { content: markup, textRuns: [{ text: markup, bold: true }], title: markup }),
          item('l', { type: 'link', url: 'https://www.example.com/x', title: '', linkDescription: markup, content: '<b>n</b>' }),
        ])}
      />,
    );
    expect(document.querySelector('.board-canvas img')).toBeNull();
    expect(document.querySelector('.board-canvas b')).toBeNull();
    expect(el('t').textContent).toContain(markup);
    expect(el('l').querySelector('.link-host')?.textContent).toBe('example.com');
    expect(el('l').querySelector('.link-title')?.textContent).toBe('example.com');
  });

  it('builds arrow markers from a per-board id, never from item ids', () => {
    const arrow = item(`q"'></marker><x id="`, { type: 'shape', shape: 'arrow' });
    render(
      <>
        <Harness start={canvas([arrow])} />
        <Harness start={canvas([arrow])} />
      </>,
    );
    const ids = Array.from(document.querySelectorAll('marker'), (m) => m.id);
    expect(ids).toHaveLength(2);
    expect(new Set(ids).size).toBe(2);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]+$/);
    const line = document.querySelector('line')!;
    expect(line.getAttribute('marker-end')).toBe(`url(#${ids[0]})`);
  });

  it('cuts long texts at 4,096 units without splitting a pair and labels them', () => {
    expect(shownLength('a'.repeat(5000))).toBe(4096);
    expect(shownLength('a'.repeat(4095) + '😀' + 'b')).toBe(4095);
    render(<Harness start={canvas([item('t', { content: 'x'.repeat(5000) })])} />);
    expect(el('t').querySelector('.text-flow')?.textContent).toBe('x'.repeat(4096) + '…');
    expect(screen.getByText('长文本预览').getAttribute('title')).toBe('编辑可查看完整内容');
  });

  it('drops a list line whose marker the cut falls into', () => {
    const content = 'a'.repeat(4093) + '\n12. more';
    const lines = shownListLines(content, 4096)!;
    expect(lines.map((l) => l.text)).toEqual(['a'.repeat(4093)]);
    expect(shownListLines('plain\ntext', 10)).toBeUndefined();
    expect(shownListLines('☐ a\n☑ b', 7)!.map((l) => l.lineMarker.checked)).toEqual([false, true]);
  });

  it('draws list lines with toggle controls only when the item may be toggled', () => {
    const log: unknown[] = [];
    render(<Harness start={canvas([item('t', { content: '☐ buy\n☑ done\n2. x', textStyle: 'plain' }), item('k', { content: '☐ a', locked: true, y: 200 })])} log={log} />);
    const box = screen.getByRole('checkbox', { name: 'buy' });
    expect(box.tagName).toBe('BUTTON');
    expect(box.getAttribute('data-line-start')).toBe('0');
    expect(el('t').querySelector('.rt-list.is-done')).not.toBeNull();
    expect(el('t').querySelector('.rt-marker-number')?.textContent).toBe('2.');
    expect(el('k').querySelector('.rt-control')?.tagName).toBe('SPAN');
    // Keyboard activation (a click with detail 0) toggles; a plain text also takes the title.
    fireEvent.click(box, { detail: 0 });
    expect(el('t').querySelector('.rt-control')?.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getAllByRole('checkbox')[0], { detail: 1 });
    expect(el('t').querySelector('.rt-control')?.getAttribute('aria-checked')).toBe('true');
    expect(el('t').getAttribute('aria-label')).toBe('文字: ☑ buy\n☑ done\n2. x');
  });

  it('shows fallbacks for empty texts and the empty-canvas message', () => {
    render(<Harness start={canvas([item('n', { content: '' }), item('p', { content: '', textStyle: 'plain', y: 300 })])} />);
    expect(el('n').textContent).toContain('双击添加文字');
    expect(el('p').textContent).toBe('文字');
    cleanup();
    render(<Harness start={canvas([])} extra={{ readOnly: true }} />);
    expect(screen.getByText('画布暂时没有内容')).toBeTruthy();
  });
});

describe('pictures', () => {
  it('asks for copies that cover each box at the rested zoom and pixel density, in steps', () => {
    Object.defineProperty(window, '__KELPDAWN__', {
      value: { desktop: true, renditionSrc: (url: string, side: number, height?: number) => `${url}?copy=${side}x${height}` },
      configurable: true,
    });
    const density = window.devicePixelRatio;
    Object.defineProperty(window, 'devicePixelRatio', { value: 2, configurable: true });
    try {
      const picture = (id: string, x: number, width: number, height: number) =>
        item(id, { type: 'image', x, width, height, assetId: `${id}.png` });
      const src = (id: string) => el(id).querySelector('img')?.getAttribute('src');
      const shown = (zoom: number) =>
        render(
          <Board
            project={canvas([picture('square', 0, 360, 360), picture('strip', 400, 360, 90), picture('tiny', 800, 20, 30)], { x: 0, y: 0, zoom })}
            selectedIds={[]}
            assetUrl={(id) => `asset://localhost/${id}`}
          />,
        );
      const board = shown(1);
      // 720 device pixels each way: a wide picture in the square box still gets 720 rows.
      expect(src('square')).toBe('asset://localhost/square.png?copy=1024x1024');
      expect(src('strip')).toBe('asset://localhost/strip.png?copy=1024x256');
      expect(src('tiny')).toBe('asset://localhost/tiny.png?copy=64x64');
      board.unmount();
      shown(0.25);
      expect(src('square')).toBe('asset://localhost/square.png?copy=256x256');
      expect(src('strip')).toBe('asset://localhost/strip.png?copy=256x64');
    } finally {
      Object.defineProperty(window, 'devicePixelRatio', { value: density, configurable: true });
      delete (window as { __KELPDAWN__?: unknown }).__KELPDAWN__;
    }
  });
});

describe('culling and toolbar', () => {
  it('mounts near items, selected items and the edited item only', () => {
    const far = { x: 5000, y: 5000 };
    render(
      <Harness
        start={canvas([item('near'), item('far', far), item('sel', far), item('edit', far)])}
        selected={['sel']}
        extra={{ tools: { editingItemId: 'edit' } }}
      />,
    );
    const mounted = Array.from(document.querySelectorAll('[data-item-id]'), (e) => e.getAttribute('data-item-id'));
    expect(mounted).toEqual(['near', 'sel', 'edit']);
  });

  it('shows a stored zoom of 8 as 400 % and clamps it at the first step', () => {
    const log: unknown[] = [];
    render(<Harness start={canvas([item('a')], { x: 0, y: 0, zoom: 8 })} log={log} />);
    expect(screen.getByLabelText('重置缩放为百分之百').textContent).toBe('400%');
    expect((screen.getByLabelText('放大画布') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('缩小画布'));
    expect(log).toEqual([['viewport', { x: 250, y: 175, zoom: 4 }]]);
    fireEvent.click(screen.getByLabelText('重置缩放为百分之百'));
    expect(log[1]).toEqual(['viewport', { x: 437.5, y: 306.25, zoom: 1 }]);
  });

  it('fits the selection or everything', () => {
    const log: unknown[] = [];
    render(<Harness start={canvas([item('a', { width: 24, height: 24 }), item('b', { x: 1000, y: 1000 })])} selected={['a']} log={log} />);
    const fit = screen.getByLabelText('适应画布');
    expect(fit.getAttribute('title')).toBe('适应选中素材');
    fireEvent.click(fit);
    expect(log).toEqual([['viewport', { x: 485, y: 320, zoom: 1.25 }]]);
  });
});

describe('pointer editing', () => {
  beforeEach(() => {
    HTMLElement.prototype.setPointerCapture = vi.fn();
    HTMLElement.prototype.releasePointerCapture = vi.fn();
    HTMLElement.prototype.hasPointerCapture = vi.fn(() => true);
  });

  const press = (target: Element, x: number, y: number, init: Record<string, unknown> = {}) =>
    fireEvent.pointerDown(target, { button: 0, pointerId: 1, clientX: x, clientY: y, ...init });
  const move = (x: number, y: number, init: Record<string, unknown> = {}) =>
    fireEvent.pointerMove(screen.getByTestId('board-canvas'), { pointerId: 1, clientX: x, clientY: y, ...init });
  const release = (x: number, y: number) => fireEvent.pointerUp(screen.getByTestId('board-canvas'), { pointerId: 1, clientX: x, clientY: y });

  it('selects whole groups, keeps a selection on a short press and moves past the threshold', () => {
    const log: unknown[] = [];
    render(
      <Harness
        start={canvas([item('a', { groupId: 'g' }), item('b', { groupId: 'g', x: 300 }), item('c', { x: 600 })])}
        log={log}
        extra={{ snapping: false }}
      />,
    );
    press(el('a'), 10, 10);
    move(12, 11);
    release(12, 11);
    expect(log).toEqual([['select', ['a', 'b']]]);
    log.length = 0;
    press(el('b'), 10, 10);
    move(40, 30);
    move(50, 50);
    release(50, 50);
    expect(log).toEqual([
      ['items', false, [['a', 30, 20, 200, 120], ['b', 330, 20, 200, 120], ['c', 600, 0, 200, 120]]],
      ['items', false, [['a', 40, 40, 200, 120], ['b', 340, 40, 200, 120], ['c', 600, 0, 200, 120]]],
      ['items', true, [['a', 40, 40, 200, 120], ['b', 340, 40, 200, 120], ['c', 600, 0, 200, 120]]],
    ]);
    log.length = 0;
    press(el('c'), 0, 0, { shiftKey: true });
    release(0, 0);
    // Shift on a selected grouped item removes its whole group.
    press(el('a'), 0, 0, { shiftKey: true });
    release(0, 0);
    expect(log).toEqual([
      ['select', ['a', 'b', 'c']],
      ['select', ['c']],
    ]);
  });

  it('never moves a selection holding a locked item and hides its handles', () => {
    const log: unknown[] = [];
    render(<Harness start={canvas([item('a'), item('b', { x: 300, locked: true })])} selected={['a', 'b']} log={log} />);
    expect(document.querySelectorAll('.selection-handle')).toHaveLength(0);
    press(el('a'), 10, 10);
    move(100, 100);
    release(100, 100);
    expect(log).toEqual([]);
  });

  it('on a live canvas applies a drag once at release, or reports a conflict', () => {
    const log: unknown[] = [];
    const conflict = vi.fn();
    const { rerender } = render(
      <Board
        project={canvas([item('a')])}
        selectedIds={['a']}
        live
        snapping={false}
        onItemsChange={(items, commit) => log.push([commit, items[0].x])}
        onGestureConflict={conflict}
      />,
    );
    press(el('a'), 0, 0);
    move(50, 0);
    expect(log).toEqual([]);
    expect(el('a').style.left).toBe('50px');
    release(50, 0);
    expect(log).toEqual([[true, 50]]);
    press(el('a'), 0, 0);
    move(50, 0);
    rerender(
      <Board
        project={canvas([item('a', { x: 7 })])}
        selectedIds={['a']}
        live
        snapping={false}
        onItemsChange={(items, commit) => log.push([commit, items[0].x])}
        onGestureConflict={conflict}
      />,
    );
    release(50, 0);
    expect(conflict).toHaveBeenCalledOnce();
    expect(log).toHaveLength(1);
    expect(el('a').style.left).toBe('7px');
  });

  it('draws a marquee that selects touched items and adds to the selection with a modifier', () => {
    const log: unknown[] = [];
    render(<Harness start={canvas([item('a'), item('b', { x: 300 }), item('c', { x: 600 })])} selected={['c']} log={log} />);
    const board = screen.getByTestId('board-canvas');
    press(board, 250, 50, { metaKey: true });
    move(300, 60, { metaKey: true });
    expect(document.querySelector('.board-marquee')).not.toBeNull();
    release(300, 60);
    expect(log.at(-1)).toEqual(['select', ['b', 'c']]);
    expect(document.querySelector('.board-marquee')).toBeNull();
  });

  it('resizes with Shift keeping the ratio and by arrow keys on a handle', () => {
    const log: unknown[] = [];
    render(<Harness start={canvas([item('a', { width: 100, height: 50 })])} selected={['a']} log={log} />);
    const se = document.querySelector('[data-corner="se"]')!;
    expect(se.getAttribute('aria-label')).toBe('从右下角调整大小');
    press(se, 100, 50, { shiftKey: true });
    move(10, 10, { shiftKey: true });
    release(10, 10);
    expect(log.at(-1)).toEqual(['items', true, [['a', 0, 0, 48, 24]]]);
    fireEvent.keyDown(document.querySelector('[data-corner="se"]')!, { key: 'ArrowRight', altKey: true });
    expect(log.at(-1)).toEqual(['items', true, [['a', 0, 0, 58, 24]]]);
  });

  it('pans by drag with the hand tool and ignores other pointers', () => {
    const log: unknown[] = [];
    render(<Harness start={canvas([item('a')])} log={log} extra={{ tool: 'hand' }} />);
    press(el('a'), 0, 0);
    fireEvent.pointerMove(screen.getByTestId('board-canvas'), { pointerId: 2, clientX: 99, clientY: 99 });
    move(20, 5);
    release(20, 5);
    expect(log).toEqual([['viewport', { x: 20, y: 5, zoom: 1 }]]);
  });

  it('double click adds text on the background and edits or previews items', () => {
    const onAddText = vi.fn();
    const onEditItem = vi.fn();
    render(
      <Board
        project={canvas([item('t'), item('i', { type: 'image', x: 300, assetId: 'a.png' }), item('v', { type: 'video', x: 600, assetId: 'v.mp4' })], { x: 10, y: 0, zoom: 2 })}
        selectedIds={[]}
        onAddText={onAddText}
        onEditItem={onEditItem}
        assetUrl={(id) => `asset://localhost/${id}`}
      />,
    );
    fireEvent.doubleClick(screen.getByTestId('board-canvas'), { clientX: 30, clientY: 40 });
    expect(onAddText).toHaveBeenCalledWith({ x: 10, y: 20 });
    fireEvent.doubleClick(el('t'));
    expect(onEditItem).toHaveBeenCalledWith(expect.objectContaining({ id: 't' }));
    fireEvent.doubleClick(el('v'));
    expect(onEditItem).toHaveBeenCalledOnce();
    fireEvent.doubleClick(el('i'));
    // The preview takes the focus when it opens; Escape there closes it.
    const preview = screen.getByRole('dialog', { name: '图片预览' });
    expect(preview.contains(document.activeElement)).toBe(true);
    act(() => {
      fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('ignores drops on a read-only board and shows the overlay while dragging text', () => {
    const onDropContent = vi.fn();
    const onImportFiles = vi.fn();
    const props = { onDropContent, onImportFiles, readDropEntries: () => [{ kind: 'text', text: 'x' }] };
    const { rerender } = render(<Board project={canvas([])} selectedIds={[]} readOnly {...props} />);
    const board = screen.getByTestId('board-canvas');
    const dataTransfer = { types: ['text/plain'], files: [], dropEffect: 'none' };
    fireEvent.dragEnter(board, { dataTransfer });
    expect(screen.getByText('松开以添加素材')).toBeTruthy();
    fireEvent.drop(board, { dataTransfer });
    expect(screen.queryByText('松开以添加素材')).toBeNull();
    expect(onDropContent).not.toHaveBeenCalled();
    rerender(<Board project={canvas([])} selectedIds={[]} {...props} />);
    fireEvent.drop(board, { dataTransfer });
    // jsdom's drag events carry no pointer position; the Chromium tests check the drop point.
    expect(onDropContent).toHaveBeenCalledWith([{ kind: 'text', text: 'x' }], expect.objectContaining({}));
  });
  describe('files dropped from another program', () => {
    let shell: FakeShell;
    const elementFromPoint = document.elementFromPoint;
    beforeEach(() => {
      shell = fakeShell();
      installShell(shell);
    });
    afterEach(() => {
      installShell(undefined);
      document.elementFromPoint = elementFromPoint;
    });

    // The board at (100, 50) on the page; the element under a point is the board inside it.
    function mountAt(extra: Partial<BoardSurface>) {
      const view = render(<Board project={canvas([], { x: 40, y: 20, zoom: 2 })} selectedIds={[]} {...extra} />);
      const board = screen.getByTestId('board-canvas');
      board.getBoundingClientRect = () => ({ x: 100, y: 50, left: 100, top: 50, right: 900, bottom: 650, width: 800, height: 600, toJSON: () => ({}) });
      const outside = document.createElement('div');
      document.body.appendChild(outside);
      document.elementFromPoint = (x: number, y: number) => (x >= 100 && x < 900 && y >= 50 && y < 650 ? board : outside);
      return view;
    }
    const drop = (x: number, y: number) => ({ x, y, files: [{ path: '/p/a.png', name: 'a.png', size: 3 }], refused: ['notes'] });

    it('hands the files dropped on the board to the import with the canvas point', async () => {
      const onImportPaths = vi.fn();
      mountAt({ onImportPaths });
      await act(async () => {});
      act(() => shell.deliver('desktop-file-drop', drop(300, 250)));
      // Page (300, 250) is board (200, 200); with the view at (40, 20) and zoom 2 that is canvas (80, 90).
      expect(onImportPaths).toHaveBeenCalledTimes(1);
      expect(onImportPaths).toHaveBeenCalledWith([{ path: '/p/a.png', name: 'a.png', size: 3 }], ['notes'], { x: 80, y: 90 });
    });

    it.each([
      ['outside the board', {}, drop(20, 20)],
      ['on a read-only board', { readOnly: true }, drop(300, 250)],
      ['with a malformed payload', {}, { x: 300, y: 250, files: [{ path: 7 }], refused: [] }],
    ])('ignores a drop %s', async (_name, extra, payload) => {
      const onImportPaths = vi.fn();
      mountAt({ onImportPaths, ...extra });
      await act(async () => {});
      act(() => shell.deliver('desktop-file-drop', payload));
      expect(onImportPaths).not.toHaveBeenCalled();
    });
  });
});

describe('the view moving', () => {
  // 80 notes in view.
  const notes = Array.from({ length: 80 }, (_, n) => item(`n${n}`, { x: (n % 10) * 90, y: Math.floor(n / 10) * 80, width: 80, height: 60 }));
  const board = () => screen.getByTestId('board-canvas');
  const classes = () => ['is-moving', 'is-gesture', 'is-zooming'].filter((name) => board().classList.contains(name));

  afterEach(() => {
    vi.useRealTimers();
    delete (window as unknown as { __kdPaintsWithoutLayers?: boolean }).__kdPaintsWithoutLayers;
  });

  it.each([
    { case: 'on a page with layers, a pan moves the layers and keeps the items', layers: true, during: ['is-moving'] },
    { case: 'on a page without layers, a pan of a large board is drawn', layers: false, during: ['is-moving', 'is-gesture'] },
  ])('$case; at rest nothing is a layer of its own', ({ layers, during }) => {
    if (!layers) Object.defineProperty(window, '__kdPaintsWithoutLayers', { value: true, configurable: true });
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    render(<Harness start={canvas(notes)} />);
    expect(classes()).toEqual([]);
    // A trackpad scroll pans.
    for (let step = 0; step < 3; step++) {
      fireEvent.wheel(board(), { deltaX: 12, deltaY: 4, deltaMode: 0 });
      act(() => vi.advanceTimersByTime(16));
    }
    expect(classes()).toEqual(during);
    act(() => vi.advanceTimersByTime(SETTLE_MS));
    act(() => vi.advanceTimersToNextFrame());
    expect(classes()).toEqual([]);
  });

  // 450 notes in view: a first batch of 400, then the rest a frame later.
  const many = Array.from({ length: 450 }, (_, n) => item(`m${n}`, { x: (n % 30) * 20, y: Math.floor(n / 30) * 20, width: 16, height: 12 }));
  it.each([
    { case: 'on a page without layers the batches are drawn without shadows, which come back in a frame of their own', layers: false },
    { case: 'on a page with layers the items keep their shadows', layers: true },
  ])('a large view mounting: $case', ({ layers }) => {
    if (!layers) Object.defineProperty(window, '__kdPaintsWithoutLayers', { value: true, configurable: true });
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    render(<Harness start={canvas(many)} />);
    const frames: [number, boolean][] = [];
    for (let frame = 0; frame < 4; frame++) {
      frames.push([document.querySelectorAll('.board-item').length, board().classList.contains('is-mounting')]);
      act(() => vi.advanceTimersToNextFrame());
    }
    const held = !layers;
    // The first batch, the last one, a frame still without shadows after it, then the shadows back.
    expect(frames).toEqual([
      [400, held],
      [450, held],
      [450, held],
      [450, false],
    ]);
  });
});
