import { beforeEach, describe, expect, it } from 'vitest';
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import type { AccountQuota, CanvasListEntry, ClientSession, CloudClient, Collaboration } from '../cloudSync/client';
import { systemClock } from '../cloudSync/clock';
import { setLanguage } from '../../base/i18n';
import type { OperationContext } from '../live/cloudPort';
import type { WorkspaceStore } from '../workspace/store';
import { AccountData } from './accountData';
import { Changes, Lifetime, ViewOptions } from './life';
import type { HeldSession } from './session';

const QUOTA: AccountQuota = { usedBytes: 0, reservedBytes: 0, quotaBytes: 100, historyDays: 30, liveCanvasLimit: 2, liveCanvasCount: 2 };
const LIST: CanvasListEntry[] = [{ canvasId: 'a', revision: 'r1', live: true }];
const SHARED: Collaboration[] = [{ token: 't1', canvasId: 'x' } as Collaboration, { token: 't2', canvasId: 'y' } as Collaboration];

/** The account's reads, each answering from a queue of failures first. */
class Reads {
  failures: Record<string, unknown[]> = {};
  calls: Record<string, number> = {};
  private answer<T>(name: string, value: T): Promise<T> {
    this.calls[name] = (this.calls[name] ?? 0) + 1;
    const failure = this.failures[name]?.shift();
    return failure === undefined ? Promise.resolve(value) : Promise.reject(failure);
  }
  quota = () => this.answer('quota', QUOTA);
  listCanvases = () => this.answer('list', LIST);
  profile = () => this.answer('profile', { profile: { name: 'Ada' } });
  collaborations = () => this.answer('collaborations', SHARED);
  leaveCollaboration = () => this.answer('leave', undefined);
}

function owner() {
  const reads = new Reads();
  const held = { current: { accountId: 'acct-1', expiresAt: 4e9 } as ClientSession | null };
  const context = (): OperationContext =>
    ({
      session: { accountId: held.current?.accountId ?? '' },
      signal: new AbortController().signal,
      assertCurrent: () => undefined,
    }) as unknown as OperationContext;
  const session = { get current() { return held.current; }, context } as unknown as HeldSession;
  const store = { getState: () => ({ switching: false }), subscribe: () => () => undefined } as unknown as WorkspaceStore;
  const bridge = { guard: { switching: false } } as unknown as NativeBridge;
  const data = new AccountData({
    client: reads as unknown as CloudClient,
    bridge,
    store,
    storage: undefined,
    clock: systemClock,
    session,
    options: new ViewOptions({}),
    changes: new Changes(),
    life: new Lifetime(),
  });
  return { data, reads, held, context };
}

beforeEach(() => setLanguage('zh-CN'));

describe('AccountData', () => {
  it('counts what it read only while the account it was read for is signed in', async () => {
    const { data, held, context } = owner();
    await data.refresh(context());
    const shown = () => [data.quota(), data.profile(), data.collaborations(), data.list(), data.listKnown()];
    expect(shown()).toEqual([QUOTA, { profile: { name: 'Ada' } }, SHARED, LIST, true]);
    held.current = { accountId: 'acct-2', expiresAt: 4e9 } as ClientSession;
    expect(shown()).toEqual([null, null, null, undefined, false]);
    held.current = { accountId: 'acct-1', expiresAt: 4e9 } as ClientSession;
    data.forget();
    expect(shown()).toEqual([null, { profile: { name: 'Ada' } }, SHARED, undefined, false]);
  });

  it.each<[string, unknown[], 'resolves' | 'rejects', number]>([
    ['reads again after a switch cut it short', [new Error('cloud_stale_session')], 'resolves', 2],
    ['gives up after three switches', [new Error('Workspace changed'), new Error('cloud_stale_session'), new Error('cloud_stale_session')], 'rejects', 3],
    ['never retries another failure', [new Error('cloud_network_unavailable')], 'rejects', 1],
  ])('the quota read %s', async (_name, failures, settles, reads) => {
    const { data, reads: client, context } = owner();
    client.failures.quota = [...failures];
    if (settles === 'resolves') await expect(data.refresh(context())).resolves.toBeUndefined();
    else await expect(data.refresh(context())).rejects.toThrow();
    expect(client.calls.quota).toBe(reads);
  });

  it('asks the profile and the collaborations beside the quota and the list, not after them', async () => {
    const { data, reads, context } = owner();
    let answerQuota = () => undefined as void;
    reads.quota = () => new Promise((resolve) => (answerQuota = () => resolve(QUOTA)));
    const refreshed = data.refresh(context());
    await Promise.resolve();
    expect([reads.calls.list, reads.calls.profile, reads.calls.collaborations]).toEqual([1, 1, 1]);
    answerQuota();
    await refreshed;
    expect([data.quota(), data.list(), data.profile(), data.collaborations()]).toEqual([QUOTA, LIST, { profile: { name: 'Ada' } }, SHARED]);
  });

  it('keeps the quota and list when only the profile or the collaborations fail', async () => {
    const { data, reads, context } = owner();
    reads.failures.profile = [new Error('cloud_network_unavailable')];
    reads.failures.collaborations = [new Error('cloud_network_unavailable')];
    await data.refresh(context());
    expect([data.quota(), data.list(), data.profile(), data.collaborations()]).toEqual([QUOTA, LIST, null, null]);
  });

  it.each<[string, CanvasListEntry | undefined, Partial<AccountQuota>, string | null]>([
    ['a live canvas keeps its slot when the limit is reached', { canvasId: 'a', revision: 'r', live: true }, {}, null],
    ['a paused canvas holding its slot keeps it', { canvasId: 'a', revision: 'r', slotOccupied: true }, {}, null],
    ['a new canvas is refused at the limit', undefined, {}, 'live_canvas_limit'],
    ['a listed canvas without a slot is refused at the limit', { canvasId: 'a', revision: 'r' }, {}, 'live_canvas_limit'],
    ['a new canvas passes below the limit', undefined, { liveCanvasCount: 1 }, null],
    ['a new canvas passes without a limit', undefined, { liveCanvasLimit: null }, null],
  ])('%s', async (_name, entry, quota, code) => {
    const { data, reads, context } = owner();
    reads.quota = () => Promise.resolve({ ...QUOTA, ...quota });
    await data.loadQuotaAndList(context());
    if (code === null) expect(() => data.requireSlot(entry)).not.toThrow();
    else expect(() => data.requireSlot(entry)).toThrow(expect.objectContaining({ code, message: '云画布数量已达上限。可以删除不再需要的云画布后再试。' }));
  });

  it.each<[string, () => (data: AccountData) => void, string[]]>([
    ['patches a listed canvas', () => (data) => data.patchEntry('a', { live: false }), ['a:r1:false']],
    ['adds an unlisted canvas given its revision', () => (data) => data.patchEntry('b', { live: true }, 'r9'), ['a:r1:true', 'b:r9:true']],
    ['ignores an unlisted canvas without a revision', () => (data) => data.patchEntry('b', { live: true }), ['a:r1:true']],
    ['replaces a changed live entry', () => (data) => data.replaceEntry({ canvasId: 'a', revision: 'r2', live: true, seq: 4 }), ['a:r2:true']],
    ['keeps an entry that says the same', () => (data) => data.replaceEntry({ canvasId: 'a', revision: 'r2', live: true }), ['a:r1:true']],
    ['drops a removed canvas', () => (data) => data.dropEntry('a'), []],
  ])('%s', async (_name, change, expected) => {
    const { data, context } = owner();
    await data.loadQuotaAndList(context());
    change()(data);
    expect((data.list() ?? []).map((entry) => `${entry.canvasId}:${entry.revision}:${String(entry.live)}`)).toEqual(expected);
  });

  it.each([
    ['removes the row it left', undefined, true, ['t2']],
    ['keeps every row when the server refuses', new Error('cloud_forbidden'), false, ['t1', 't2']],
  ] as const)('leaving a collaboration %s', async (_name, failure, result, tokens) => {
    const { data, reads, context } = owner();
    await data.refresh(context());
    if (failure !== undefined) reads.failures.leave = [failure];
    await expect(data.leaveCollaboration('t1')).resolves.toBe(result);
    expect(data.collaborations()?.map((row) => row.token)).toEqual(tokens);
  });
});
