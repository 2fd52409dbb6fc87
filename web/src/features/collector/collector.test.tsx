import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, type FakeShell } from '../../testing/fakeShell';
import { installShell } from '../../base/bridge/flag';
import { setLanguage } from '../../base/i18n/current';
import { Collector } from './Collector';
import { COLLECTOR_TEXTS, readCollectorDrop, readCollectorPaths, type DroppedFile } from './readDrop';
import {
  COLLAPSE_HOLD_MS,
  collectorButtonWidth,
  collectorOpenWidth,
  COLLECTOR_WINDOW,
  MOTION,
  setLabelMeasurer,
  SETTLE_MS,
} from './sizes';

beforeEach(() => setLanguage('zh-CN'));

describe('collector sizes', () => {
  it('derives the window, the hold and the settle time from the motion', () => {
    expect(COLLECTOR_WINDOW).toBe(216);
    expect(COLLAPSE_HOLD_MS).toBe(MOTION.labelOutMs + MOTION.collapseMs);
    expect(SETTLE_MS).toBe(420);
  });

  it.each([
    [undefined, 200],
    [Number.NaN, 200],
    [Number.POSITIVE_INFINITY, 200],
    [-30, 42],
    [0, 59],
    [10.2, 70],
    [141, 200],
    [140.5, 200],
    [139.5, 199],
    [900, 200],
  ])('a label %s px wide gives a %i px button', (label, button) => {
    expect(collectorButtonWidth(label)).toBe(button);
  });

  it.each([
    [42, 58],
    [120, 136],
    [200, 216],
    [230, 216],
  ])('a %i px button needs a %i px window', (button, window) => {
    expect(collectorOpenWidth(button)).toBe(window);
  });
});

function file(name: string, size = 10, type = ''): DroppedFile & { body: string } {
  return { name, size, type, body: `bytes of ${name}` };
}

const readAsData = async (f: DroppedFile & { body: string }) => `data:${f.type || 'application/octet-stream'};base64,${btoa(f.body)}`;

function drop(files: (DroppedFile & { body: string })[], data: Record<string, string> = {}) {
  return { files, types: [...(files.length > 0 ? ['Files'] : []), ...Object.keys(data)], getData: (t: string) => data[t] ?? '' };
}

describe('readCollectorDrop', () => {
  it('reads files as data URLs typed by their names, in order', async () => {
    const entries = await readCollectorDrop(drop([file('a.PNG', 5, 'image/x-weird'), file('clip.mp4'), file('song.mp3', 9, 'audio/mp3')]), readAsData);
    expect(entries.map((e) => (e.kind === 'file' ? [e.name, e.dataUrl.slice(0, e.dataUrl.indexOf(','))] : e.kind))).toEqual([
      ['a.PNG', 'data:image/png;base64'],
      ['clip.mp4', 'data:video/mp4;base64'],
      ['song.mp3', 'data:audio/mpeg;base64'],
    ]);
  });

  it.each([
    ['51 files', Array.from({ length: 51 }, (_, i) => file(`${i}.png`)), COLLECTOR_TEXTS.tooMany],
    ['files of 65 MiB in all', [file('a.mp4', 40 * 1024 * 1024), file('b.mp4', 25 * 1024 * 1024)], COLLECTOR_TEXTS.tooLarge],
    ['a text file', [file('notes.txt', 10, 'text/plain')], COLLECTOR_TEXTS.unsupported],
    ['a file without an extension', [file('README')], COLLECTOR_TEXTS.unsupported],
    ['an image type with an unknown extension', [file('shot.heic', 10, 'image/heic')], COLLECTOR_TEXTS.unsupported],
  ])('refuses %s before reading anything', async (_name, files, text) => {
    const reader = vi.fn(readAsData);
    await expect(readCollectorDrop(drop(files), reader)).rejects.toThrow(text);
    expect(reader).not.toHaveBeenCalled();
  });

  it('accepts exactly 64 MiB and 50 files', async () => {
    const files = Array.from({ length: 50 }, (_, i) => file(`${i}.webm`, i === 0 ? 15 * 1024 * 1024 : 1024 * 1024));
    await expect(readCollectorDrop(drop(files), readAsData)).resolves.toHaveLength(50);
  });

  it('names the reader failure, else the file', async () => {
    await expect(readCollectorDrop(drop([file('a.png')]), () => Promise.reject(new Error('disk gone')))).rejects.toThrow('文件读取失败：disk gone');
    await expect(readCollectorDrop(drop([file('b.png')]), () => Promise.reject(new Error('')))).rejects.toThrow('文件读取失败：b.png');
  });

  it('reads links and text without files through the board reader', async () => {
    await expect(readCollectorDrop(drop([], { 'text/uri-list': 'https://example.com/a\nhttps://example.com/b.png' }), readAsData)).resolves.toEqual([
      { kind: 'link', url: 'https://example.com/a' },
      { kind: 'image', url: 'https://example.com/b.png' },
    ]);
    await expect(readCollectorDrop(drop([], { 'text/plain': '  ' }), readAsData)).rejects.toThrow(COLLECTOR_TEXTS.unsupported);
    const many = Array.from({ length: 51 }, (_, i) => `https://example.com/${i}`).join('\n');
    await expect(readCollectorDrop(drop([], { 'text/uri-list': many }), readAsData)).rejects.toThrow(COLLECTOR_TEXTS.tooMany);
  });
});

describe('readCollectorPaths', () => {
  const MiB = 1024 * 1024;
  const at = (name: string, size = 10) => ({ path: `/home/u/${name}`, name, size });

  it('gives the paths of collectable files, in order', () => {
    expect(readCollectorPaths({ files: [at('a.PNG'), at('clip.mp4'), at('song.mp3')], refused: [] })).toEqual([
      '/home/u/a.PNG',
      '/home/u/clip.mp4',
      '/home/u/song.mp3',
    ]);
    const fifty = Array.from({ length: 50 }, (_, i) => at(`${i}.webm`, i === 0 ? 15 * MiB : MiB));
    expect(readCollectorPaths({ files: fifty, refused: [] })).toHaveLength(50);
  });

  it.each([
    ['nothing at all', [], [], COLLECTOR_TEXTS.unsupported],
    ['51 files', Array.from({ length: 51 }, (_, i) => at(`${i}.png`)), [], COLLECTOR_TEXTS.tooMany],
    ['50 files and a folder', Array.from({ length: 50 }, (_, i) => at(`${i}.png`)), ['photos'], COLLECTOR_TEXTS.tooMany],
    ['a folder beside an image', [at('a.png')], ['photos.png'], COLLECTOR_TEXTS.unsupported],
    ['a text file', [at('notes.txt')], [], COLLECTOR_TEXTS.unsupported],
    ['files of 64 MiB and one byte', [at('a.mp4', 40 * MiB), at('b.mp4', 24 * MiB + 1)], [], COLLECTOR_TEXTS.tooLarge],
  ])('refuses %s', (_name, files, refused, text) => {
    expect(() => readCollectorPaths({ files, refused })).toThrow(text);
  });
});

// The view, on a scripted collector window.
let shell: FakeShell;
let emitted: { target: string; event: string; payload: unknown }[];
let expandReply: boolean;

function expandCalls() {
  return shell.callsOf('desktop_collector_expand').map((c) => c.args);
}

function mount() {
  const view = render(<Collector />);
  const hit = view.container.querySelector('.collector-hit') as HTMLElement;
  const button = view.container.querySelector('.collector-button') as HTMLButtonElement;
  return { ...view, hit, button, label: () => view.container.querySelector('.collector-label')?.textContent };
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  emitted = [];
  expandReply = false;
  setLabelMeasurer((text) => text.length * 12);
  shell = fakeShell(
    {
      desktop_collector_canvas: () => 'Moodboard',
      desktop_collector_expand: () => expandReply,
      desktop_collector_refresh: () => null,
      desktop_collector_drag: () => true,
      desktop_collector_menu: () => null,
      desktop_show: () => null,
    },
    'collector',
  );
  Object.assign(shell, {
    emitTo: async (target: string, event: string, payload: unknown) => {
      emitted.push({ target, event, payload });
    },
  });
  installShell(shell);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setLabelMeasurer(null);
  installShell(undefined);
});

describe('Collector', () => {
  it('asks for the canvas name once, and an earlier event wins over the reply', async () => {
    let answer: (name: string) => void = () => {};
    shell.handlers.desktop_collector_canvas = () => new Promise((resolve) => (answer = resolve));
    const view = mount();
    await settle();
    act(() => shell.deliver('collector-canvas', 'From event'));
    answer('From reply');
    await settle();
    act(() => shell.deliver('collector-hover', true));
    expect(view.label()).toBe('From event');
    expect(shell.callsOf('desktop_collector_canvas')).toHaveLength(1);
  });

  it('widens for a long name to at most 216 px and narrows to the closed button after the hold', async () => {
    const view = mount();
    await settle();
    expect(view.label()).toBe('Moodboard');
    act(() => shell.deliver('collector-canvas', 'A canvas with a very long name indeed'));
    act(() => shell.deliver('collector-hover', true));
    await settle();
    expect(view.button.style.width).toBe('200px');
    expect(expandCalls().at(-1)).toEqual({ expanded: true, width: 216 });
    act(() => shell.deliver('collector-canvas', 'Mo'));
    await settle();
    // A short label: 2 × 12 + 1 + 58 = 83 px; the window shrinks only after the narrowing.
    expect(view.button.style.width).toBe('83px');
    expect(view.button.classList.contains('narrowing')).toBe(true);
    expect(expandCalls().at(-1)).toEqual({ expanded: true, width: 216 });
    await advance(MOTION.collapseMs);
    expect(expandCalls().at(-1)).toEqual({ expanded: true, width: 99 });
    act(() => shell.deliver('collector-hover', false));
    await advance(220);
    expect(expandCalls().at(-1)).toEqual({ expanded: true, width: 99 });
    await advance(COLLAPSE_HOLD_MS);
    expect(expandCalls().at(-1)).toEqual({ expanded: false });
    await advance(SETTLE_MS);
    expect(shell.callsOf('desktop_collector_refresh').at(-1)?.args).toEqual({ settled: true });
  });

  it('follows the side the panel expands to', async () => {
    expandReply = false;
    const view = mount();
    await settle();
    expect(view.hit.classList.contains('expand-left')).toBe(true);
    act(() => shell.deliver('collector-hover', true));
    await settle();
    expect(view.hit.classList.contains('expand-left')).toBe(false);
  });

  it('shows "done", then clears the status after 4 s and collapses 0.3 s later', async () => {
    const view = mount();
    await settle();
    act(() => shell.deliver('collector-status', { phase: 'done', message: '已加入画布' }));
    await settle();
    expect(view.label()).toBe('已加入画布');
    expect(view.hit.classList.contains('status-done')).toBe(true);
    expect(view.button.getAttribute('aria-label')).toBe('已加入画布');
    await advance(3_999);
    expect(view.hit.classList.contains('open')).toBe(true);
    await advance(1);
    expect(view.hit.classList.contains('open')).toBe(false);
    expect(expandCalls().at(-1)).toMatchObject({ expanded: true });
    await advance(COLLAPSE_HOLD_MS);
    expect(expandCalls().at(-1)).toEqual({ expanded: false });
  });

  it('keeps "busy" until the main window reports, refusing drops meanwhile', async () => {
    const view = mount();
    await settle();
    act(() => shell.deliver('collector-status', { phase: 'busy', message: '正在添加…' }));
    await advance(10_000);
    expect(view.label()).toBe('正在添加…');
    const dataTransfer = { types: ['text/uri-list'], files: [], getData: () => 'https://example.com/', dropEffect: 'copy' };
    fireEvent.dragEnter(view.hit, { dataTransfer });
    fireEvent.dragOver(view.hit, { dataTransfer });
    expect(dataTransfer.dropEffect).toBe('none');
    fireEvent.drop(view.hit, { dataTransfer });
    await settle();
    expect(emitted).toEqual([]);
    expect(view.label()).toBe('正在添加…');
  });

  it('sends a drop to the main window as content entries', async () => {
    const view = mount();
    await settle();
    const dataTransfer = { types: ['text/uri-list'], files: [], getData: (t: string) => (t === 'text/uri-list' ? 'https://example.com/page' : ''), dropEffect: 'none' };
    fireEvent.dragEnter(view.hit, { dataTransfer });
    fireEvent.dragOver(view.hit, { dataTransfer });
    expect(dataTransfer.dropEffect).toBe('copy');
    expect(view.label()).toBe('松开添加素材');
    fireEvent.drop(view.hit, { dataTransfer });
    await settle();
    expect(emitted).toEqual([{ target: 'main', event: 'collector-drop', payload: { content: [{ kind: 'link', url: 'https://example.com/page' }] } }]);
    expect(view.label()).toBe('正在添加…');
  });

  it('shows the refusal of an oversized drop and sends nothing', async () => {
    const view = mount();
    await settle();
    const files = Array.from({ length: 51 }, (_, i) => new File(['x'], `${i}.png`, { type: 'image/png' }));
    fireEvent.drop(view.hit, { dataTransfer: { types: ['Files'], files, getData: () => '' } });
    await settle();
    expect(emitted).toEqual([]);
    expect(view.label()).toBe('添加失败');
    expect(view.button.getAttribute('aria-label')).toBe(COLLECTOR_TEXTS.tooMany);
    expect(view.hit.classList.contains('status-error')).toBe(true);
  });

  it('sends files dropped from another program to the main window by path, one drop at a time', async () => {
    const view = mount();
    await settle();
    const drop = { x: 20, y: 20, files: [{ path: '/home/u/shot.png', name: 'shot.png', size: 4096 }], refused: [] };
    act(() => shell.deliver('desktop-file-drop', drop));
    await settle();
    expect(emitted).toEqual([{ target: 'main', event: 'collector-drop', payload: ['/home/u/shot.png'] }]);
    expect(view.label()).toBe('正在添加…');
    // While busy a further drop is not sent (the shell only delivers drops the page accepted).
    act(() => shell.deliver('desktop-file-drop', drop));
    await settle();
    expect(emitted).toHaveLength(1);
  });

  it.each([
    ['files past 64 MiB', [{ path: '/v/a.mp4', name: 'a.mp4', size: 64 * 1024 * 1024 + 1 }], [], COLLECTOR_TEXTS.tooLarge],
    ['a folder', [], ['photos'], COLLECTOR_TEXTS.unsupported],
  ])('shows the refusal of a file drop of %s and sends nothing', async (_name, files, refused, text) => {
    const view = mount();
    await settle();
    act(() => shell.deliver('desktop-file-drop', { x: 5, y: 5, files, refused }));
    await settle();
    expect(emitted).toEqual([]);
    expect(view.label()).toBe('添加失败');
    expect(view.button.getAttribute('aria-label')).toBe(text);
  });

  it('ends drag-over 220 ms after the last nested leave, unless another enter comes', async () => {
    const view = mount();
    await settle();
    const dataTransfer = { types: ['text/plain'], files: [], getData: () => 'x' };
    fireEvent.dragEnter(view.hit, { dataTransfer });
    fireEvent.dragEnter(view.button, { dataTransfer });
    fireEvent.dragLeave(view.button, { dataTransfer });
    await advance(500);
    expect(view.hit.classList.contains('drag-over')).toBe(true);
    fireEvent.dragLeave(view.hit, { dataTransfer });
    await advance(200);
    fireEvent.dragEnter(view.hit, { dataTransfer });
    await advance(500);
    expect(view.hit.classList.contains('drag-over')).toBe(true);
    fireEvent.dragLeave(view.hit, { dataTransfer });
    await advance(220);
    expect(view.hit.classList.contains('drag-over')).toBe(false);
    fireEvent.dragEnter(view.hit, { dataTransfer: { types: ['application/x-custom'], files: [], getData: () => '' } });
    expect(view.hit.classList.contains('drag-over')).toBe(false);
  });

  it('clears an error status when a new drag enters', async () => {
    const view = mount();
    await settle();
    act(() => shell.deliver('collector-status', { phase: 'error', message: '添加失败了' }));
    fireEvent.dragEnter(view.hit, { dataTransfer: { types: ['text/plain'], files: [], getData: () => 'x' } });
    expect(view.label()).toBe('松开添加素材');
  });

  const pointer = (x: number, y: number, extra: Record<string, number> = {}) => ({ screenX: x, screenY: y, button: 0, buttons: 1, pointerId: 1, ...extra });

  it('counts a press with a 4 px wiggle as a click; two within a second show the main window', async () => {
    const view = mount();
    await settle();
    const click = (x: number) => {
      fireEvent.pointerDown(view.hit, pointer(x, 100));
      fireEvent.pointerMove(view.hit, pointer(x + 4, 100));
      fireEvent.pointerUp(view.hit, pointer(x + 4, 100, { buttons: 0 }));
    };
    click(100);
    await advance(1_200);
    click(100);
    expect(shell.callsOf('desktop_show')).toHaveLength(0);
    await advance(400);
    click(101);
    expect(shell.callsOf('desktop_show')).toHaveLength(1);
    expect(shell.callsOf('desktop_collector_drag')).toHaveLength(0);
  });

  it('starts a page-side drag after a 6 px move and takes the side from the reply', async () => {
    shell.handlers.desktop_collector_drag = () => false;
    const view = mount();
    await settle();
    act(() => shell.deliver('collector-hover', true));
    fireEvent.pointerDown(view.hit, pointer(100, 100));
    fireEvent.pointerMove(view.hit, pointer(106, 100));
    expect(view.hit.classList.contains('moving')).toBe(true);
    expect(view.container.querySelector('.collector-mirror')).not.toBeNull();
    await settle();
    expect(shell.callsOf('desktop_collector_drag')).toHaveLength(1);
    expect(view.hit.classList.contains('moving')).toBe(false);
    expect(view.hit.classList.contains('expand-left')).toBe(false);
    expect(view.hit.classList.contains('hovered')).toBe(false);
  });

  it('shows a failed drag as an error status', async () => {
    shell.handlers.desktop_collector_drag = () => {
      throw 'Collector is unavailable';
    };
    const view = mount();
    await settle();
    fireEvent.pointerDown(view.hit, pointer(100, 100));
    fireEvent.pointerMove(view.hit, pointer(100, 110));
    await settle();
    expect(view.hit.classList.contains('status-error')).toBe(true);
  });

  it('lets only the shell report hover once it has', async () => {
    const view = mount();
    await settle();
    fireEvent.pointerEnter(view.hit);
    expect(view.hit.classList.contains('hovered')).toBe(true);
    fireEvent.pointerLeave(view.hit);
    await advance(220);
    expect(view.hit.classList.contains('hovered')).toBe(false);
    act(() => shell.deliver('collector-hover', false));
    fireEvent.pointerEnter(view.hit);
    expect(view.hit.classList.contains('hovered')).toBe(false);
    act(() => shell.deliver('collector-hover', true));
    expect(view.hit.classList.contains('hovered')).toBe(true);
    fireEvent.pointerLeave(view.hit);
    await advance(500);
    expect(view.hit.classList.contains('hovered')).toBe(true);
  });

  it('follows a native move: closed while it runs, collapsed and placed when it ends', async () => {
    expandReply = true;
    const view = mount();
    await settle();
    act(() => shell.deliver('collector-hover', true));
    act(() => shell.deliver('collector-native-move', true));
    expect(view.hit.classList.contains('moving')).toBe(true);
    expect(view.hit.classList.contains('open')).toBe(false);
    const before = expandCalls().length;
    act(() => shell.deliver('collector-native-move', false));
    await settle();
    expect(expandCalls()[before]).toEqual({ expanded: false });
    expect(view.hit.classList.contains('moving')).toBe(false);
  });

  it('opens the native menu with translated labels', async () => {
    const view = mount();
    await settle();
    fireEvent.contextMenu(view.hit);
    expect(shell.callsOf('desktop_collector_menu')[0].args).toEqual({
      openLabel: '打开岚苇',
      settingsLabel: '设置',
      hideLabel: '隐藏悬浮窗',
      quitLabel: '退出岚苇',
    });
  });
});
