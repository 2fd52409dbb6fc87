import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { CloudController } from '../services/cloudController/types';
import { setLanguage } from '../base/i18n/current';
import type { Language } from '../base/i18n/languages';
import type { Workspace } from '../base/model/document';
import { defaultPreferences } from '../base/preferences/record';
import type { BoardSideHandle } from '../board/editing/BoardSide';
import { DialogHost, type DialogContext } from './DialogHost';
import type { DialogState } from './dialogs';

afterEach(() => {
  cleanup();
  setLanguage('zh-CN');
});

const at = '2026-01-01T00:00:00.000Z';
const workspace: Workspace = {
  schemaVersion: 4,
  activeProjectId: 'c1',
  projects: [{ id: 'c1', name: 'Old sketches', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [] }],
};

/** The dialog host with a context whose actions record what they were asked. */
function show(dialog: DialogState) {
  const log: string[] = [];
  const board = {
    importFiles: () => log.push('board: import files'),
    addLink: () => log.push('board: add link'),
    addNote: () => log.push('board: add note'),
    paste: () => log.push('board: paste'),
  } as unknown as BoardSideHandle;
  const context = {
    dialog,
    close: () => log.push('close'),
    openDialog: (kind: string) => log.push(`open ${kind}`),
    host: { workspace: () => workspace },
    controller: { state: { activity: null, signedIn: true, canvases: [] } } as unknown as CloudController,
    busyText: '',
    blockedReason: null,
    preferencesView: { preferences: defaultPreferences('zh-CN'), dark: false, updatePreferences: () => undefined },
    board: { current: board },
    notify: (message: string) => log.push(message),
    legacy: { deleteViewed: async () => void log.push('legacy: delete') },
  } as unknown as DialogContext;
  render(<DialogHost {...context} />);
  return log;
}

describe('the dialog host', () => {
  it.each<[Language, string, string]>([
    ['zh-CN', '删除画布', '删除本机旧画布「Old sketches」？删除后无法在岚苇中找回。需要保留的话，请先导出。'],
    ['en', 'Delete canvas', 'Old sketches'],
    ['zh-TW', '刪除畫布', '刪除本機舊畫布「Old sketches」？'],
  ])('titles the older-canvas delete dialog like every canvas delete (%s)', (language, title, text) => {
    setLanguage(language);
    const log = show({ kind: 'deleteLegacy', canvasId: 'c1' });
    const dialog = screen.getByRole('dialog', { name: title });
    expect(dialog.textContent).toContain(text);
    fireEvent.click(screen.getAllByRole('button', { name: title }).at(-1)!);
    expect(log).toEqual(['legacy: delete']);
  });

  it.each<[string, string[]]>([
    ['添加网页', ['close', 'board: add link']],
    ['添加文字', ['close', 'board: add note']],
  ])('the add-media dialog\'s "%s" goes to the board', (label, expected) => {
    const log = show({ kind: 'import' });
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(log).toEqual(expected);
  });

  it('the help dialog collects from the clipboard and opens the feedback', () => {
    const log = show({ kind: 'help' });
    fireEvent.click(screen.getByRole('button', { name: '从剪贴板收集' }));
    fireEvent.click(screen.getByRole('button', { name: '提建议' }));
    expect(log).toEqual(['close', 'close', 'board: paste', 'open feedback']);
  });

  it('shows nothing for a canvas that is gone', () => {
    show({ kind: 'rename', canvasId: 'gone' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
