// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { defaultPreferences } from '../../base/preferences/record';
import { AccountDialog, type AccountActions, type AccountViewState } from './AccountDialog';

beforeEach(() => setLanguage('zh-CN'));

afterEach(() => {
  cleanup();
  setLanguage('zh-CN');
});

const signedIn: AccountViewState = {
  signedIn: true,
  available: true,
  online: true,
  activity: null,
  notice: null,
  signInAddress: null,
  syncPaused: false,
  quota: { usedBytes: 1_234_567_890, reservedBytes: 0, quotaBytes: 20_000_000_000, historyDays: 30, liveCanvasCount: 3, liveCanvasLimit: 5, accountEmail: 'ann@example.com' },
  profile: { profile: { name: 'Ann Lee', jobTitle: 'Designer' } },
  currentCanvas: { status: 'synced', canResolveConflict: false },
};

type Mocked = { [K in keyof AccountActions]: ReturnType<typeof vi.fn<() => void>> };

function actions(): Mocked {
  return { signInBrowser: vi.fn(), signOut: vi.fn(), resumeSync: vi.fn(), resolveConflict: vi.fn(), cancel: vi.fn(), refreshData: vi.fn() };
}

function show(state: Partial<AccountViewState>, calls: Mocked = actions(), onClose = vi.fn(), onSettings = vi.fn()) {
  render(
    <AccountDialog
      preferences={defaultPreferences('zh-CN')}
      onPreferences={() => undefined}
      state={{ ...signedIn, ...state }}
      actions={calls}
      onSettings={onSettings}
      onClose={onClose}
    />,
  );
  return { calls, onClose, onSettings, dialog: screen.getByRole('dialog') };
}

describe('AccountDialog', () => {
  it.each<[string, Partial<AccountViewState['quota']> | null, string | null]>([
    ['a limit', { liveCanvasCount: 3, liveCanvasLimit: 5 }, '3 / 5'],
    ['no limit', { liveCanvasCount: 3, liveCanvasLimit: null }, '3 / 不限'],
    ['no count', { liveCanvasCount: undefined, liveCanvasLimit: 5 }, null],
  ])('shows the synced canvas count with %s', (_name, fields, text) => {
    const { dialog } = show({ quota: { ...signedIn.quota!, ...fields } });
    const line = within(dialog).queryByText('同步画布');
    if (text === null) expect(line).toBeNull();
    else expect(line!.parentElement!.querySelector('strong')!.textContent).toBe(text);
  });

  it('shows usage in English with the reserve and the bar', () => {
    setLanguage('en');
    const { dialog } = show({ quota: { ...signedIn.quota!, reservedBytes: 999 } });
    expect(within(dialog).getByText('1.23 GB / 20 GB')).toBeTruthy();
    expect(within(dialog).getByText('Reserved for uploads: 999 B')).toBeTruthy();
    const bar = within(dialog).getByLabelText('Cloud storage used') as HTMLProgressElement;
    expect(bar.max).toBe(20_000_000_000);
    expect(bar.value).toBe(1_234_568_889);
    expect(within(dialog).getByRole('heading', { name: 'Ann Lee' })).toBeTruthy();
  });

  it('asks for a refresh without a quota and caps the bar at the quota', () => {
    show({ quota: null, profile: null });
    expect(screen.getByText('刷新后可查看云端用量。')).toBeTruthy();
    expect(screen.getByText('正在读取账号信息…')).toBeTruthy();
    cleanup();
    show({ quota: { ...signedIn.quota!, quotaBytes: 0, usedBytes: 10, reservedBytes: 5 } });
    const bar = screen.getByLabelText('云端空间使用量') as HTMLProgressElement;
    expect([bar.max, bar.value]).toEqual([1, 0]);
  });

  it('reads the account again once when it opens, and shows the new figures without reopening', () => {
    const calls = actions();
    const view = (quota: AccountViewState['quota']) => (
      <AccountDialog preferences={defaultPreferences('zh-CN')} onPreferences={() => undefined} state={{ ...signedIn, quota }} actions={calls} onSettings={vi.fn()} onClose={vi.fn()} />
    );
    const { rerender } = render(view(signedIn.quota));
    expect(calls.refreshData).toHaveBeenCalledTimes(1);
    rerender(view({ ...signedIn.quota!, usedBytes: 2_500_000_000, liveCanvasCount: 4 }));
    expect(calls.refreshData).toHaveBeenCalledTimes(1);
    expect(screen.getByText('2.5 GB / 20 GB')).toBeTruthy();
    expect(screen.getByText('同步画布').parentElement!.querySelector('strong')!.textContent).toBe('4 / 5');
  });

  it('cancels a running download before closing', () => {
    const { calls, onClose } = show({ activity: 'downloading' });
    expect(screen.getByText('正在下载画布…')).toBeTruthy();
    expect((screen.getByText('更多设置') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText('返回画布'));
    expect(calls.cancel).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(calls.cancel.mock.invocationCallOrder[0]).toBeLessThan(onClose.mock.invocationCallOrder[0]);
  });

  it('cannot be closed while signing out', () => {
    const { calls, onClose } = show({ activity: 'signing_out' });
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect((screen.getByRole('button', { name: '关闭' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText('返回画布') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText('取消操作')).toBeNull();
    expect((screen.getByText('正在退出…').closest('button') as HTMLButtonElement).disabled).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
    expect(calls.cancel).not.toHaveBeenCalled();
  });

  it('offers sign-in when signed out, disabled offline', () => {
    const { calls } = show({ signedIn: false, quota: null, profile: null });
    expect(screen.getByRole('heading', { name: '登录' })).toBeTruthy();
    fireEvent.click(screen.getByText('在浏览器中登录或注册'));
    expect(calls.signInBrowser).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('退出登录')).toBeNull();
    cleanup();
    show({ signedIn: false, online: false });
    expect((screen.getByText('在浏览器中登录或注册') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('当前离线，本机更改仍会保存。联网后可继续上传。')).toBeTruthy();
  });

  it('resumes sync, resolves a conflict and opens the canvas settings', () => {
    const { calls, onSettings } = show({ syncPaused: true, currentCanvas: { status: 'conflict', canResolveConflict: true } });
    fireEvent.click(screen.getByText('继续同步'));
    fireEvent.click(screen.getByText('保留本机副本并取得云端版本'));
    fireEvent.click(screen.getByText('管理画布'));
    expect(calls.resumeSync).toHaveBeenCalledTimes(1);
    expect(calls.resolveConflict).toHaveBeenCalledTimes(1);
    expect(onSettings).toHaveBeenCalledWith('canvases');
    cleanup();
    show({ currentCanvas: { status: 'conflict', canResolveConflict: false } });
    expect(screen.queryByText('保留本机副本并取得云端版本')).toBeNull();
  });

  it.each<[string, Partial<AccountViewState>, boolean, boolean]>([
    ['an error with detail while signed in', { notice: { message: '操作未完成，本机内容已保留。请检查网络后重试。', error: true, detail: 'HTTP 500 · server_error' } }, true, true],
    ['an error without detail while signed in', { notice: { message: '操作未完成，本机内容已保留。请检查网络后重试。', error: true } }, true, true],
    ['an error with detail while signed out', { signedIn: false, notice: { message: '暂时无法检查登录状态，你可以重新尝试登录。', error: true, detail: 'cloud_http_500' } }, true, false],
    ['an error without detail while signed out', { signedIn: false, notice: { message: '暂时无法检查登录状态，你可以重新尝试登录。', error: true } }, false, false],
    ['a plain notice', { notice: { message: '已继续云端同步。', error: false, detail: 'x' } }, false, false],
  ])('shows %s', (_name, state, detail, copy) => {
    const { dialog } = show(state);
    expect(within(dialog).getByText(state.notice!.message)).toBeTruthy();
    expect(dialog.querySelector('.form-error') !== null).toBe(state.notice!.error);
    expect(within(dialog).queryByText('技术细节') !== null).toBe(detail);
    expect(within(dialog).queryByText('复制诊断信息') !== null).toBe(copy);
  });
});
