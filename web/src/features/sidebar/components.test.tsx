import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CanvasRow } from '../../services/cloudController/types';
import { installShell } from '../../base/bridge/flag';
import { setLanguage } from '../../base/i18n/current';
import { createNote } from '../../base/model/document';
import { fakeShell } from '../../testing/fakeShell';
import * as CanvasDialogs from './CanvasDialogs';
import { CanvasSidebar, type CanvasSidebarProps } from './CanvasSidebar';
import { CanvasTopTools } from './CanvasTopTools';
import { EmptyCanvases } from './EmptyCanvases';
import { orderKey } from './order';
import { TitleMenu, SaveStateButton } from './TopBar';
import { useAutoOpen, type AutoOpenOptions } from './useAutoOpen';

const { CanvasNameDialog, DeleteConfirmDialog, HelpDialog, deleteProjectMessage, deleteCanvasMessage } = CanvasDialogs;

beforeAll(() => setLanguage('zh-CN'));
beforeEach(() => localStorage.clear());
afterEach(cleanup);

function row(id: string, title: string, extra: Partial<CanvasRow> = {}): CanvasRow {
  return { id, title, origin: 'account', kind: 'cloud', cached: true, itemCount: 0, updatedAt: '', active: false, live: false, paused: false, canHistory: false, slotOccupied: true, ...extra };
}

describe('canvas name dialog', () => {
  it('submits the trimmed name, ignores a blank one and limits the field to 80 characters', () => {
    const onSubmit = vi.fn();
    render(<CanvasNameDialog kind="rename" initialName="Old" busyText="" onSubmit={onSubmit} onClose={() => {}} />);
    const field = screen.getByRole('textbox', { name: '画布名称' });
    expect(field).toHaveProperty('maxLength', 80);
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.submit(field.closest('form')!);
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: '  Trip  ' } });
    fireEvent.click(screen.getByRole('button', { name: '保存名称' }));
    expect(onSubmit).toHaveBeenCalledWith('Trip');
  });

  it('shows why a new canvas cannot be made and while busy shows the saving label', () => {
    const onSubmit = vi.fn();
    const { rerender } = render(<CanvasNameDialog kind="new" initialName="" busyText="" blockedReason="当前离线，联网后才能新建或导入画布。" onSubmit={onSubmit} onClose={() => {}} />);
    expect(screen.getByRole('dialog', { name: '新建画布' })).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('当前离线，联网后才能新建或导入画布。');
    const create = screen.getByRole('button', { name: '创建画布' });
    expect(create).toHaveProperty('disabled', true);
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'x' } });
    fireEvent.submit(create.closest('form')!);
    expect(onSubmit).not.toHaveBeenCalled();
    rerender(<CanvasNameDialog kind="new" initialName="" busyText="正在保存" blockedReason={null} onSubmit={onSubmit} onClose={() => {}} />);
    expect(screen.getByRole('button', { name: '正在保存' })).toHaveProperty('disabled', true);
    // A rename is never blocked by the cloud.
    rerender(<CanvasNameDialog kind="rename" initialName="a" busyText="" blockedReason="x" onSubmit={onSubmit} onClose={() => {}} />);
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('delete confirmation', () => {
  it('words both deletions and honours disabled buttons', () => {
    expect(deleteProjectMessage('Trip')).toBe('删除「Trip」？这台设备上不会保留备份。');
    expect(deleteCanvasMessage('Trip')).toBe('删除云画布「Trip」？云端内容将被删除，其他设备也将无法打开。此操作无法撤销。');
    const onConfirm = vi.fn();
    const onClose = vi.fn();
    const { rerender } = render(<DeleteConfirmDialog message="m" confirmDisabled onConfirm={onConfirm} onClose={onClose} />);
    const dialog = screen.getByRole('dialog', { name: '删除画布' });
    expect(within(dialog).getByRole('button', { name: '删除画布' })).toHaveProperty('disabled', true);
    rerender(<DeleteConfirmDialog message="m" cancelDisabled onConfirm={onConfirm} onClose={onClose} />);
    expect(within(dialog).getByRole('button', { name: '取消' })).toHaveProperty('disabled', true);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole('button', { name: '删除画布' }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });
});

describe('help dialog', () => {
  it('lists the shortcuts with their keys and closes before collecting from the clipboard', () => {
    const order: string[] = [];
    render(<HelpDialog immersiveShortcut="Mod+Shift+KeyF" onCollectClipboard={() => order.push('paste')} onFeedback={() => order.push('feedback')} onClose={() => order.push('close')} />);
    const keysOf = (label: string) => screen.getByText(label).closest('.sb-shortcut')!.querySelector('kbd')!.textContent;
    expect(keysOf('沉浸模式')).toBe('Ctrl + Shift + F');
    expect(keysOf('编组 / 取消编组')).toBe('Ctrl + G / Shift + G');
    expect(keysOf('撤销 / 重做')).toBe('Ctrl + Z / Shift + Z');
    expect(keysOf('立即保存')).toBe('Ctrl + S');
    expect(screen.getAllByRole('term')).toHaveLength(16);
    fireEvent.click(screen.getByRole('button', { name: '从剪贴板收集' }));
    fireEvent.click(screen.getByRole('button', { name: '提建议' }));
    expect(order).toEqual(['close', 'paste', 'feedback']);
  });
});

function sidebarProps(overrides: Partial<CanvasSidebarProps> = {}): CanvasSidebarProps {
  return {
    rows: [row('a', 'Alpha', { itemCount: 3 }), row('b', 'Beta', { active: true }), row('c', 'Gamma'), { ...row('l', 'Local only'), kind: 'local' }],
    accountId: 'acct-1',
    busyText: '',
    controllerBusy: false,
    online: true,
    switching: false,
    hasSession: true,
    signingOut: false,
    account: { email: 'mei@example.com', name: '' },
    loadedCanvasIds: new Set(['b']),
    onNewCanvas: vi.fn(),
    onOpenRow: vi.fn(),
    onRenameRow: vi.fn(),
    onShareRow: vi.fn(),
    onDeleteRow: vi.fn(),
    onOpenShared: vi.fn(),
    onLeaveShared: vi.fn(),
    onImport: vi.fn(),
    onHelp: vi.fn(),
    onAccount: vi.fn(),
    ...overrides,
  };
}

const rowTitles = () => within(screen.getByRole('group', { name: '云画布列表' })).getAllByRole('button').map((b) => b.querySelector('.sb-row-title')!.textContent);

describe('canvas sidebar', () => {
  it('lists only cloud rows in the stored order, with counts, and the account label', () => {
    localStorage.setItem(orderKey('cloud', 'acct-1'), JSON.stringify(['c', 'a']));
    render(<CanvasSidebar {...sidebarProps({ channel: 'test', status: 'queued' })} />);
    expect(rowTitles()).toEqual(['Gamma', 'Alpha', 'Beta']);
    expect(screen.getByRole('button', { name: /Alpha/ }).textContent).toContain('3');
    expect(screen.getByRole('button', { name: /Gamma/ }).querySelector('.sb-row-count')).toBeNull();
    expect(screen.getByRole('button', { name: /Beta/ }).getAttribute('aria-current')).toBe('true');
    expect(screen.getByText('测试版')).toBeTruthy();
    const account = screen.getByRole('button', { name: '个人设置和信息' });
    expect(account.textContent).toBe('Mmei有待上传的更改');
  });

  it.each([
    ['queued', 'zh-CN', 'Mmei有待上传的更改'],
    ['needs_login', 'zh-TW', 'Mmei請重新登入'],
    ['offline', 'en', 'MmeiOffline · upload pending'],
    ['error', 'en', 'MmeiUpload incomplete'],
    ['synced', 'en', 'Mmei'],
    ['live', 'zh-CN', 'Mmei'],
    ['local_only', 'zh-CN', 'Mmei'],
    [null, 'zh-CN', 'Mmei'],
  ] as const)('the account entry shows the open canvas status %s as its label in %s, never the code', (status, language, text) => {
    setLanguage(language);
    try {
      render(<CanvasSidebar {...sidebarProps({ status })} />);
      const account = screen.getByRole('button', { name: language === 'en' ? 'Profile and settings' : /个人设置|個人設定/ });
      expect(account.textContent).toBe(text);
    } finally {
      setLanguage('zh-CN');
    }
  });

  it('moves rows with Alt+arrow keys, keeps the focus on the moved row, and does nothing past the end', () => {
    render(<CanvasSidebar {...sidebarProps()} />);
    const alpha = screen.getByRole('button', { name: /Alpha/ });
    alpha.focus();
    fireEvent.keyDown(alpha, { key: 'ArrowDown', altKey: true });
    expect(rowTitles()).toEqual(['Beta', 'Alpha', 'Gamma']);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: /Alpha/ }));
    const gamma = screen.getByRole('button', { name: /Gamma/ });
    fireEvent.keyDown(gamma, { key: 'ArrowDown', altKey: true });
    fireEvent.keyDown(gamma, { key: 'ArrowUp', altKey: false });
    expect(rowTitles()).toEqual(['Beta', 'Alpha', 'Gamma']);
    fireEvent.keyDown(gamma, { key: 'ArrowUp', altKey: true });
    expect(rowTitles()).toEqual(['Beta', 'Gamma', 'Alpha']);
    expect(JSON.parse(localStorage.getItem(orderKey('cloud', 'acct-1'))!)).toEqual(['b', 'c', 'a']);
  });

  it('offers rename only for loaded canvases and disables what the state forbids', () => {
    const props = sidebarProps({ online: false });
    render(<CanvasSidebar {...props} />);
    fireEvent.contextMenu(screen.getByRole('button', { name: /Alpha/ }));
    let menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((item) => [item.textContent, (item as HTMLButtonElement).disabled])).toEqual([
      ['分享画布', true],
      ['删除画布', true],
    ]);
    fireEvent.keyDown(menu, { key: 'Escape' });
    fireEvent.contextMenu(screen.getByRole('button', { name: /Beta/ }));
    menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((item) => item.textContent)).toEqual(['重命名画布', '分享画布', '删除画布']);
    fireEvent.click(within(menu).getByRole('menuitem', { name: '重命名画布' }));
    expect(props.onRenameRow).toHaveBeenCalledWith(expect.objectContaining({ id: 'b' }));
    // A double click renames a loaded canvas only.
    fireEvent.doubleClick(screen.getByRole('button', { name: /Alpha/ }));
    expect(props.onRenameRow).toHaveBeenCalledTimes(1);
  });

  it('disables rows that cannot open now and lists the canvases shared by others', () => {
    const props = sidebarProps({
      controllerBusy: true,
      rows: [row('a', 'Alpha'), row('b', 'Beta', { active: true }), row('c', 'Gamma', { cached: false })],
      shared: [{ token: 't1', canvasId: 'x', name: '', ownerName: 'Lin' }],
      account: null,
    });
    render(<CanvasSidebar {...props} />);
    expect(screen.getByRole('button', { name: /Alpha/ })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: /Beta/ })).toHaveProperty('disabled', false);
    const shared = within(screen.getByRole('group', { name: '合作画布' })).getByRole('button');
    expect(shared.textContent).toBe('未命名画布Lin');
    expect(shared.getAttribute('title')).toBe('Lin 分享');
    fireEvent.click(shared);
    expect(props.onOpenShared).toHaveBeenCalledWith(expect.objectContaining({ token: 't1' }));
    expect(screen.getByRole('button', { name: '登录' })).toBeTruthy();
  });
});

describe('title menu and save state', () => {
  it('closes on a press outside and on Escape; delete is disabled for a live canvas', () => {
    const onOpenChange = vi.fn();
    const { rerender } = render(<TitleMenu name="Trip" cloud live open onOpenChange={onOpenChange} onRename={() => {}} onExport={() => {}} onDelete={() => {}} />);
    const remove = screen.getByRole('menuitem', { name: '删除画布' });
    expect(remove).toHaveProperty('disabled', true);
    expect(remove.getAttribute('title')).toBe('请在设置的画布管理中处理这张云画布。');
    fireEvent.pointerDown(document.body);
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    onOpenChange.mockClear();
    fireEvent.pointerDown(screen.getByRole('menuitem', { name: '重命名画布' }));
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    const onRename = vi.fn();
    rerender(<TitleMenu name="Trip" cloud={false} live={false} open onOpenChange={onOpenChange} onRename={onRename} onExport={() => {}} onDelete={() => {}} />);
    fireEvent.click(screen.getByRole('menuitem', { name: '重命名画布' }));
    expect(onRename).toHaveBeenCalled();
  });

  it.each([
    ['saved', '', '已自动保存', '已自动保存 · Ctrl + S', ''],
    ['saving', '', '正在保存', '正在保存', ''],
    ['error', 'disk full', '保存失败，重试', 'disk full', '保存失败 · 重试'],
  ] as const)('labels the %s state', (status, error, label, tooltip, text) => {
    render(<SaveStateButton status={status} error={error} onSave={() => {}} />);
    const button = screen.getByRole('button', { name: label });
    expect(button.getAttribute('title')).toBe(tooltip);
    expect(button.textContent).toBe(text);
  });

  it('moves between saving and saved without changing its elements, which would lay out and repaint the page', () => {
    const { container, rerender } = render(<SaveStateButton status="saved" error="" onSave={() => {}} />);
    const button = container.querySelector('.sb-save') as HTMLElement;
    const before = [...button.querySelectorAll('*')];
    for (const status of ['saving', 'saved', 'saving', 'saved'] as const) {
      rerender(<SaveStateButton status={status} error="" onSave={() => {}} />);
      expect(button.dataset.status).toBe(status);
      expect([...button.querySelectorAll('*')]).toEqual(before);
    }
  });
});

describe('canvas tools row', () => {
  it('finds items by title, content and address, and a pick clears the search', () => {
    const items = [
      { ...createNote('Shopping', 'milk and BREAD'), id: 'n1' },
      { ...createNote('Ideas', 'none'), id: 'n2', type: 'link' as const, url: 'https://bread.example' },
      { ...createNote('Other', 'x'), id: 'n3' },
    ];
    const onSearchChange = vi.fn();
    const onPick = vi.fn();
    const props = { items, onSearchChange, onPick, canUndo: false, canRedo: true, onUndo: () => {}, onRedo: () => {} };
    const { rerender } = render(<CanvasTopTools search=" bread " {...props} />);
    const results = screen.getByRole('listbox');
    expect(within(results).getAllByRole('option').map((o) => o.textContent)).toEqual(['文字Shopping', '网页Ideas']);
    fireEvent.click(within(results).getAllByRole('option')[1]);
    expect(onPick).toHaveBeenCalledWith(items[1]);
    expect(onSearchChange).toHaveBeenLastCalledWith('');
    expect(screen.getByRole('button', { name: '撤销' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: '重做' }).getAttribute('title')).toBe('重做 (Ctrl + Shift + Z)');
    rerender(<CanvasTopTools search="zzz" {...props} share={{ disabled: true, onShare: () => {} }} />);
    expect(screen.getByText('没有找到匹配的素材')).toBeTruthy();
    expect(screen.getByRole('button', { name: '分享画布' })).toHaveProperty('disabled', true);
    rerender(<CanvasTopTools search="" {...props} />);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.queryByRole('button', { name: '清除搜索' })).toBeNull();
  });

  it('holds the window\'s native tooltips off while its results drop down over the board', async () => {
    const shell = fakeShell();
    installShell(shell);
    try {
      const tooltips = () => shell.windowActions.filter((action) => action.startsWith('setTooltips'));
      const props = { items: [], onSearchChange: () => {}, onPick: () => {}, canUndo: false, canRedo: false, onUndo: () => {}, onRedo: () => {} };
      const { rerender } = render(<CanvasTopTools search="" {...props} />);
      await act(async () => {});
      expect(tooltips()).toEqual([]);
      rerender(<CanvasTopTools search="bread" {...props} />);
      await act(async () => {});
      expect(tooltips()).toEqual(['setTooltips:false']);
      rerender(<CanvasTopTools search="  " {...props} />);
      await act(async () => {});
      expect(tooltips()).toEqual(['setTooltips:false', 'setTooltips:true']);
    } finally {
      installShell(undefined);
    }
  });
});

describe('empty canvas area', () => {
  it('offers the welcome canvas only without cloud rows and explains a blocked creation', () => {
    const props = { blockedReason: null, hasCanvasLimit: true, legacyCount: 0, onNewCanvas: vi.fn(), onWelcome: vi.fn(), onLegacy: vi.fn() };
    const { rerender } = render(<EmptyCanvases hasCloudRows={false} {...props} />);
    expect(screen.getByRole('heading').textContent).toBe('还没有画布');
    fireEvent.click(screen.getByRole('button', { name: /打开欢迎画布/ }));
    expect(props.onWelcome).toHaveBeenCalled();
    expect(screen.getByRole('status').textContent).toBe('每张画布占用一个云画布名额。');
    rerender(<EmptyCanvases hasCloudRows {...props} blockedReason="当前离线，联网后才能新建或导入画布。" legacyCount={2} />);
    expect(screen.getByRole('heading').textContent).toBe('从左侧选择一张画布');
    expect(screen.queryByRole('button', { name: /打开欢迎画布/ })).toBeNull();
    expect(screen.getByRole('button', { name: /新建画布/ })).toHaveProperty('disabled', true);
    expect(screen.getByRole('status').textContent).toBe('当前离线，联网后才能新建或导入画布。');
    fireEvent.click(screen.getByRole('button', { name: '这台设备上还有 2 张旧画布' }));
    expect(props.onLegacy).toHaveBeenCalled();
  });
});

function AutoOpen(props: AutoOpenOptions) {
  useAutoOpen(props);
  return null;
}

describe('auto-open', () => {
  const rows = [row('a', 'A'), row('b', 'B')];
  const flush = () => act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

  it('opens the first canvas of the user order once', async () => {
    localStorage.setItem(orderKey('cloud', 'acct-1'), JSON.stringify(['b', 'a']));
    const open = vi.fn(async () => true);
    const { rerender } = render(<AutoOpen signedIn accountId="acct-1" rows={rows} listKnown busy={false} open={open} />);
    await flush();
    rerender(<AutoOpen signedIn accountId="acct-1" rows={[...rows]} listKnown busy={false} open={open} />);
    await flush();
    expect(open.mock.calls).toEqual([['b']]);
  });

  it('waits while busy or unknown, and stops after three failed attempts', async () => {
    const open = vi.fn(async () => false);
    const { rerender } = render(<AutoOpen signedIn accountId="acct-1" rows={[]} listKnown={false} busy={false} open={open} />);
    rerender(<AutoOpen signedIn accountId="acct-1" rows={rows} listKnown busy open={open} />);
    await flush();
    expect(open).not.toHaveBeenCalled();
    rerender(<AutoOpen signedIn accountId="acct-1" rows={rows} listKnown busy={false} open={open} />);
    await flush();
    rerender(<AutoOpen signedIn accountId="acct-1" rows={[...rows]} listKnown busy={false} open={open} />);
    await flush();
    expect(open).toHaveBeenCalledTimes(3);
  });

  it('does nothing once the user pressed a key or a pointer', async () => {
    const open = vi.fn(async () => true);
    const { rerender } = render(<AutoOpen signedIn accountId="acct-1" rows={[]} listKnown={false} busy={false} open={open} />);
    fireEvent.keyDown(window, { key: 'a' });
    rerender(<AutoOpen signedIn accountId="acct-1" rows={rows} listKnown busy={false} open={open} />);
    await flush();
    expect(open).not.toHaveBeenCalled();
  });
});
