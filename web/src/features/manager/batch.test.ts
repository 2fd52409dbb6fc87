import { describe, expect, it } from 'vitest';
import { displayStatus, filterRows, isActionable, keepExisting, renameTarget, runBatch, type ManagerRow } from './batch';

const rows = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id, title: `Canvas ${id.toUpperCase()}` }));

describe('runBatch', () => {
  it('runs rows in order, one after another, and collects failures', async () => {
    const log: string[] = [];
    let running = 0;
    const result = await runBatch(
      rows.slice(0, 3),
      async (row) => {
        running += 1;
        expect(running).toBe(1);
        log.push(`start ${row.id}`);
        await Promise.resolve();
        log.push(`end ${row.id}`);
        running -= 1;
        if (row.id === 'b') throw new Error('disk full');
      },
      {
        shouldStop: () => false,
        onProgress: (index, total, row) => log.push(`progress ${index}/${total} ${row.id}`),
        reason: (error) => `reason: ${(error as Error).message}`,
      },
    );
    expect(log).toEqual([
      'progress 0/3 a', 'start a', 'end a',
      'progress 1/3 b', 'start b', 'end b',
      'progress 2/3 c', 'start c', 'end c',
    ]);
    expect(result).toEqual({ succeeded: 2, failed: [{ id: 'b', title: 'Canvas B', reason: 'reason: disk full' }], notStarted: [] });
  });

  it.each<[string, number, number, string[]]>([
    ['a stop asked during the first of five', 1, 1, ['b', 'c', 'd', 'e']],
    ['a stop asked before anything ran', 0, 0, ['a', 'b', 'c', 'd', 'e']],
    ['a stop asked during the last', 5, 5, []],
  ])('%s lets the running row finish and leaves the rest not started', async (_name, stopAfterStarts, succeeded, notStarted) => {
    let starts = 0;
    let stop = stopAfterStarts === 0;
    const done: string[] = [];
    const result = await runBatch(
      rows,
      async (row) => {
        starts += 1;
        if (starts === stopAfterStarts) stop = true;
        await Promise.resolve();
        done.push(row.id);
      },
      { shouldStop: () => stop, onProgress: () => undefined, reason: String },
    );
    expect(result.succeeded).toBe(succeeded);
    expect(done).toHaveLength(succeeded);
    expect(result.notStarted.map((r) => r.id)).toEqual(notStarted);
    expect(result.failed).toEqual([]);
  });

  it('gives an empty result for no rows', async () => {
    expect(await runBatch([], async () => undefined, { shouldStop: () => false, onProgress: () => undefined, reason: String })).toEqual({
      succeeded: 0,
      failed: [],
      notStarted: [],
    });
  });
});

describe('manager rows', () => {
  it.each<[string, string[]]>([
    ['', ['Mood Board', 'mood swings', 'Travel']],
    ['  MOOD ', ['Mood Board', 'mood swings']],
    ['vel', ['Travel']],
    ['xyz', []],
  ])('search %j', (search, titles) => {
    const list = ['Mood Board', 'mood swings', 'Travel'].map((title, i) => ({ id: String(i), title }));
    expect(filterRows(list, search).map((r) => r.title)).toEqual(titles);
  });

  it.each<[Partial<ManagerRow>, string, boolean]>([
    [{ kind: 'cloud' }, 'synced', true],
    [{ kind: 'local' }, 'local_only', true],
    [{ kind: 'cloud', status: 'conflict' }, 'conflict', true],
    [{ kind: 'cloud', status: 'other_account' }, 'other_account', false],
  ])('status of %j is %s', (fields, status, actionable) => {
    const row: ManagerRow = { id: 'x', title: 'x', kind: 'cloud', cached: true, updatedAt: '', active: false, ...fields };
    expect(displayStatus(row)).toBe(status);
    expect(isActionable(row)).toBe(actionable);
  });

  it('drops chosen ids of rows that are gone', () => {
    expect([...keepExisting(new Set(['a', 'gone', 'c']), rows)]).toEqual(['a', 'c']);
  });

  it.each<[string, string, string | undefined]>([
    ['Plan', 'Plan', undefined],
    ['Plan', '  Plan ', undefined],
    ['Plan', '   ', undefined],
    ['Plan', '', undefined],
    ['Plan', ' Plan B ', 'Plan B'],
  ])('renaming %j to %j commits %j', (current, typed, target) => {
    expect(renameTarget(current, typed)).toBe(target);
  });
});
