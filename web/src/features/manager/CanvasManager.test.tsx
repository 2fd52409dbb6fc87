// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { ManagerRow } from './batch';
import { CanvasManager, type CanvasManagerActions, type CanvasManagerProps } from './CanvasManager';

beforeEach(() => setLanguage('zh-CN'));
afterEach(cleanup);

function row(id: string, fields: Partial<ManagerRow> = {}): ManagerRow {
  return { id, title: `画布 ${id}`, kind: 'cloud', cached: true, updatedAt: '2026/12/1 10:00', active: false, ...fields };
}

interface Deferred {
  resolve: () => void;
  reject: (error: unknown) => void;
}

// Actions whose operations wait until the test settles them, in call order.
function pendingActions(rows: ManagerRow[]) {
  const calls: { kind: string; id: string; settle: Deferred }[] = [];
  const operation = (kind: string) =>
    vi.fn(
      (target: ManagerRow) =>
        new Promise<void>((resolve, reject) => {
          calls.push({ kind, id: target.id, settle: { resolve, reject } });
        }),
    );
  const actions: CanvasManagerActions = {
    open: vi.fn(async () => true),
    rename: vi.fn(async () => undefined),
    exportCanvas: operation('export'),
    remove: operation('delete'),
    share: vi.fn(),
    waitIdle: vi.fn(async () => undefined),
    latest: (id) => rows.find((r) => r.id === id),
    reason: (error) => (error instanceof Error ? error.message : String(error)),
  };
  return { actions, calls };
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

function show(props: Partial<CanvasManagerProps> & { rows: ManagerRow[]; actions: CanvasManagerActions }) {
  return render(<CanvasManager signedIn online busy={false} quota={{ liveCanvasCount: 3, liveCanvasLimit: null }} {...props} />);
}

const choose = (title: string) => fireEvent.click(screen.getByLabelText(`选择「${title}」`));
const checked = (title: string) => (screen.getByLabelText(`选择「${title}」`) as HTMLInputElement).checked;

describe('CanvasManager', () => {
  it('deletes three chosen canvases one after another; the second fails and stays chosen', async () => {
    const rows = [row('a'), row('b'), row('c')];
    const { actions, calls } = pendingActions(rows);
    show({ rows, actions });
    expect(screen.getByText('云画布 3 / 不限')).toBeTruthy();
    rows.forEach((r) => choose(r.title));
    expect(screen.getByText('已选 3 项')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    expect(screen.getByText('删除 3 张画布？')).toBeTruthy();
    expect(screen.getByText(/云画布的云端内容将被删除/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '删除画布' }));
    await flush();
    expect(screen.getByText('正在删除：第 1 项，共 3 项 · 画布 a')).toBeTruthy();
    expect(calls.map((c) => c.id)).toEqual(['a']);
    await act(async () => calls[0].settle.resolve());
    await flush();
    expect(screen.getByText('正在删除：第 2 项，共 3 项 · 画布 b')).toBeTruthy();
    await act(async () => calls[1].settle.reject(new Error('云画布有新更改，未删除。请刷新后重试。')));
    await flush();
    await act(async () => calls[2].settle.resolve());
    await flush();
    expect(calls.map((c) => c.id)).toEqual(['a', 'b', 'c']);
    expect(screen.getByText('删除完成：成功 2 项，失败 1 项')).toBeTruthy();
    expect(screen.getByText('画布 b：云画布有新更改，未删除。请刷新后重试。')).toBeTruthy();
    expect(rows.map((r) => checked(r.title))).toEqual([false, true, false]);
  });

  it('shows no result after a single successful export', async () => {
    const rows = [row('1'), row('2')];
    const { actions, calls } = pendingActions(rows);
    show({ rows, actions });
    fireEvent.click(screen.getByLabelText('导出「画布 1」'));
    await flush();
    expect(screen.getByText('正在导出：第 1 项，共 1 项 · 画布 1')).toBeTruthy();
    expect(screen.queryByText('中止')).toBeNull();
    await act(async () => calls[0].settle.resolve());
    await flush();
    expect(screen.queryByRole('status')).toBeNull();
    expect(actions.exportCanvas).toHaveBeenCalledTimes(1);
  });

  it('aborts during the first of five and reports four not started', async () => {
    const rows = ['1', '2', '3', '4', '5'].map((id) => row(id));
    const { actions, calls } = pendingActions(rows);
    show({ rows, actions });
    fireEvent.click(screen.getByLabelText('全选'));
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    fireEvent.click(screen.getByRole('button', { name: '删除画布' }));
    await flush();
    const stop = screen.getByRole('button', { name: '中止' }) as HTMLButtonElement;
    fireEvent.click(stop);
    expect(stop.disabled).toBe(true);
    await act(async () => calls[0].settle.resolve());
    await flush();
    expect(calls).toHaveLength(1);
    expect(screen.getByText('删除完成：成功 1 项，失败 0 项')).toBeTruthy();
    expect(screen.getByText('已中止，4 项未开始。')).toBeTruthy();
  });

  it('reports a single failed export, and a row that left the list', async () => {
    const rows = [row('a'), row('b')];
    const { actions, calls } = pendingActions(rows);
    const latest = vi.fn((id: string) => (id === 'b' ? undefined : rows[0]));
    show({ rows, actions: { ...actions, latest } });
    fireEvent.click(screen.getByLabelText('导出「画布 a」'));
    await flush();
    await act(async () => calls[0].settle.reject(new Error('导出位置无效')));
    await flush();
    expect(screen.getByText('导出完成：成功 0 项，失败 1 项')).toBeTruthy();
    expect(screen.getByText('画布 a：导出位置无效')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('导出「画布 b」'));
    await flush();
    expect(screen.getByText('画布 b：这张画布已不在列表中。')).toBeTruthy();
  });

  it.each([
    ['the same name', '画布 a'],
    ['spaces', '   '],
  ])('renaming to %s changes nothing', (_name, typed) => {
    const rows = [row('a')];
    const { actions } = pendingActions(rows);
    show({ rows, actions });
    fireEvent.click(screen.getByLabelText('重命名「画布 a」'));
    const field = screen.getByLabelText('画布名称');
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(actions.rename).not.toHaveBeenCalled();
    expect(screen.queryByLabelText('画布名称')).toBeNull();
  });

  it('renames on leaving the field, cancels on Escape and reports a failed rename', async () => {
    const rows = [row('a')];
    const { actions } = pendingActions(rows);
    const rename = vi.fn(async () => Promise.reject(new Error('操作未完成，本机内容已保留。请检查网络后重试。')));
    show({ rows, actions: { ...actions, rename } });
    fireEvent.click(screen.getByLabelText('重命名「画布 a」'));
    fireEvent.change(screen.getByLabelText('画布名称'), { target: { value: 'New' } });
    fireEvent.keyDown(screen.getByLabelText('画布名称'), { key: 'Escape' });
    expect(rename).not.toHaveBeenCalled();
    fireEvent.click(screen.getByLabelText('重命名「画布 a」'));
    fireEvent.change(screen.getByLabelText('画布名称'), { target: { value: ' New ' } });
    await act(async () => {
      fireEvent.blur(screen.getByLabelText('画布名称'));
    });
    expect(rename).toHaveBeenCalledWith(rows[0], 'New');
    expect(screen.getByText('重命名完成：成功 0 项，失败 1 项')).toBeTruthy();
  });

  it('keeps cloud deletion and uncached opening off while offline', () => {
    const rows = [row('cached'), row('remote', { cached: false }), row('other', { status: 'other_account' })];
    const { actions } = pendingActions(rows);
    show({ rows, actions, online: false });
    expect(screen.getAllByText('当前离线，联网后可以删除云画布。').length).toBeGreaterThan(0);
    const table = screen.getByRole('table', { name: '画布列表' });
    expect((within(table).getByLabelText('打开「画布 cached」') as HTMLButtonElement).disabled).toBe(false);
    expect((within(table).getByLabelText('打开「画布 remote」') as HTMLButtonElement).disabled).toBe(true);
    expect((within(table).getByLabelText('删除「画布 cached」') as HTMLButtonElement).disabled).toBe(true);
    expect((within(table).getByLabelText('分享「画布 cached」') as HTMLButtonElement).disabled).toBe(true);
    expect((within(table).getByLabelText('导出「画布 remote」') as HTMLButtonElement).disabled).toBe(true);
    expect((within(table).getByLabelText('导出「画布 cached」') as HTMLButtonElement).disabled).toBe(false);
    expect((within(table).getByLabelText('打开「画布 other」') as HTMLButtonElement).disabled).toBe(true);
    expect(within(table).getByText('属于其他账号')).toBeTruthy();
    choose('画布 cached');
    expect((screen.getByRole('button', { name: '删除' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('filters by name, drops vanished choices and tells an empty list from no match', () => {
    const rows = [row('a', { title: 'Mood board', active: true }), row('b', { title: 'Trip' })];
    const { actions } = pendingActions(rows);
    const { rerender } = show({ rows, actions });
    expect(screen.getByText('当前')).toBeTruthy();
    choose('Trip');
    fireEvent.change(screen.getByLabelText('搜索画布'), { target: { value: ' MOOD ' } });
    expect(screen.queryByText('Trip')).toBeNull();
    fireEvent.change(screen.getByLabelText('搜索画布'), { target: { value: 'zzz' } });
    expect(screen.getByText('没有符合条件的画布。')).toBeTruthy();
    rerender(<CanvasManager signedIn online busy={false} quota={null} rows={[rows[0]]} actions={actions} />);
    fireEvent.change(screen.getByLabelText('搜索画布'), { target: { value: '' } });
    expect(screen.getByText('勾选画布后可以批量处理。')).toBeTruthy();
    rerender(<CanvasManager signedIn online busy={false} quota={null} rows={[]} actions={actions} />);
    expect(screen.getByText('当前空间还没有画布。')).toBeTruthy();
  });
});
