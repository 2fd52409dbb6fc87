// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SyncTransportError } from '../../services/cloudSync/errors';
import type { Collaboration } from '../../services/cloudSync/client';
import { setLanguage } from '../../base/i18n/current';
import { LeaveCollaborationDialog } from './LeaveCollaborationDialog';
import type { SharingChange, SharingSettings } from './rules';
import { ShareDialog } from './ShareDialog';

beforeEach(() => setLanguage('zh-CN'));
afterEach(cleanup);

const BASE = 'https://web.example';

// A sharing route in memory: answers reads, applies changes with the version check.
function fakeRoute(initial: SharingSettings) {
  let settings = structuredClone(initial);
  const changes: SharingChange[] = [];
  let nextFailure: unknown;
  const load = vi.fn(async (body?: SharingChange) => {
    if (body === undefined) return structuredClone(settings);
    changes.push(structuredClone(body));
    if (nextFailure !== undefined) {
      const failure = nextFailure;
      nextFailure = undefined;
      throw failure;
    }
    const token = body.visibility !== 'private' && settings.token === undefined ? 'tok_new' : body.rotate ? `${settings.token}_r` : settings.token;
    settings = { visibility: body.visibility, version: (settings.version as number) + 1, members: body.members, token };
    if (token === undefined) delete settings.token;
    return structuredClone(settings);
  });
  return { load, changes, failNext: (error: unknown) => (nextFailure = error) };
}

async function open(settings: SharingSettings) {
  const route = fakeRoute(settings);
  const writeText = vi.fn(async () => undefined);
  render(<ShareDialog canvasName="Trip" load={route.load} onClose={() => undefined} writeText={writeText} webAddress={BASE} />);
  await act(async () => undefined);
  return { ...route, writeText };
}

const saveButton = () => screen.getByRole('button', { name: '保存' }) as HTMLButtonElement;
const linkField = () => screen.queryByLabelText('分享链接') as HTMLInputElement | null;

describe('ShareDialog', () => {
  it('hides the link while the visibility is edited and shows the new one after a rotate', async () => {
    const route = await open({ visibility: 'link', version: 1, members: [], token: 'tok' });
    expect(linkField()!.value).toBe(`${BASE}/s/tok`);
    expect(saveButton().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('谁可以查看'), { target: { value: 'restricted' } });
    expect(linkField()).toBeNull();
    expect(screen.getByText('保存后会生成画布链接。')).toBeTruthy();
    expect(screen.getByText('更改将在保存后生效。')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('谁可以查看'), { target: { value: 'link' } });
    expect(linkField()!.value).toBe(`${BASE}/s/tok`);
    fireEvent.click(screen.getByLabelText('生成新链接，使旧链接失效'));
    expect(linkField()).toBeNull();
    await act(async () => fireEvent.click(saveButton()));
    expect(route.changes).toEqual([{ visibility: 'link', version: 1, members: [], rotate: true }]);
    expect(linkField()!.value).toBe(`${BASE}/s/tok_r`);
    expect((screen.getByLabelText('生成新链接，使旧链接失效') as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByText('复制链接'));
    await act(async () => undefined);
    expect(route.writeText).toHaveBeenCalledWith(`${BASE}/s/tok_r`);
    expect(screen.getByText('已复制')).toBeTruthy();
  });

  it('adds addresses trimmed and lower-cased, once', async () => {
    await open({ visibility: 'restricted', version: 1, members: [] });
    const field = screen.getByLabelText('账号邮箱') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '  Bob@Example.COM ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByText('bob@example.com')).toBeTruthy();
    expect(field.value).toBe('');
    fireEvent.change(field, { target: { value: 'BOB@example.com' } });
    fireEvent.click(screen.getByRole('button', { name: '添加' }));
    expect(screen.getAllByText('bob@example.com')).toHaveLength(1);
    expect(field.value).toBe('BOB@example.com');
  });

  it('removes an unsaved member locally and a saved one with one change that keeps other edits', async () => {
    const route = await open({
      visibility: 'restricted',
      version: 4,
      members: [
        { email: 'ann@example.com', role: 'viewer' },
        { email: 'cat@example.com', role: 'editor' },
      ],
    });
    const field = screen.getByLabelText('账号邮箱');
    fireEvent.change(field, { target: { value: 'new@example.com' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.click(screen.getByLabelText('移除 new@example.com'));
    expect(route.changes).toEqual([]);
    fireEvent.change(field, { target: { value: 'dan@example.com' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(async () => fireEvent.click(screen.getByLabelText('移除 ann@example.com')));
    expect(route.changes).toEqual([{ visibility: 'restricted', version: 4, members: [{ email: 'cat@example.com', role: 'editor' }], rotate: false }]);
    expect(screen.queryByText('ann@example.com')).toBeNull();
    expect(screen.getByText('dan@example.com')).toBeTruthy();
    await act(async () => fireEvent.click(saveButton()));
    expect(route.changes[1]).toEqual({
      visibility: 'restricted',
      version: 5,
      members: [
        { email: 'cat@example.com', role: 'editor' },
        { email: 'dan@example.com', role: 'viewer' },
      ],
      rotate: false,
    });
  });

  it.each<[string, unknown, string]>([
    ['share_changed', new SyncTransportError('conflict', { code: 'share_changed', status: 409 }), '分享设置已在另一端更改，请关闭后重新打开。'],
    ['share_account_unavailable', new SyncTransportError('error', { code: 'share_account_unavailable', status: 422 }), '找不到这个已注册账号，请核对邮箱。'],
    ['anything else', new Error('boom'), '未能保存分享设置，请重试。'],
  ])('keeps the edit and explains %s', async (_name, failure, text) => {
    const route = await open({ visibility: 'private', version: 1, members: [] });
    fireEvent.change(screen.getByLabelText('谁可以查看'), { target: { value: 'link' } });
    route.failNext(failure);
    await act(async () => fireEvent.click(saveButton()));
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect((screen.getByLabelText('谁可以查看') as HTMLSelectElement).value).toBe('link');
    expect(saveButton().disabled).toBe(false);
  });

  it('leaves save disabled when the settings cannot be read', async () => {
    render(<ShareDialog canvasName="Trip" load={async () => Promise.reject(new Error('offline'))} onClose={() => undefined} webAddress={BASE} />);
    await act(async () => undefined);
    expect(screen.getByRole('alert').textContent).toBe('无法读取分享设置，请关闭后重试。');
    expect(saveButton().disabled).toBe(true);
  });
});

describe('LeaveCollaborationDialog', () => {
  const collaboration: Collaboration = { token: 't'.repeat(43), canvasId: 'c', name: '', ownerName: 'Ann', updatedAt: 1_700_000_000, firstEditedAt: 1 };

  it.each<[boolean, string, boolean, number]>([
    [true, '已退出「未命名画布」的合作。', false, 1],
    [false, '未能退出合作，请检查网络后重试。', true, 0],
  ])('leaving answered %s', async (answer, message, error, closes) => {
    const leave = vi.fn(async () => answer);
    const notify = vi.fn();
    const onClose = vi.fn();
    render(<LeaveCollaborationDialog collaboration={collaboration} leave={leave} onClose={onClose} notify={notify} />);
    expect(screen.getByText('退出「未命名画布」的合作？它会从你的合作画布里移除，你也不能再编辑它；需要 Ann 重新邀请才能回来。')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: '退出合作' })[0]));
    expect(leave).toHaveBeenCalledWith(collaboration.token);
    expect(notify).toHaveBeenCalledWith(message, ...(error ? [true] : []));
    expect(onClose).toHaveBeenCalledTimes(closes);
  });
});
