import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { canvas, item } from '../../testing/testCanvas';
import { backoffDelay } from './engine';
import { SyncTransportError } from './errors';
import { ACCOUNT, fakeCloud, harness, pendingRecord, type Harness } from '../../testing/cloudTestSupport';

const board = (id: string, assets: string[] = []) => canvas(assets.map((assetId, i) => item(`i${i}`, { type: 'image', assetId })), { id });

describe('back-off delay', () => {
  it.each([
    [0, 0, 1_600],
    [0, 1, 2_400],
    [1, 0.5, 5_000],
    [6, 0, 192_000],
    [9, 1, 300_000],
  ])('attempt %i with jitter %d waits %i ms', (attempt, jitter, delay) => {
    expect(backoffDelay(attempt, jitter)).toBe(delay);
  });

  it.each([
    [0, 1.5, 'Invalid retry jitter'],
    [0, -0.1, 'Invalid retry jitter'],
    [0, Number.NaN, 'Invalid retry jitter'],
    [-1, 0, 'Invalid retry attempt'],
    [1.5, 0, 'Invalid retry attempt'],
  ])('attempt %d with jitter %d fails', (attempt, jitter, message) => {
    expect(() => backoffDelay(attempt, jitter)).toThrow(message);
  });
});

describe('draining the outbox', () => {
  let h: Harness;
  beforeEach(() => {
    h = harness();
  });

  const requests = () => h.api.map((c) => `${c.method} ${c.path}`);

  it('commits a first change with If-None-Match and acknowledges the revision', async () => {
    const cloud = fakeCloud(h);
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    const engine = h.client.engine(h.context);
    await engine.start();
    expect(engine.state).toEqual({ status: 'synced', pendingCount: 0 });
    const commit = h.api.find((c) => c.path === '/canvases/c1/commits');
    expect(commit?.revision).toBeNull();
    expect(commit?.body).toEqual({
      mutationId: 'm-c1',
      baseRevision: null,
      manifest: { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId: 'c1', project: board('c1'), assets: [] },
    });
    expect(h.outbox.get('c1')?.baseRevision).toBe(cloud.canvases.get('c1')?.revision);
  });

  it('commits a later change with the base revision as If-Match and the bindings in item order', async () => {
    const cloud = fakeCloud(h);
    cloud.canvases.set('c1', { revision: 'r.7', manifest: {} });
    h.files.set('b.png', 10).set('a.png', 20);
    h.outbox.set('c1', pendingRecord('c1', board('c1', ['b.png', 'a.png', 'b.png']), { baseRevision: 'r.7' }));
    await h.client.engine(h.context).start();
    const commit = h.api.find((c) => c.path === '/canvases/c1/commits');
    expect(commit?.revision).toBe('r.7');
    // The two uploads run at once, so which one the fake service numbers first varies.
    const assetOf = (bytes: number) => [...cloud.uploads.values()].find((upload) => upload.bytes === bytes)?.assetId;
    expect((commit?.body as { manifest: { assets: unknown } }).manifest.assets).toEqual([
      { localAssetId: 'b.png', assetId: assetOf(10), bytes: 10 },
      { localAssetId: 'a.png', assetId: assetOf(20), bytes: 20 },
    ]);
  });

  it('skips a canvas blocked by conflict and ends blocked with the rest committed', async () => {
    fakeCloud(h);
    h.outbox.set('c1', pendingRecord('c1', board('c1'), { blocked: 'conflict' }));
    h.outbox.set('c2', pendingRecord('c2', board('c2')));
    const engine = h.client.engine(h.context);
    await engine.start();
    expect(engine.state).toEqual({ status: 'blocked', pendingCount: 1 });
    expect(h.outbox.get('c2')?.pending).toBeNull();
    expect(requests()).toEqual(['GET /mutations/m-c2', 'POST /canvases/c2/commits']);
  });

  it.each(['needs_login', 'quota_exceeded'] as const)('sends nothing while any change is blocked %s', async (reason) => {
    fakeCloud(h);
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    h.outbox.set('c9', pendingRecord('c9', board('c9'), { blocked: reason }));
    const engine = h.client.engine(h.context);
    await engine.start();
    expect(engine.state).toEqual({ status: 'blocked', pendingCount: 2 });
    expect(h.api).toEqual([]);
  });

  it('acknowledges a change the server already committed without committing it again', async () => {
    h.routes.push((c) => (c.path === '/mutations/m-c1' ? { status: 200, body: { mutationId: 'm-c1', operation: 'commit_manifest', resultId: 'rev_9' } } : undefined));
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    await h.client.engine(h.context).start();
    expect(requests()).toEqual(['GET /mutations/m-c1']);
    expect(h.outbox.get('c1')?.baseRevision).toBe('rev_9');
  });

  it.each<[string, unknown, string, object]>([
    ['another mutation', { mutationId: 'm-other', operation: 'commit_manifest', resultId: 'rev_9' }, 'Server acknowledged a different mutation', { fault: 'client' }],
    ['another kind', { mutationId: 'm-c1', operation: 'live_change', resultId: 'rev_9' }, 'Mutation kind mismatch', { stage: 'query', fault: 'client' }],
    ['a bad revision', { mutationId: 'm-c1', operation: 'commit_manifest', resultId: 'a"b' }, 'Invalid cloud revision', { stage: 'query', fault: 'client' }],
  ])('stops with a client fault on a lookup that names %s, the outbox untouched', async (_name, body, message, detail) => {
    h.routes.push((c) => (c.path === '/mutations/m-c1' ? { status: 200, body } : undefined));
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    const engine = h.client.engine(h.context);
    await expect(engine.start()).rejects.toThrow(message);
    expect(engine.state).toEqual({ status: 'error', pendingCount: 1, errorCode: 'transport_failed', lastFailure: detail });
    expect(h.outbox.get('c1')?.pending).not.toBeNull();
    expect(h.commands()).not.toContain('cloud_outbox_ack');
    expect(h.reports).toMatchObject([{ outcome: 'error', detail }]);
  });

  it('blocks a change the server refuses as a conflict', async () => {
    fakeCloud(h);
    h.routes.unshift((c) => (c.path === '/canvases/c1/commits' ? { status: 412, body: { code: 'revision_mismatch' } } : undefined));
    h.outbox.set('c1', pendingRecord('c1', board('c1'), { baseRevision: 'r1' }));
    const engine = h.client.engine(h.context);
    await engine.start();
    expect(engine.state).toEqual({ status: 'blocked', pendingCount: 1, canvasId: 'c1', lastFailure: { status: 412, code: 'revision_mismatch', stage: 'commit' } });
    expect(h.outbox.get('c1')?.blocked).toBe('conflict');
    expect(h.reports).toMatchObject([{ outcome: 'blocked', reason: 'conflict', attempt: 0 }]);
  });

  it('stops with transport_failed for a canvas with an oversized medium', async () => {
    fakeCloud(h);
    h.files.set('big.mov', 50_000_001);
    h.outbox.set('c1', pendingRecord('c1', board('c1', ['big.mov'])));
    const engine = h.client.engine(h.context);
    await expect(engine.start()).rejects.toThrow('Cloud upload exceeds 50 MB');
    expect(engine.state).toMatchObject({ status: 'error', errorCode: 'transport_failed', lastFailure: { stage: 'asset_prepare', fault: 'client' } });
  });

  it('ends with storage_failed when the outbox cannot be listed', async () => {
    h.shell.handlers.cloud_outbox_list = () => {
      throw 'Outbox database is corrupt';
    };
    const engine = h.client.engine(h.context);
    await expect(engine.start()).rejects.toThrow('Outbox database is corrupt');
    expect(engine.state).toEqual({ status: 'error', pendingCount: null, errorCode: 'storage_failed', lastFailure: { stage: 'outbox', fault: 'client' } });
  });

  it('refuses a pending change of another account', async () => {
    h.outbox.set('c1', pendingRecord('c1', board('c1'), { accountId: 'account_2' }));
    await expect(h.client.engine(h.context).start()).rejects.toThrow('Pending mutation account mismatch');
    expect(h.api).toEqual([]);
  });

  it('refuses requests before start and an outbox of another account', async () => {
    const engine = h.client.engine(h.context);
    await expect(engine.syncNow()).rejects.toThrow('Start the cloud sync engine before requesting work');
    const other = { ...h.context, session: Object.freeze({ ...h.context.session, accountId: 'account_2' }) };
    const { SyncEngine } = await import('./engine');
    const mismatched = new SyncEngine(h.client.outbox(h.context), { capture: () => other.session, assertCurrent: () => undefined, isCurrent: () => true }, h.client.transport());
    await expect(mismatched.start()).rejects.toThrow('The session and outbox belong to different accounts or environments');
  });
});

describe('waiting for a pass to end', () => {
  it('idle resolves at once without a pass, and else only once the running pass has its answers', async () => {
    const h = harness();
    fakeCloud(h);
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    // Every request waits for the release, then goes on to the fake service.
    const [cloud] = h.routes;
    h.routes[0] = async (call) => {
      await held;
      return (await cloud(call)) ?? { status: 404, body: { code: 'not_found' } };
    };
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    const engine = h.client.engine(h.context);
    await engine.idle();

    const pass = engine.start();
    let ended = false;
    const idle = engine.idle().then(() => (ended = true));
    await vi.waitFor(() => expect(h.api.length).toBe(1));
    await Promise.resolve();
    expect(ended).toBe(false);
    release();
    await idle;
    expect(engine.state).toEqual({ status: 'synced', pendingCount: 0 });
    expect(h.api.map((c) => c.path)).toEqual(['/mutations/m-c1', '/canvases/c1/commits']);
    await pass;
  });
});

describe('retries and explicit syncs', () => {
  let h: Harness;
  beforeEach(() => {
    vi.useFakeTimers();
    h = harness();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('backs off on 503 with the outbox unchanged, then commits on the retry', async () => {
    fakeCloud(h);
    let refusals = 1;
    h.routes.unshift((c) => (c.path === '/canvases/c1/commits' && refusals-- > 0 ? { status: 503, body: { code: 'unavailable' } } : undefined));
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    const engine = h.client.engine(h.context);
    await engine.start();
    expect(engine.state).toEqual({ status: 'backoff', pendingCount: 1, canvasId: 'c1', mutationId: 'm-c1', retryInMs: 1_600, lastFailure: { status: 503, code: 'unavailable', stage: 'commit' } });
    expect(h.outbox.get('c1')?.pending).not.toBeNull();
    expect(h.commands()).not.toContain('cloud_outbox_block');
    await vi.advanceTimersByTimeAsync(1_599);
    expect(engine.state.status).toBe('backoff');
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(engine.state.status).toBe('synced'));
  });

  it('fails an explicit sync as retryable once waiting would pass its 12 s budget', async () => {
    fakeCloud(h);
    h.routes.unshift((c) => (c.path === '/canvases/c1/commits' ? { status: 503 } : undefined));
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    const result = h.client.syncNow(h.context).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(12_000);
    const error = (await result) as SyncTransportError;
    expect(error).toBeInstanceOf(SyncTransportError);
    expect(error).toMatchObject({ reason: 'retryable', status: 503, stage: 'commit' });
    // 1.6 s and 4 s were waited; the third delay (12 s) would pass the budget.
    expect(h.api.filter((c) => c.path === '/canvases/c1/commits')).toHaveLength(3);
  });

  it('reports what blocks an explicit sync', async () => {
    fakeCloud(h);
    h.routes.unshift((c) => (c.path === '/canvases/c1/commits' ? { status: 403, body: { code: 'quota_exceeded' } } : undefined));
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    await expect(h.client.syncNow(h.context)).rejects.toMatchObject({ reason: 'quota_exceeded', status: 403, code: 'quota_exceeded' });
    expect(h.outbox.get('c1')?.blocked).toBe('quota_exceeded');
  });

  it('goes offline without sending and syncs when online again', async () => {
    fakeCloud(h);
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    h.page.isOnline = false;
    const states: string[] = [];
    const close = h.client.watch(h.context, (state) => states.push(state.status));
    await vi.advanceTimersByTimeAsync(300);
    expect(states.at(-1)).toBe('offline');
    expect(h.api).toEqual([]);
    h.page.isOnline = true;
    h.page.fire('online');
    await vi.advanceTimersByTimeAsync(300);
    expect(states.at(-1)).toBe('synced');
    close();
    expect(h.page.count()).toBe(0);
  });

  // The second burst of the 20 s run starts after the 15 s pass: its last save at 20 s gives a pass at 23 s.
  it.each([
    ['three saves 1 s apart: one pass 3 s after the third', [0, 1_000, 2_000], [5_000]],
    ['saves every 2 s for 20 s: a pass 15 s after the first', Array.from({ length: 11 }, (_, i) => i * 2_000), [15_000, 23_000]],
  ])('%s', async (_name, saves, expected) => {
    const close = h.client.watch(h.context, () => undefined);
    await vi.advanceTimersByTimeAsync(0);
    const passes: number[] = [];
    const started = Date.now();
    h.shell.handlers.cloud_outbox_list = () => {
      passes.push(Date.now() - started);
      return [];
    };
    let at = 0;
    for (const save of saves) {
      await vi.advanceTimersByTimeAsync(save - at);
      at = save;
      h.page.fire('kelpdawn-cloud-workspace-saved');
    }
    await vi.advanceTimersByTimeAsync(25_000 - at);
    expect(passes).toEqual(expected);
    close();
  });

  it('keeps only its minute poll at rest, and hands on a change of the state when it comes', async () => {
    fakeCloud(h);
    const states: string[] = [];
    const close = h.client.watch(h.context, (state) => states.push(state.status));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(states.at(-1)).toBe('synced');
    // Nothing wakes the page until the next poll.
    expect(vi.getTimerCount()).toBe(1);
    const seen = states.length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(states).toHaveLength(seen);
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    h.page.fire('kelpdawn-cloud-workspace-saved');
    await vi.advanceTimersByTimeAsync(3_000);
    await vi.waitFor(() => expect(h.outbox.get('c1')?.pending).toBeNull());
    await vi.advanceTimersByTimeAsync(300);
    expect(states.slice(seen)).toContain('synced');
    expect(vi.getTimerCount()).toBe(1);
    close();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('polls the remote canvases and hands on those that changed', async () => {
    h.outbox.set('c1', { canvasId: 'c1', pending: null, blocked: null, baseRevision: 'r1' });
    h.outbox.set('c2', { canvasId: 'c2', pending: null, blocked: null, baseRevision: 'r1' });
    const entries = [
      { canvasId: 'c1', revision: 'r1' },
      { canvasId: 'c2', revision: 'r2' },
      { canvasId: 'c3', revision: 'r1' },
      { canvasId: 'c4', revision: 'r1', live: true },
    ];
    h.routes.push((c) => (c.path.startsWith('/canvases?') ? { status: 200, body: { canvases: entries, nextCursor: null } } : undefined));
    const seen: string[][] = [];
    const close = h.client.watch(h.context, () => undefined, (changed) => seen.push(changed.map((e) => e.canvasId)));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([['c2', 'c3', 'c4']]);
    h.page.isHidden = true;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toHaveLength(1);
    h.page.isHidden = false;
    h.page.fire('visibilitychange');
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toHaveLength(2);
    close();
  });

  it('stops when the account changes, with no report', async () => {
    fakeCloud(h);
    h.routes.unshift((c) => (c.path === '/canvases/c1/commits' ? { status: 503 } : undefined));
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    const engine = h.client.engine(h.context);
    await engine.start();
    expect(engine.state.status).toBe('backoff');
    h.scope.switchAccount('account_2');
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.state.status).not.toBe('backoff');
    await expect(engine.syncNow()).rejects.toThrow('Start the cloud sync engine before requesting work');
    const sent = h.api.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.api).toHaveLength(sent);
    expect(h.reports).toHaveLength(1);
  });
});

describe('upload, download and conflicts', () => {
  let h: Harness;
  beforeEach(() => {
    h = harness();
  });

  it('resumes a canvas blocked by quota and resolves with its confirmed revision', async () => {
    const cloud = fakeCloud(h);
    h.outbox.set('c1', pendingRecord('c1', board('c1'), { blocked: 'quota_exceeded' }));
    const result = await h.client.uploadProject({ id: 'c1' }, h.context);
    expect(h.commands()[1]).toBe('cloud_outbox_resume');
    expect(h.shell.callsOf('cloud_outbox_resume')[0].args).toMatchObject({ canvasId: 'c1', reason: 'quota_exceeded' });
    expect(result).toEqual({ canvasId: 'c1', revision: cloud.canvases.get('c1')?.revision });
  });

  it('refuses to download a canvas with a pending change before any request', async () => {
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    await expect(h.client.downloadCanvas('c1', h.context)).rejects.toMatchObject({ message: 'conflict_pending', code: 'conflict_pending' });
    expect(h.api).toEqual([]);
  });

  const manifest = (extra: Record<string, unknown> = {}) => ({
    syncProtocolVersion: 1,
    contentSchemaVersion: 3,
    canvasId: 'c1',
    project: board('c1', ['a.png']),
    assets: [{ localAssetId: 'a.png', assetId: 'asset-1', bytes: 10 }],
    ...extra,
  });

  it.each<[string, string | undefined, boolean]>([
    ['"r.7"', 'r.7', true],
    ['W/"r7"', undefined, false],
    ['r7', undefined, false],
    ['"r7" "r8"', undefined, false],
    ['"a b"', undefined, false],
  ])('reads the entity tag %s', async (etag, revision, accepted) => {
    h.files.set('a.png', 10);
    h.routes.push((c) => (c.path === '/canvases/c1/manifest' ? { status: 200, body: manifest(), etag } : undefined));
    const result = h.client.downloadCanvas('c1', h.context);
    if (accepted) {
      await expect(result).resolves.toMatchObject({ canvasId: 'c1', revision });
      expect(h.shell.callsOf('cloud_outbox_adopt')[0].args).toMatchObject({ canvasId: 'c1', revision });
    } else {
      await expect(result).rejects.toThrow('Invalid cloud revision');
      expect(h.commands()).not.toContain('cloud_asset_download');
    }
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['another schema version', { contentSchemaVersion: 4 }, 'Invalid manifest'],
    ['another protocol version', { syncProtocolVersion: 2 }, 'Invalid manifest'],
    ['another canvas', { canvasId: 'c2' }, 'Invalid manifest'],
    ['an invalid canvas', { project: { ...board('c1'), items: 'none' } }, 'Invalid manifest'],
    ['a missing binding', { assets: [] }, 'Invalid asset bindings'],
    ['a binding outside the canvas', { assets: [{ localAssetId: 'a.png', assetId: 'asset-1', bytes: 10 }, { localAssetId: 'z.png', assetId: 'asset-2', bytes: 1 }] }, 'Invalid asset bindings'],
    ['a binding twice', { assets: [{ localAssetId: 'a.png', assetId: 'asset-1', bytes: 10 }, { localAssetId: 'a.png', assetId: 'asset-1', bytes: 10 }] }, 'Invalid asset bindings'],
  ])('refuses a manifest with %s before any download', async (_name, extra, message) => {
    h.routes.push((c) => (c.path === '/canvases/c1/manifest' ? { status: 200, body: manifest(extra), etag: '"r1"' } : undefined));
    await expect(h.client.downloadCanvas('c1', h.context)).rejects.toThrow(message);
    expect(h.commands()).not.toContain('cloud_asset_download');
    expect(h.commands()).not.toContain('cloud_outbox_adopt');
  });

  it('resolves only a confirmed conflict, keeping the server version', async () => {
    h.outbox.set('c1', pendingRecord('c1', board('c1')));
    await expect(h.client.resolveConflict('c1', h.context)).rejects.toThrow('Only a confirmed conflict can be resolved');
    h.outbox.set('c1', pendingRecord('c1', board('c1'), { blocked: 'conflict' }));
    h.files.set('a.png', 10);
    h.routes.push((c) => (c.path === '/canvases/c1/manifest' ? { status: 200, body: manifest(), etag: '"r2"' } : undefined));
    await expect(h.client.resolveConflict('c1', h.context)).resolves.toMatchObject({ revision: 'r2' });
    expect(h.commands().slice(-2)).toEqual(['cloud_asset_download', 'cloud_outbox_resolve_conflict']);
  });

  it('classifies a manifest that is gone', async () => {
    h.routes.push((c) => (c.path === '/canvases/c1/manifest' ? { status: 410, body: { code: 'canvas_removed' } } : undefined));
    await expect(h.client.downloadCanvas('c1', h.context)).rejects.toMatchObject({ reason: 'remote_deleted', status: 410 });
  });

  it('account is the harness account', () => {
    expect(h.context.session.accountId).toBe(ACCOUNT);
  });
});
