import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeShell } from '../testing/fakeShell';
import { installShell } from '../base/bridge/flag';
import type { CanvasRow, CloudController } from '../services/cloudController/types';
import { setLanguage } from '../base/i18n/current';
import type { Canvas } from '../base/model/document';
import type { ActionHost } from '../features/sidebar';
import type { BoardSideHandle } from '../board/editing/BoardSide';
import { SidebarHost, TopBarHost } from './FrameHost';

const at = '2026-01-01T00:00:00.000Z';
const canvas: Canvas = { id: 'c1', name: 'Board', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [] };
const row = { id: 'c1', title: 'Board', kind: 'cloud', origin: 'account', active: true, live: false, paused: false, cached: true, itemCount: 0, updatedAt: at, canHistory: false, slotOccupied: true } as unknown as CanvasRow;

function controller(): CloudController {
  return {
    state: { activity: null, online: true, signedIn: true, canvases: [row], collaborations: [], quota: { accountEmail: 'a@example.test' }, profile: null, currentCanvas: null },
    session: { accountId: 'a1', expiresAt: 4_000_000_000, nativeGeneration: 1 },
    isLiveCanvas: () => false,
  } as unknown as CloudController;
}

function frame() {
  const log: string[] = [];
  const board = { current: { undo: (redo: boolean) => log.push(redo ? 'redo' : 'undo'), clearSelection: () => undefined } as unknown as BoardSideHandle };
  const toasts = {
    notify: (message: string, error?: boolean) => log.push(`${error ? 'error' : 'info'}: ${message}`),
    notifyError: (error: unknown) => log.push(`error: ${String(error)}`),
  };
  const openDialog = (kind: string, options: Record<string, unknown> = {}) => log.push(`open ${kind}${'row' in options ? ` ${(options.row as CanvasRow).id}` : ''}`);
  return { log, board, toasts, openDialog };
}

beforeEach(() => setLanguage('zh-CN'));
afterEach(() => {
  cleanup();
  installShell(undefined);
});

describe('the sidebar host', () => {
  it('opens the new-canvas, help and account dialogs; an import that cannot run says why', () => {
    const { log, board, toasts, openDialog } = frame();
    render(
      <SidebarHost
        controller={controller()}
        host={{} as ActionHost}
        openDialog={openDialog}
        setBusy={() => undefined}
        {...toasts}
        blockedReason="当前离线，联网后才能新建或导入画布。"
        channel={undefined}
        busyText=""
        switching={false}
        loadedCanvasIds={new Set(['c1'])}
        board={board}
      />,
    );
    for (const name of ['新建画布', '使用帮助', '个人设置和信息', '导入画布']) fireEvent.click(screen.getByRole('button', { name }));
    expect(log).toEqual(['open new', 'open help', 'open account', 'error: 当前离线，联网后才能新建或导入画布。']);
  });
});

describe('the top bar host', () => {
  it('exports from the title menu through the save dialog, undoes through the board and shares the open canvas', async () => {
    const saves: { defaultPath?: string }[] = [];
    const shell = fakeShell();
    shell.dialog!.save = async (options) => {
      saves.push(options as { defaultPath?: string });
      return null;
    };
    installShell(shell);
    const { log, board, toasts, openDialog } = frame();
    const flushed: string[] = [];
    render(
      <TopBarHost
        controller={controller()}
        openDialog={openDialog}
        openSettings={(page) => log.push(`settings ${page ?? ''}`)}
        setBusy={() => undefined}
        {...toasts}
        canvas={canvas}
        currentCanvas={() => canvas}
        cloudOpen
        preferences={{ sidebarCollapsed: false, floatingCollector: false }}
        updatePreferences={(patch) => log.push(`preferences ${JSON.stringify(patch)}`)}
        dark={false}
        save={{ status: 'saved', error: '', flush: async () => void flushed.push('flush') }}
        busyText=""
        titleMenu={{ open: true, setOpen: (open) => log.push(`title menu ${open}`) }}
        search={{ text: '', setText: () => undefined }}
        board={board}
        undoState={{ canUndo: true, canRedo: false }}
        focusItem={() => undefined}
        windowModes={{ immersive: false, immersiveShortcut: 'Mod+Shift+KeyF', pinned: false, onImmersive: () => log.push('immersive'), onPin: () => log.push('pin') }}
      />,
    );
    fireEvent.click(screen.getByRole('menuitem', { name: '导出画布包' }));
    await waitFor(() => expect(saves).toHaveLength(1));
    expect(saves[0].defaultPath).toBe('Board.kdawn');
    expect(flushed).toEqual(['flush']);
    fireEvent.click(screen.getByRole('button', { name: '已自动保存' }));
    await waitFor(() => expect(log).toContain('info: 画布已保存'));
    expect(flushed).toEqual(['flush', 'flush']);
    fireEvent.click(screen.getByRole('button', { name: '撤销' }));
    expect((screen.getByRole('button', { name: '重做' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '分享画布' }));
    fireEvent.click(screen.getByRole('button', { name: '设置' }));
    expect(log.filter((line) => line !== 'title menu false' && line !== 'info: 画布已保存')).toEqual(['undo', 'open share c1', 'settings ']);
    expect(log[0]).toBe('title menu false');
  });
});
