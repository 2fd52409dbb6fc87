import { beforeEach, describe, expect, it } from 'vitest';
import { setDiagnosticsEnvironment } from '../cloudSync/diagnostics';
import { setLanguage } from '../../base/i18n';
import { MemoryStorage } from '../../testing/workspaceTestSupport';
import { Changes, Lifetime, ViewOptions } from './life';
import { Operations } from './operations';
import type { ControllerNotice } from './types';

const BUSY = '另一项云端操作还在进行，请稍候再试。';
const FAILED: ControllerNotice = { message: '操作未完成，本机内容已保留。请检查网络后重试。', error: true };
const EARLIER: ControllerNotice = { message: 'earlier', error: false };

function owner(enabled = true) {
  const changes = new Changes();
  const life = new Lifetime();
  life.open();
  const operations = new Operations(enabled, changes, life, new ViewOptions({}));
  return { operations, changes, life };
}

/** A work item that waits until released, to hold the one operation. */
function held(): { work: () => Promise<string>; release: () => void } {
  let release = () => undefined as void;
  const gate = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { work: async () => (await gate, 'held'), release };
}

beforeEach(() => {
  setLanguage('zh-CN');
  setDiagnosticsEnvironment({ storage: () => new MemoryStorage(), now: () => 0, online: () => true });
});

describe('Operations', () => {
  it.each([
    [true, 'checking'],
    [false, null],
  ] as const)('an enabled=%s controller shows %s before its first check', (enabled, activity) => {
    expect(owner(enabled).operations.activity).toBe(activity);
  });

  type Outcome = { value?: unknown; rejects?: string; notice: ControllerNotice | null };
  const failure = new Error('Disk full');
  it.each<[string, (o: ReturnType<typeof owner>) => Promise<unknown>, Outcome]>([
    ['a finished run returns its value and clears the notice', (o) => o.operations.run('refreshing', async () => 5), { value: 5, notice: null }],
    ['a quiet run leaves the notice shown', (o) => o.operations.run('refreshing', async () => 5, false, true), { value: 5, notice: EARLIER }],
    ['a failure becomes the notice', (o) => o.operations.run('uploading', () => Promise.reject(failure)), { value: undefined, notice: FAILED }],
    ['a failure with rethrow is also thrown', (o) => o.operations.run('uploading', () => Promise.reject(failure), true), { rejects: 'Disk full', notice: FAILED }],
    [
      'a run stopped meanwhile drops its failure',
      (o) =>
        o.operations.run('uploading', async () => {
          o.operations.stop();
          throw failure;
        }),
      { value: undefined, notice: null },
    ],
    [
      'a view closed meanwhile drops the failure',
      (o) =>
        o.operations.run('uploading', async () => {
          o.life.close();
          throw failure;
        }),
      { value: undefined, notice: null },
    ],
  ])('%s', async (_name, act, outcome) => {
    const o = owner();
    o.operations.endCheck();
    o.operations.show(EARLIER);
    const running = act(o);
    if (outcome.rejects !== undefined) await expect(running).rejects.toThrow(outcome.rejects);
    else await expect(running).resolves.toBe(outcome.value);
    expect(o.operations.notice).toEqual(outcome.notice);
    expect(o.operations.running).toBeNull();
    expect(o.operations.idle).toBe(true);
  });

  it.each<[string, boolean, boolean, Outcome]>([
    ['busy, silently', true, false, { value: undefined, notice: null }],
    ['busy, with rethrow', true, true, { rejects: 'Cancelled: busy with uploading', notice: { message: BUSY, error: true } }],
    ['disabled, silently', false, false, { value: undefined, notice: null }],
    ['disabled, with rethrow', false, true, { rejects: 'Cancelled: cloud unavailable', notice: null }],
  ])('refuses a second run when %s, never starting its work', async (_name, busy, rethrow, outcome) => {
    const o = owner(busy);
    o.operations.endCheck();
    const first = held();
    const running = busy ? o.operations.run('uploading', first.work) : undefined;
    let called = false;
    const second = o.operations.run(
      'refreshing',
      async () => {
        called = true;
      },
      rethrow,
    );
    if (outcome.rejects !== undefined) await expect(second).rejects.toThrow(outcome.rejects);
    else await expect(second).resolves.toBe(outcome.value);
    expect(called).toBe(false);
    expect(o.operations.notice).toEqual(outcome.notice);
    expect(o.operations.running).toBe(busy ? 'uploading' : null);
    first.release();
    await running;
    expect(o.operations.running).toBeNull();
  });

  it('shows the running kind and signals each start and end', async () => {
    const o = owner();
    o.operations.endCheck();
    let signals = 0;
    o.changes.subscribe(() => {
      signals += 1;
    });
    const first = held();
    const running = o.operations.run('downloading', first.work);
    expect([o.operations.activity, o.operations.running, o.operations.idle]).toEqual(['downloading', 'downloading', false]);
    first.release();
    await expect(running).resolves.toBe('held');
    expect([o.operations.activity, o.operations.running, signals]).toEqual([null, null, 2]);
  });

  it('a start-up check is current until other work or the view closing replaces it', () => {
    const o = owner();
    const token = o.operations.beginCheck();
    expect(o.operations.current(token)).toBe(true);
    o.operations.stop();
    expect(o.operations.current(token)).toBe(false);
    const again = o.operations.beginCheck();
    o.life.close();
    expect(o.operations.current(again)).toBe(false);
  });
});
