import { IDBFactory, forceCloseDatabase } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { Language } from '../../base/i18n/languages';
import {
  LIVE_DATABASE,
  LIVE_STORE,
  LiveJournal,
  mergeBindings,
  readLiveSummary,
  requiredBindings,
  resetLiveJournal,
} from './journal';
import { makeDraft } from '@kelpdawn/contract';
import { recoveryCopy, recoveryCopyName } from './recovery';
import { canvas, item } from '../../testing/testCanvas';
import type { AssetBinding, LiveOpening } from '@kelpdawn/contract';

let factory: IDBFactory;
let journals: LiveJournal[] = [];

function journal(accountId = 'acct', canvasId = 'c1'): LiveJournal {
  const opened = new LiveJournal([accountId, canvasId], { factory });
  journals.push(opened);
  return opened;
}

beforeEach(() => {
  factory = new IDBFactory();
});

afterEach(() => {
  for (const opened of journals) opened.close();
  journals = [];
});

/** The raw stored value under a key, read without the journal. */
function stored(key: [string, string]): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const request = factory.open(LIVE_DATABASE, 1);
    request.onsuccess = () => {
      const db = request.result;
      const get = db.transaction(LIVE_STORE, 'readonly').objectStore(LIVE_STORE).get(key);
      get.onsuccess = () => {
        db.close();
        resolve(get.result);
      };
      get.onerror = () => reject(get.error);
    };
    request.onerror = () => reject(request.error);
  });
}

const binding = (localAssetId: string, assetId = `cloud-${localAssetId}`, bytes = 10): AssetBinding => ({ localAssetId, assetId, bytes });

describe('LiveJournal', () => {
  it('reads a canvas never opened as the empty record without writing it', async () => {
    expect(await journal().read()).toEqual({ seq: 0, assets: [], drafts: [] });
    expect(await stored(['acct', 'c1'])).toBeUndefined();
  });

  it('counts versions from a missing record and keeps accounts apart', async () => {
    const first = journal();
    expect((await first.change(() => undefined)).version).toBe(1);
    const second = await first.change((record) => {
      record.seq = 7;
    });
    expect(second).toMatchObject({ seq: 7, version: 2 });
    expect(await journal().read()).toEqual(second);
    expect(await journal('other', 'c1').read()).toEqual({ seq: 0, assets: [], drafts: [] });
    expect(await stored(['acct', 'c1'])).toEqual(second);
  });

  it('leaves the record and its version as they were when the mutator throws', async () => {
    const opened = journal();
    const before = await opened.change((record) => {
      record.seq = 3;
    });
    await expect(
      opened.change((record) => {
        record.seq = 4;
        record.drafts.push(makeDraft(canvas([]), []));
        throw new Error('Live replay gap');
      }),
    ).rejects.toThrow('Live replay gap');
    expect(await opened.read()).toEqual(before);
  });

  it('rejects a record that cannot be stored and writes nothing', async () => {
    const opened = journal();
    await expect(
      opened.change((record) => {
        (record as unknown as Record<string, unknown>).bad = () => 1;
      }),
    ).rejects.toThrow();
    expect(await stored(['acct', 'c1'])).toBeUndefined();
  });

  it('serialises writers with their own connections', async () => {
    const a = journal();
    const b = journal();
    await Promise.all(
      Array.from({ length: 10 }, (_, index) =>
        (index % 2 === 0 ? a : b).change((record) => {
          record.seq += 1;
        }),
      ),
    );
    expect(await a.read()).toMatchObject({ seq: 10, version: 10 });
  });

  it('opens again after a failed opening, whether it throws or reports an error', async () => {
    await journal().change(() => undefined);
    const failures: (() => IDBOpenDBRequest)[] = [
      () => {
        throw new DOMException('The operation is insecure.', 'SecurityError');
      },
      () => {
        const request = { error: new DOMException('refused', 'UnknownError') } as unknown as IDBOpenDBRequest;
        queueMicrotask(() => request.onerror?.call(request, new Event('error')));
        return request;
      },
    ];
    const flaky = {
      open: (name: string, version?: number) => (failures.shift() ?? (() => factory.open(name, version)))(),
    } as unknown as IDBFactory;
    const opened = new LiveJournal(['acct', 'c1'], { factory: flaky });
    journals.push(opened);
    await expect(opened.read()).rejects.toThrow('insecure');
    await expect(opened.change(() => undefined)).rejects.toThrow('refused');
    expect(await opened.read()).toMatchObject({ version: 1 });
  });

  it('opens again after the connection was closed under it', async () => {
    const opened = journal();
    await opened.change(() => undefined);
    // The browser closed the connection (its storage went away): the close event forgets it.
    forceCloseDatabase((await opened.db()) as never);
    expect(await opened.change(() => undefined)).toMatchObject({ version: 2 });

    // A connection closed without an event refuses transactions: that call fails, writes nothing,
    // and the next one opens again.
    (await opened.db()).close();
    await expect(
      opened.change((record) => {
        record.seq = 99;
      }),
    ).rejects.toThrow();
    expect(await opened.read()).toMatchObject({ seq: 0, version: 2 });
  });
});

describe('asset bindings', () => {
  it('requiredBindings keeps the known order and demands a binding for every referenced id', () => {
    const known = [binding('b.png'), binding('a.png'), binding('unused.png')];
    const shown = canvas([item('1', { assetId: 'a.png' }), item('2', { assetId: 'b.png' }), item('3', { assetId: 'a.png' }), item('4', { assetId: '' })]);
    expect(requiredBindings(known, shown)).toEqual([binding('b.png'), binding('a.png')]);
    expect(() => requiredBindings(known, canvas([item('1', { assetId: 'c.png' })]))).toThrow('Missing live asset binding');
  });

  it('mergeBindings keeps identical bindings, appends new ones and refuses a changed identity', () => {
    const known = [binding('a.png'), binding('b.png')];
    expect(mergeBindings(known, [])).toBe(known);
    expect(mergeBindings(known, undefined)).toBe(known);
    expect(mergeBindings(known, [binding('c.png'), binding('a.png')])).toEqual([binding('a.png'), binding('b.png'), binding('c.png')]);
    expect(() => mergeBindings(known, [binding('a.png', 'cloud-a.png', 11)])).toThrow('Live asset identity changed');
    expect(() => mergeBindings(known, [binding('a.png', 'other')])).toThrow('Live asset identity changed');
    expect(() => mergeBindings([], [binding('x.png'), binding('x.png', 'y')])).toThrow('Live asset identity changed');
  });

  it('a server change with other bytes for a known asset leaves the record untouched', async () => {
    const opened = journal();
    const before = await opened.change((record) => {
      record.knownAssets = [binding('a.png')];
    });
    await expect(
      opened.change((record) => {
        record.knownAssets = mergeBindings(record.knownAssets ?? record.assets, [binding('a.png', 'cloud-a.png', 99)]);
      }),
    ).rejects.toThrow('Live asset identity changed');
    expect(await opened.read()).toEqual(before);
  });
});

describe('controller operations', () => {
  const project = canvas([item('a', { assetId: 'a.png', type: 'image' }), item('b')]);
  const reply: Pick<LiveOpening, 'seq' | 'generation' | 'manifest'> = {
    seq: 12,
    generation: 3,
    manifest: { canvasId: 'c1', project, assets: [binding('a.png')] },
  };

  it('resetLiveJournal starts over from the reply, without a draft for an equal local canvas', async () => {
    await journal().change((record) => {
      record.drafts = [makeDraft(project, [{ type: 'rename', name: 'x' }])];
      record.blocked = record.drafts[0].mutationId;
      record.blockedReason = 'conflict';
      record.recovery = project;
    });
    const written = await resetLiveJournal('acct', 'c1', reply, { ...project, items: project.items.map((entry) => ({ ...entry })) }, { factory });
    expect(written).toEqual({ seq: 12, generation: 3, canonical: project, assets: [binding('a.png')], knownAssets: [binding('a.png')], drafts: [], version: 2 });
    expect(await readLiveSummary('acct', 'c1', { factory })).toEqual({ seq: 12, generation: 3, canonical: project });
  });

  it('resetLiveJournal carries a changed local canvas forward as one draft', async () => {
    const local = { ...project, name: 'Mine', items: [project.items[1]] };
    const written = await resetLiveJournal('acct', 'c1', { ...reply, generation: undefined as unknown as number }, local, { factory });
    expect(written.generation).toBe(0);
    expect(written.drafts).toHaveLength(1);
    expect(written.drafts[0]).toMatchObject({ observedSeq: 12, oldName: 'Board', ops: [{ type: 'rename', name: 'Mine' }, { type: 'remove', id: 'a' }] });
    const summary = await readLiveSummary('acct', 'c1', { factory });
    expect(summary.draft).toEqual(local);
    expect(summary.canonical).toEqual(project);
  });

  it('readLiveSummary of a canvas never opened', async () => {
    expect(await readLiveSummary('acct', 'c1', { factory })).toEqual({ seq: 0, generation: 0 });
  });
});

describe('recovery copies', () => {
  afterEach(() => setLanguage('zh-CN'));

  it.each<[Language, string]>([
    ['zh-CN', '（本机恢复副本）'],
    ['zh-TW', '（本機復原副本）'],
    ['en', ' (local recovery copy)'],
  ])('names the copy in %s from the first 100 characters', (language, suffix) => {
    setLanguage(language);
    const long = 'n'.repeat(150);
    expect(recoveryCopyName(long)).toBe(`${'n'.repeat(100)}${suffix}`);
    expect(recoveryCopyName('Board')).toBe(`Board${suffix}`);
  });

  it('counts characters, never cutting an emoji in half', () => {
    const emoji = '\u{1F600}';
    const name = `${'a'.repeat(99)}${emoji}${emoji}`;
    setLanguage('en');
    expect(recoveryCopyName(name)).toBe(`${'a'.repeat(99)}${emoji} (local recovery copy)`);
    const copy = recoveryCopy(canvas([item('a')], { name }));
    expect(copy.id).not.toBe('c1');
    expect(copy.items).toEqual([item('a')]);
  });
});
