import { act, cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useRef, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeShell, type FakeShell } from '../testing/fakeShell';
import { installShell } from '../base/bridge/flag';
import { NativeBridge } from '../base/bridge/nativeBridge';
import { setLanguage } from '../base/i18n/current';
import type { Canvas, CanvasItem, Workspace } from '../base/model/document';
import { DEFAULT_PEN } from '../base/preferences/record';
import { LinkPreviewRefresher } from '../board/editing/linkPreview';
import { BoardHost, useBoardHost, type BoardHostState } from './BoardHost';

// Bounded waits long enough for a busy machine (each test may take 30 s).
configure({ asyncUtilTimeout: 25_000 });

const at = '2026-01-01T00:00:00.000Z';
const card = (id: string, fields: Partial<CanvasItem> = {}): CanvasItem => ({
  id, type: 'shape', shape: 'rectangle', title: id, x: 0, y: 0, width: 100, height: 80, createdAt: at, ...fields,
});
const canvasOf = (id: string, items: CanvasItem[]): Canvas => ({ id, name: id, createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items });

interface World {
  host: BoardHostState;
  workspace: () => Workspace;
  /** A change that is not the board's (another device's, or opening another canvas). */
  change: (edit: (workspace: Workspace) => Workspace) => void;
  /** Toasts as [kind, message, detail?], and media work as ['media', label or 'end']. */
  log: string[][];
}

function mount(live: boolean, canvases: Canvas[], bridge: NativeBridge, settling = false): World {
  const world = { log: [] } as unknown as World;
  function Harness() {
    const [workspace, setWorkspace] = useState<Workspace>({ schemaVersion: 4, activeProjectId: canvases[0].id, projects: canvases });
    const current = useRef(workspace);
    const change = (edit: (ws: Workspace) => Workspace) => {
      current.current = edit(current.current);
      setWorkspace(current.current);
    };
    const host = useBoardHost({ workspace: () => current.current, change, live, generation: 1, activeCanvasId: workspace.activeProjectId });
    Object.assign(world, { host, workspace: () => current.current, change });
    const [refresher] = useState(() => new LinkPreviewRefresher({ fetchPreview: async () => ({ title: '', description: '' }), change }));
    return (
      <BoardHost
        host={host}
        workspace={workspace}
        change={change}
        generation={1}
        bridge={bridge}
        scopeKey="account:production:a1"
        blocked={false}
        settling={settling}
        readOnly={false}
        preferences={{ pen: { ...DEFAULT_PEN }, snapping: false, grid: true, imageNames: 'hover', immersiveShortcut: 'Mod+Shift+KeyF' }}
        updatePreferences={() => undefined}
        immersive={false}
        onToggleImmersive={() => undefined}
        onMediaWork={(text) => world.log.push(['media', text ?? 'end'])}
        flush={async () => undefined}
        refresher={refresher}
        openExternal={async () => undefined}
        focusItemId={null}
        onWindowDrag={() => undefined}
        notify={(message, error, detail) => world.log.push([error ? 'error' : 'info', message, ...(detail ? [detail] : [])])}
        notifyError={(error) => world.log.push(['error', String(error)])}
      />
    );
  }
  render(<Harness />);
  return world;
}

const items = (world: World, canvasId = 'c1') => world.workspace().projects.find((c) => c.id === canvasId)?.items ?? [];
const undoKey = () => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', code: 'KeyZ', ctrlKey: true, bubbles: true })));

let shell: FakeShell;
let bridge: NativeBridge;

beforeEach(() => {
  setLanguage('zh-CN');
  shell = fakeShell({
    export_asset: () => null,
    read_clipboard_selection: () => null,
  });
  installShell(shell);
  bridge = new NativeBridge(shell);
});

afterEach(() => {
  cleanup();
  installShell(undefined);
});

describe('the board host', () => {
  // The user adds a card on the board; somebody else retitles card A and adds card C; Ctrl+Z.
  it.each<[string, boolean, string[], string]>([
    ['live: the undo takes the user\'s card away and keeps the other changes', true, ['a', 'c'], 'Theirs'],
    ['not live: the canvas is as the step recorded it', false, ['a'], 'a'],
  ])('%s', async (_name, live, ids, titleOfA) => {
    const world = mount(live, [canvasOf('c1', [card('a')])], bridge);
    act(() => void world.host.handle.current?.addItems([card('b', { x: 200 })], 'c1'));
    expect(world.host.undoState.canUndo).toBe(true);
    act(() => world.change((ws) => ({ ...ws, projects: ws.projects.map((c) => ({ ...c, items: [...c.items.map((i) => (i.id === 'a' ? { ...i, title: 'Theirs' } : i)), card('c', { x: 400 })] })) })));
    undoKey();
    expect(items(world).map((item) => item.id)).toEqual(ids);
    expect(items(world)[0].title).toBe(titleOfA);
  });

  it('keeps each canvas\'s undo steps while another canvas is open', () => {
    const world = mount(false, [canvasOf('c1', [card('a')]), canvasOf('c2', [])], bridge);
    act(() => void world.host.handle.current?.addItems([card('b')], 'c1'));
    act(() => world.change((ws) => ({ ...ws, activeProjectId: 'c2' })));
    expect(world.host.undoState.canUndo).toBe(false);
    act(() => world.change((ws) => ({ ...ws, activeProjectId: 'c1' })));
    expect(world.host.undoState.canUndo).toBe(true);
    undoKey();
    expect(items(world).map((item) => item.id)).toEqual(['a']);
  });

  it('offers "下载" for media and saves the original through the save dialog', async () => {
    const image = card('img', { type: 'image', shape: undefined, title: 'Photo', assetId: '0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.png', assetName: 'photo.png' });
    const saves: unknown[] = [];
    shell.dialog!.save = async (options) => {
      saves.push(options);
      return '/out/photo.png';
    };
    mount(false, [canvasOf('c1', [image])], bridge);
    fireEvent.contextMenu(screen.getByTestId('board-item-img'));
    fireEvent.click(await screen.findByRole('menuitem', { name: '下载' }));
    await waitFor(() => expect(shell.callsOf('export_asset')).toHaveLength(1));
    expect(shell.callsOf('export_asset')[0].args).toMatchObject({ id: image.assetId, path: '/out/photo.png' });
    expect(saves).toHaveLength(1);
  });

  it('a paste is media work until what it read lands on the canvas that was active at Ctrl+V', async () => {
    let release: (reply: unknown) => void = () => undefined;
    shell.handlers.read_clipboard_selection = () => new Promise((resolve) => (release = resolve));
    const world = mount(false, [canvasOf('c1', [card('a')]), canvasOf('c2', [])], bridge);
    act(() => world.host.handle.current?.paste());
    await waitFor(() => expect(shell.callsOf('read_clipboard_selection')).toHaveLength(1));
    expect(world.log).toEqual([['media', '正在导入素材…']]);
    // Another canvas opens while the clipboard is read: its board replaces the one pasted on.
    act(() => world.change((ws) => ({ ...ws, activeProjectId: 'c2' })));
    act(() => release({ kind: 'items', items: [card('copied', { x: 500 })] }));
    await waitFor(() => expect(world.log.at(-1)).toEqual(['media', 'end']));
    expect(items(world, 'c1').map((item) => item.title)).toEqual(['a', 'copied']);
    expect(items(world, 'c2')).toEqual([]);
  });

  it('refuses the board\'s library calls while the workspace switches, the guard\'s text as the detail', async () => {
    const world = mount(false, [canvasOf('c1', [card('a')])], bridge);
    bridge.guard.switching = true;
    act(() => world.host.handle.current?.paste());
    await waitFor(() => expect(world.log).toContainEqual(['error', '操作未完成，请重试。', 'Workspace is changing']));
    expect(shell.callsOf('read_clipboard_selection')).toEqual([]);
    bridge.guard.switching = false;
    act(() => world.host.handle.current?.paste());
    await waitFor(() => expect(shell.callsOf('read_clipboard_selection')).toHaveLength(1));
  });

  // A canvas still being put into the cloud: what it took now would be kept apart as a recovery
  // copy once it opens live, so nothing is read or added, and the user is told to wait.
  it('takes no addition while an operation still puts the canvas into the cloud', async () => {
    const world = mount(true, [canvasOf('c1', [card('a')])], bridge, true);
    act(() => world.host.handle.current?.paste());
    await waitFor(() => expect(world.log).toEqual([['error', '请等待画布准备就绪后再拖入素材。']]));
    expect(shell.callsOf('read_clipboard_selection')).toEqual([]);
    expect(items(world).map((item) => item.id)).toEqual(['a']);
  });
});
