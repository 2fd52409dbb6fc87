import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../base/i18n/current';
import { CollectorDrops, type CollectorStatus } from './collectorDrops';

function deferred() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe('collector drops', () => {
  beforeEach(() => setLanguage('zh-CN'));

  it('handles one drop at a time: a second quick drop is ignored', async () => {
    const statuses: CollectorStatus[] = [];
    const imported: unknown[] = [];
    const gate = deferred();
    const drops = new CollectorDrops({
      sendStatus: async (status) => {
        statuses.push(status);
      },
      importDrop: async (payload) => {
        imported.push(payload);
        await gate.promise;
      },
      notifyError: () => {
        throw new Error('no failure expected');
      },
    });
    const first = drops.handle({ content: [{ kind: 'text', text: 'one' }] });
    const second = drops.handle({ content: [{ kind: 'text', text: 'two' }] });
    await second;
    expect(drops.busy).toBe(true);
    gate.resolve();
    await first;
    expect(imported).toEqual([{ content: [{ kind: 'text', text: 'one' }] }]);
    expect(statuses.map((s) => s.phase)).toEqual(['busy', 'done']);
    expect(statuses[1].message).toBe('已加入画布');
    // Once done, the next drop is handled again.
    await drops.handle({ content: [] });
    expect(imported).toHaveLength(2);
  });

  it('reports a failure as a toast and as the error status with its text', async () => {
    const statuses: CollectorStatus[] = [];
    const toasts: unknown[] = [];
    const drops = new CollectorDrops({
      sendStatus: async (status) => {
        statuses.push(status);
      },
      importDrop: async () => {
        throw new Error('画布已切换，请重新拖入素材。');
      },
      notifyError: (error) => toasts.push(error),
    });
    await drops.handle({});
    expect(statuses).toEqual([
      { phase: 'busy', message: '正在添加…' },
      { phase: 'error', message: '画布已切换，请重新拖入素材。' },
    ]);
    expect(toasts).toHaveLength(1);
    expect(drops.busy).toBe(false);
  });

  it('keeps going when the collector window cannot be told', async () => {
    const toasts: unknown[] = [];
    let imported = 0;
    const drops = new CollectorDrops({
      sendStatus: async () => {
        throw 'window collector not found';
      },
      importDrop: async () => {
        imported += 1;
      },
      notifyError: (error) => toasts.push(error),
    });
    await drops.handle({});
    expect(imported).toBe(1);
    expect(toasts).toEqual(['window collector not found', 'window collector not found']);
  });
});
