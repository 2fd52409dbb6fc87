import { beforeEach, describe, expect, it } from 'vitest';
import { fakeShell } from '../../testing/fakeShell';
import { NativeBridge } from '../../base/bridge/nativeBridge';
import { SyncTransportError } from '../cloudSync/errors';
import { setLanguage } from '../../base/i18n';
import { MemoryStorage } from '../../testing/workspaceTestSupport';
import { failureNotice } from './messages';
import { buildLegacyRows, buildRows, currentCanvasStatus, displayTime, type RowInput, type StatusInput } from './rows';
import type { CanvasStatus } from './types';
import { AccountSessionScope } from '../cloudSync/session';
import { copyLocalCanvas, describeCanvas, liveSourceKey, readLiveSource, selectWorkspace, serialisedSwitch } from './switching';
import { liveSlotFree } from './controller';
import { testCanvas } from '../../testing/testWorld';

beforeEach(() => setLanguage('zh-CN'));

function coded(message: string, fields: Record<string, unknown>): Error {
  return Object.assign(new Error(message), fields);
}

const REQUEST = '0123abcd-0000-4000-8000-0123456789ab';

describe('failure notices', () => {
  it.each([
    ['credential unreadable first, even with a code', coded('cloud_credential_unavailable', { code: 'local_changed' }), '无法读取这台电脑上保存的登录信息，请重新登录。', 'cloud_credential_unavailable'],
    ['local change during upload', coded('x', { code: 'local_changed' }), '上传期间本地画布发生变化，已保留本地原件，请核对后再处理。', 'local_changed'],
    ['password login by text', new Error('cloud_password_login_failed'), '邮箱或密码不正确，请重试，或通过邮箱重设密码。', undefined],
    ['removal changed', coded('x', { code: 'removal_changed', status: 409 }), '云画布有新更改，未删除。请刷新后重试。', 'HTTP 409 · removal_changed'],
    ['too large', coded('x', { code: 'invalid_upload_size' }), '单个文件超过 50 MB，无法上传到云端。原文件仍保留在本机。', 'invalid_upload_size'],
    ['the account workspace of this device is full', new Error('Cloud description exceeds the beta limit'), '这台设备上的账号画布已达到 32 MB 的存储上限，无法再打开更多画布。', undefined],
    ['live limit', coded('x', { code: 'live_canvas_limit' }), '云画布数量已达上限。可以删除不再需要的云画布后再试。', 'live_canvas_limit'],
    ['busy draft', coded('x', { code: 'live_busy_draft' }), '本机还有待同步或冲突的修改。请同步或保留副本后再关闭。', 'live_busy_draft'],
    ['generation changed', coded('x', { code: 'live_generation_changed' }), '画布状态已被另一台设备更改，请刷新后重试。', 'live_generation_changed'],
    ['a code wins over the reason', new SyncTransportError('quota_exceeded', { code: 'live_canvas_limit', status: 403 }), '云画布数量已达上限。可以删除不再需要的云画布后再试。', 'HTTP 403 · live_canvas_limit'],
    ['conflict reason', new SyncTransportError('conflict', { status: 412, requestId: REQUEST }), '云端已有其他更改，本机内容已保留。请先保留并处理冲突版本。', `HTTP 412 · ${REQUEST}`],
    ['pending conflict code as reason', coded('conflict_pending', { code: 'conflict_pending' }), '云端已有其他更改，本机内容已保留。请先保留并处理冲突版本。', 'conflict_pending'],
    ['missing cloud canvas', coded('x', { code: 'missing_cloud_canvas' }), '此画布已不在账号的云端列表中，请选择其他画布。', 'missing_cloud_canvas'],
    ['quota', new SyncTransportError('quota_exceeded', { status: 413, code: 'quota_exceeded' }), '云端空间不足，本机更改已保留。', 'HTTP 413 · quota_exceeded'],
    ['needs login', coded('Sign in again', { code: 'needs_login' }), '登录已过期，请重新登录后继续。', 'needs_login'],
    ['retryable with detail', new SyncTransportError('retryable', { status: 503 }), '云端暂时没有完成这次请求，本机内容已保留。请稍后再试一次。', 'HTTP 503'],
    ['retryable without detail', new SyncTransportError('retryable', { fault: 'network' }), '操作未完成，本机内容已保留。请检查网络后重试。', undefined],
    ['anything else; a bad code and request id are left out', coded('boom', { code: 'Not A Code', requestId: 'short' }), '操作未完成，本机内容已保留。请检查网络后重试。', undefined],
  ])('%s', (_name, error, message, detail) => {
    const notice = failureNotice(error);
    expect(notice.message).toBe(message);
    expect(notice.error).toBe(true);
    expect(notice.detail).toBe(detail);
  });

  it('explains how to remove a stored sign-in that could not be saved, naming the device only when the hint is valid', () => {
    const withHint = failureNotice(new Error('cloud_credential_save_failed'), '0a1b2c3d');
    expect(withHint.message).toBe('账号已验证，但无法在这台电脑上保存登录信息，所以没有登录。请重试，仍然失败时请查看技术细节。');
    expect(withHint.detail).toContain('0a1b2c3d');
    expect(withHint.detail).toContain('KelpDawn sign-in');
    expect(withHint.detail).not.toMatch(/钥匙串|聚焦/);
    for (const hint of [null, '0A1B2C3D', '0a1b2c3', 'zzzzzzzz']) {
      const detail = failureNotice(new Error('cloud_credential_save_failed'), hint).detail ?? '';
      expect(detail).toContain('KelpDawn sign-in');
      expect(detail).not.toContain(String(hint));
    }
    setLanguage('en');
    expect(failureNotice(new Error('cloud_credential_save_failed'), '0a1b2c3d').detail).toMatch(/keyring.*0a1b2c3d/);
  });
});

describe('the quota rule', () => {
  it.each([
    [{}, true],
    [{ liveCanvasLimit: null, liveCanvasCount: 50 }, true],
    [{ liveCanvasLimit: 3 }, true],
    [{ liveCanvasLimit: 3, liveCanvasCount: 2 }, true],
    [{ liveCanvasLimit: 3, liveCanvasCount: 3 }, false],
    [{ liveCanvasLimit: 0 }, false],
  ])('%j → %s', (quota, free) => {
    expect(liveSlotFree(quota)).toBe(free);
  });
});

function rowInput(patch: Partial<RowInput>): RowInput {
  return {
    thisUsers: true,
    signedIn: true,
    accountActive: true,
    activeCanvasId: 'a1',
    local: [],
    account: [],
    server: [],
    activeRecord: undefined,
    status: 'synced',
    sessionStatus: () => undefined,
    outboxInCloud: () => undefined,
    deviceCopy: () => undefined,
    language: 'zh-CN',
    ...patch,
  };
}

const summary = (id: string, name = id, extra: Record<string, unknown> = {}) => ({ id, name, updatedAt: '2026-01-01T00:00:00.000Z', itemCount: 1, ...extra });
const entry = (canvasId: string, extra: Record<string, unknown> = {}) => ({ canvasId, revision: `r-${canvasId}`, updatedAt: 1_700_000_000, ...extra });

describe('canvas rows', () => {
  it('merges held canvases with the server list; unnamed server canvases are numbered by position', () => {
    const rows = buildRows(
      rowInput({
        account: [summary('a1', 'Held'), summary('a2', 'Only here')],
        server: [entry('a1', { live: true, slotOccupied: true }), entry('s1', { name: '' }), entry('s2', { name: 'Named', livePaused: true })],
        local: [summary('l1', 'Legacy')],
      }),
    );
    expect(rows.map((row) => [row.id, row.title, row.kind, row.cached, row.live, row.paused, row.canHistory, row.slotOccupied, row.status])).toEqual([
      ['a1', 'Held', 'cloud', true, true, false, true, true, 'synced'],
      ['a2', 'Only here', 'local', true, false, false, false, false, undefined],
      ['s1', '云画布 3', 'cloud', false, false, false, false, false, undefined],
      ['s2', 'Named', 'cloud', false, false, true, true, false, undefined],
    ]);
    expect(Object.keys(rows[0])).toEqual(['id', 'title', 'origin', 'kind', 'cached', 'itemCount', 'updatedAt', 'active', 'live', 'paused', 'canHistory', 'slotOccupied', 'status']);
    expect('itemCount' in rows[2]).toBe(false);
    expect(rows[0].updatedAt).not.toBe('');
  });

  it('a row other than the active one shows the status of its live session while it has one', () => {
    const sessions: Record<string, CanvasStatus> = { a2: 'upload_too_large', a3: 'offline' };
    const rows = buildRows(
      rowInput({
        account: [summary('a1'), summary('a2'), summary('a3'), summary('a4')],
        server: ['a1', 'a2', 'a3', 'a4'].map((id) => entry(id, { live: true })),
        status: 'live',
        sessionStatus: (id) => sessions[id],
      }),
    );
    expect(rows.map((row) => [row.id, row.status])).toEqual([
      ['a1', 'live'],
      ['a2', 'upload_too_large'],
      ['a3', 'offline'],
      ['a4', undefined],
    ]);
  });

  it('hides a canvas the server no longer lists when this device kept a copy of that very version', () => {
    const at = '2026-01-01T00:00:00.000Z';
    const input = (copy: string, when: string, server: RowInput['server'], active = 'x') =>
      buildRows(rowInput({ activeCanvasId: active, account: [summary('gone')], local: [summary('l1')], server, deviceCopy: (id) => (id === 'gone' ? { at: when, copy } : undefined) }));
    expect(input('l1', at, [])).toEqual([]);
    expect(input('l1', '2025-12-31T00:00:00.000Z', [])).toHaveLength(1);
    expect(input('missing-local', at, [])).toHaveLength(1);
    expect(input('l1', at, undefined)).toHaveLength(1);
    expect(input('l1', at, [], 'gone')).toHaveLength(1);
  });

  it('while the list is unknown, a canvas is kept only on this device only when the outbox knows it is not in the cloud', () => {
    type Case = [name: string, record: RowInput['activeRecord'], binding: string | undefined, outbox: boolean | undefined, kind: 'cloud' | 'local'];
    const cases: Case[] = [
      ['nothing known yet', undefined, undefined, undefined, 'cloud'],
      ['synced through the outbox', undefined, undefined, true, 'cloud'],
      ['never uploaded (a recovery copy)', undefined, undefined, false, 'local'],
      ['bound live', undefined, 'on:0:r1', false, 'cloud'],
      ['the active record confirmed', { baseRevision: 'r1', blocked: null }, undefined, false, 'cloud'],
      ['the active record linked, never acknowledged', { baseRevision: null, blocked: null }, undefined, undefined, 'local'],
      ['the active record removed from the cloud', { baseRevision: 'r1', blocked: 'remote_deleted' }, undefined, true, 'local'],
    ];
    for (const [name, record, binding, outbox, kind] of cases) {
      const [row] = buildRows(rowInput({ server: undefined, account: [summary('a1', 'A', binding ? { binding } : {})], activeRecord: record, outboxInCloud: () => outbox }));
      expect([name, row.kind]).toEqual([name, kind]);
    }
    // A canvas the outbox does not know is in the cloud once the list names it, and only then.
    const listed = (server: RowInput['server']) => buildRows(rowInput({ server, activeCanvasId: 'x', account: [summary('a1')], outboxInCloud: () => false }))[0].kind;
    expect([listed([entry('a1')]), listed([])]).toEqual(['cloud', 'local']);
    const paused = buildRows(rowInput({ server: undefined, account: [summary('a1', 'A', { binding: 'off:2:r1' })] }))[0];
    expect([paused.kind, paused.live, paused.paused, paused.canHistory]).toEqual(['cloud', false, true, true]);
  });

  it('writes a row’s time in the language asked for, from Unix seconds or an ISO text; an unknown time is empty', () => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const written = (language: string) => new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(at);
    expect(written('en')).not.toBe(written('zh-CN'));
    // Each language in turn, and back: what one language wrote is never what another gets.
    for (const language of ['zh-CN', 'en', 'zh-TW', 'en', 'zh-CN'] as const) {
      expect([displayTime(at / 1000, language), displayTime(new Date(at).toISOString(), language)]).toEqual([written(language), written(language)]);
    }
    for (const unknown of ['', 'not a time', Number.NaN, Number.POSITIVE_INFINITY, null, undefined]) expect(displayTime(unknown, 'en')).toBe('');
  });

  it('gives a row the time of its server entry, else of the held canvas, in the language it was built in, copies included', () => {
    const build = (language: RowInput['language']) =>
      buildRows(rowInput({ language, account: [summary('a1'), summary('a2')], server: [entry('a1'), entry('s1', { updatedAt: 1_800_000_000 })] }));
    const times = (language: RowInput['language']) => [displayTime(1_700_000_000, language), displayTime('2026-01-01T00:00:00.000Z', language), displayTime(1_800_000_000, language)];
    const en = build('en');
    const zh = build('zh-CN');
    expect(zh.map((row) => row.updatedAt)).toEqual(times('zh-CN'));
    expect(en.map((row) => ({ ...row }).updatedAt)).toEqual(times('en'));
    expect(en.map((row) => (JSON.parse(JSON.stringify(row)) as { updatedAt: string }).updatedAt)).toEqual(times('en'));
  });

  it('shows nothing unless the workspace is this user’s', () => {
    expect(buildRows(rowInput({ thisUsers: false, account: [summary('a1')], server: [entry('s1')] }))).toEqual([]);
  });

  it('offers local canvases as legacy rows except untouched default and pristine welcome canvases', () => {
    const legacy = buildLegacyRows({
      thisUsers: true,
      signedIn: true,
      localActive: true,
      activeCanvasId: 'l1',
      local: [summary('l1', 'Trip'), summary('l2', '我的第一个画布', { itemCount: 0 }), summary('l3', 'Welcome', { pristineWelcome: true }), summary('l4', 'Converted')],
      cloudRowIds: new Set(['c4']),
      liveSource: (id) => (id === 'l4' ? { destination: 'c4', fingerprint: 'f'.repeat(64), updatedAt: '2026-01-01T00:00:00.000Z' } : undefined),
      isDefaultEmpty: (canvas) => canvas.name === '我的第一个画布' && canvas.itemCount === 0,
    });
    expect(legacy).toEqual([
      { id: 'local:l1', title: 'Trip', origin: 'local', kind: 'local', cached: true, itemCount: 1, updatedAt: '2026-01-01T00:00:00.000Z', active: true, live: false },
      { id: 'local:l4', title: 'Converted', origin: 'local', kind: 'local', cached: true, itemCount: 1, updatedAt: '2026-01-01T00:00:00.000Z', active: false, live: false, hasCloudCopy: true },
    ]);
  });
});

function statusInput(patch: Partial<StatusInput>): StatusInput {
  return {
    thisUsers: true,
    hasActiveCanvas: true,
    live: false,
    liveStatus: 'synced',
    online: true,
    saveStatus: 'saved',
    inConflictSet: false,
    record: undefined,
    recordBehindSave: false,
    syncState: null,
    activeCanvasId: 'a1',
    ...patch,
  };
}

const pending = { pending: { mutationId: 'm' } as never, blocked: null };
const clean = { pending: null, blocked: null };

describe('current canvas status', () => {
  it.each<[string, Partial<StatusInput>, string, boolean]>([
    ['another account', { thisUsers: false, live: true }, 'other_account', false],
    ['live, save failed', { live: true, saveStatus: 'error', liveStatus: 'conflict' }, 'error', true],
    ['live conflict', { live: true, liveStatus: 'conflict', online: false }, 'conflict', true],
    ['live offline', { live: true, online: false }, 'offline', false],
    ['live connecting', { live: true, liveStatus: 'connecting' }, 'queued', false],
    ['live pending', { live: true, liveStatus: 'pending' }, 'queued', false],
    ['live synced', { live: true }, 'live', false],
    ['live error', { live: true, liveStatus: 'error' }, 'error', false],
    ['live blocked by a medium over the upload limit', { live: true, liveStatus: 'conflict', liveBlockCode: 'invalid_upload_size' }, 'upload_too_large', true],
    ['live blocked by a medium over the upload limit, offline', { live: true, liveStatus: 'conflict', liveBlockCode: 'invalid_upload_size', online: false }, 'upload_too_large', true],
    ['live blocked for quota', { live: true, liveStatus: 'conflict', liveBlockCode: 'quota_exceeded' }, 'conflict', true],
    ['in the conflict set', { inConflictSet: true, record: { pending: null, blocked: 'quota_exceeded' } }, 'conflict', false],
    ['blocked by a conflict', { record: { ...pending, blocked: 'conflict' } }, 'conflict', true],
    ['blocked for quota', { record: { ...pending, blocked: 'quota_exceeded' } }, 'quota_exceeded', false],
    ['save failed', { record: clean, saveStatus: 'error' }, 'error', false],
    ['saving', { record: clean, saveStatus: 'saving' }, 'queued', false],
    ['saving offline', { record: clean, saveStatus: 'saving', online: false }, 'offline', false],
    ['engine uploading this canvas', { record: pending, syncState: { status: 'syncing', pendingCount: 1, canvasId: 'a1' } }, 'uploading', false],
    ['engine uploading another canvas', { record: pending, syncState: { status: 'syncing', pendingCount: 1, canvasId: 'b2' } }, 'queued', false],
    ['pending offline', { record: pending, online: false }, 'offline', false],
    ['record read before the last save', { record: clean, recordBehindSave: true }, 'queued', false],
    ['record read before the last save, offline', { record: clean, recordBehindSave: true, online: false }, 'offline', false],
    ['record read before the last save, engine uploading it', { record: clean, recordBehindSave: true, syncState: { status: 'syncing', pendingCount: 1, canvasId: 'a1' } }, 'uploading', false],
    ['synced', { record: clean }, 'synced', false],
    ['no record', {}, 'local_only', false],
  ])('%s', (_name, patch, status, canResolve) => {
    expect(currentCanvasStatus(statusInput(patch))).toEqual({ status, canResolveConflict: canResolve });
  });

  it('is null without an active canvas', () => {
    expect(currentCanvasStatus(statusInput({ hasActiveCanvas: false }))).toBeNull();
  });
});

describe('switching', () => {
  function guardedBridge(handlers: Parameters<typeof fakeShell>[0]) {
    return new NativeBridge(fakeShell({ cloud_auth_metadata: () => ({ accountId: 'acct-1', generation: 1 }), ...handlers }));
  }
  const session = { accountId: 'acct-1', expiresAt: 4_000_000_000, nativeGeneration: 1 };
  const reply = (mode: string, accountId: string | null, generation = 2) => ({ accountId, assetsDir: '/a', backupAvailable: false, generation, mode, recovered: false, workspace: null });

  it('refuses a second switch while one runs; the first completes', async () => {
    let answer!: () => void;
    const bridge = guardedBridge({ cloud_workspace_select: () => new Promise((resolve) => (answer = () => resolve(reply('cloud', 'acct-1')))) });
    const first = selectWorkspace(bridge, session, 'cloud');
    await expect(selectWorkspace(bridge, session, 'local')).rejects.toThrow('Workspace is already changing');
    await Promise.resolve();
    await Promise.resolve();
    answer();
    await expect(first).resolves.toMatchObject({ mode: 'cloud' });
    expect(bridge.guard.currentScopeKey()).toBe('account:production:acct-1');
    expect(bridge.guard.switching).toBe(false);
  });

  it('waits for library work in flight and refuses new library work meanwhile', async () => {
    let finishSave!: () => void;
    const bridge = guardedBridge({
      save_workspace: () => new Promise((resolve) => (finishSave = () => resolve(null))),
      import_files: () => null,
      cloud_workspace_select: () => reply('cloud', 'acct-1'),
    });
    const save = bridge.runGuarded(() => bridge.callNative('save_workspace', { workspace: null }));
    let switched = false;
    const switching = serialisedSwitch(bridge.guard, async () => {
      switched = true;
    });
    await expect(bridge.runGuarded(() => bridge.callNative('import_files', {}))).rejects.toThrow('Workspace is changing');
    expect(switched).toBe(false);
    await new Promise((resolve) => setTimeout(resolve, 0));
    finishSave();
    await save;
    await switching;
    expect(switched).toBe(true);
  });

  it('a switch whose reply names another account fails and keeps the old workspace', async () => {
    const bridge = guardedBridge({ cloud_workspace_select: () => reply('cloud', 'acct-2') });
    await expect(selectWorkspace(bridge, session, 'cloud')).rejects.toThrow('Account changed');
    expect(bridge.guard.currentScopeKey()).toBe('local');
    expect(bridge.guard.switching).toBe(false);
    await expect(selectWorkspace(bridge, null, 'cloud')).rejects.toThrow('Sign in first');
  });

  it('a copy whose reply names another account fails and keeps the local workspace', async () => {
    const bridge = guardedBridge({
      cloud_copy_local_project: () => ({ project: {}, loadResult: { workspace: null, assetsDir: '/b' }, generation: 3, accountId: 'acct-2' }),
    });
    const scope = new AccountSessionScope();
    scope.switchAccount('acct-1');
    await expect(copyLocalCanvas(bridge, testCanvas('Trip', 1), session, scope.context())).rejects.toThrow('Account changed');
    expect(bridge.guard.currentScopeKey()).toBe('local');
    bridge.guard.applyWorkspaceSwitch({ generation: 1, mode: 'cloud', accountId: 'acct-1', assetsDir: '' });
    await expect(copyLocalCanvas(bridge, testCanvas('Trip', 1), session, scope.context())).rejects.toThrow('Choose a local canvas first');
  });

  it('fingerprints ignore the view and the update time but see every content change', async () => {
    const canvas = testCanvas('Trip', 2);
    const base = (await describeCanvas(canvas)).contentFingerprint;
    expect(base).toMatch(/^[0-9a-f]{64}$/);
    expect((await describeCanvas({ ...canvas, viewport: { x: 5, y: 6, zoom: 2 }, updatedAt: '2030-01-01T00:00:00.000Z' })).contentFingerprint).toBe(base);
    const retitled = { ...canvas, items: canvas.items.map((item, n) => (n === 0 ? { ...item, title: 'changed' } : item)) };
    expect((await describeCanvas(retitled)).contentFingerprint).not.toBe(base);
    const reordered = JSON.parse(JSON.stringify(canvas, Object.keys(canvas).reverse()));
    expect((await describeCanvas({ ...reordered, ...canvas })).contentFingerprint).toBe(base);
  });

  it('reads a live-source record only in its exact form', () => {
    const storage = new MemoryStorage();
    const put = (value: unknown) => storage.setItem(liveSourceKey('acct-1', 'l1'), typeof value === 'string' ? value : JSON.stringify(value));
    const good = { destination: '00000000-0000-4000-8000-00000000000A', fingerprint: 'ab'.repeat(32), updatedAt: 'x' };
    put(good);
    expect(readLiveSource(storage, 'acct-1', 'l1')).toEqual(good);
    for (const bad of [{ ...good, fingerprint: 'a'.repeat(63) }, { ...good, destination: 'not-an-id' }, { ...good, updatedAt: 5 }, '{broken', '[]']) {
      put(bad);
      expect(readLiveSource(storage, 'acct-1', 'l1')).toBeUndefined();
    }
    expect(readLiveSource(undefined, 'acct-1', 'l1')).toBeUndefined();
  });
});
