import { afterEach, describe, expect, it } from 'vitest';
import { setInvokeImplementation } from '../../base/bridge/nativeBridge';
import type { Canvas, Workspace } from '../../base/model/document';
import type { CloudRequest, CloudRequestOptions, OperationContext } from './cloudPort';
import { makeDraft } from '@kelpdawn/contract';
import {
  bindingText,
  buildCommitBody,
  createLiveApi,
  markLiveBinding,
  nativeBindingBridge,
  parseBinding,
  readLiveBindings,
  type LiveApi,
  type LiveBindingBridge,
} from './protocol';
import { canvas, item } from '../../testing/testCanvas';
import type { AssetBinding } from '@kelpdawn/contract';

const CANVAS = 'c1';
const project: Canvas = canvas([item('i1', { type: 'image', assetId: 'a.png' }), item('i2', { type: 'link', url: 'https://x.example', assetId: 'b.webp' }), item('i3')]);
const binding = (localAssetId: string, extra: Partial<Record<keyof AssetBinding, unknown>> = {}): AssetBinding =>
  ({ localAssetId, assetId: `cloud-${localAssetId.replace('.', '-')}`, bytes: 100, ...extra }) as AssetBinding;
const manifest = (extra: Record<string, unknown> = {}) => ({ canvasId: CANVAS, project, assets: [binding('a.png'), binding('b.webp')], ...extra });
const opening = (extra: Record<string, unknown> = {}) => ({ seq: 4, generation: 2, baseRevision: 'rev-1', manifest: manifest(), live: true, ...extra });

interface Sent {
  method: string;
  path: string;
  body: unknown;
  options: CloudRequestOptions;
}

function context(): OperationContext & { stale: boolean; controller: AbortController } {
  const controller = new AbortController();
  const value = {
    stale: false,
    controller,
    session: { accountId: 'acct', environment: 'production' as const, generation: 1, signal: controller.signal },
    signal: controller.signal,
    assertCurrent() {
      if (value.stale) throw new Error('The account session changed before this operation completed.');
    },
  };
  return value;
}

function harness(reply: unknown = {}) {
  const sent: Sent[] = [];
  const hydrated: AssetBinding[] = [];
  const uploaded: string[] = [];
  const ctx = context();
  let answer: (sent: Sent) => unknown = () => reply;
  const request: CloudRequest = async (method, path, body, options) => {
    const entry = { method, path, body, options };
    sent.push(entry);
    return answer(entry);
  };
  const api = createLiveApi(CANVAS, ctx, request, {
    upload: async (localAssetId) => {
      uploaded.push(localAssetId);
      return { localAssetId, assetId: 'fresh', bytes: 5 };
    },
    hydrate: async (value) => {
      hydrated.push(value);
    },
  });
  return { api, sent, hydrated, uploaded, ctx, answer: (next: (sent: Sent) => unknown) => (answer = next) };
}

describe('LiveApi requests', () => {
  const payload = { mutationId: 'm', baseSeq: 3, ops: [], assets: [] };
  it.each<[string, (api: LiveApi) => Promise<unknown>, unknown, string, string, unknown]>([
    ['open', (api) => api.open('rev-1'), opening(), 'POST', '/canvases/c1/live/open', { baseRevision: 'rev-1' }],
    ['snapshot', (api) => api.snapshot(), opening(), 'GET', '/canvases/c1/live/snapshot', undefined],
    ['enable', (api) => api.enable('rev-1', 0), opening(), 'POST', '/canvases/c1/live/enable', { baseRevision: 'rev-1', expectedGeneration: 0 }],
    ['wasRemoved', (api) => api.wasRemoved(), { removed: true }, 'GET', '/canvases/c1/live/removed', undefined],
    ['remove', (api) => api.remove('rev-1', 2, 10), { removed: true, complete: false }, 'POST', '/canvases/c1/live/remove', { baseRevision: 'rev-1', expectedGeneration: 2, expectedSeq: 10 }],
    ['waitMode', (api) => api.waitMode(12), { generation: 12, seq: 0, live: false }, 'GET', '/canvases/c1/live/mode?generation=12', undefined],
    ['changes', (api) => api.changes(0), {}, 'GET', '/canvases/c1/live?after=0', undefined],
    ['changes after 120', (api) => api.changes(120), {}, 'GET', '/canvases/c1/live?after=120', undefined],
    ['wait', (api) => api.wait(7), {}, 'GET', '/canvases/c1/live/wait?after=7', undefined],
    ['commit', (api) => api.commit(payload), { seq: 4 }, 'POST', '/canvases/c1/live/ops', payload],
    ['history', (api) => api.history(), { checkpoints: [] }, 'GET', '/canvases/c1/live/history', undefined],
    ['checkpoint', (api) => api.checkpoint(30), { seq: 30, createdAt: 5, manifest: manifest() }, 'GET', '/canvases/c1/live/history/30', undefined],
  ])('%s', async (_name, run, reply, method, path, body) => {
    const { api, sent } = harness(reply);
    await run(api);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ method, path, body });
    expect(sent[0].options).not.toHaveProperty('revision');
  });

  it('refuses a canvas id outside the identifier pattern and bad route numbers before sending', async () => {
    expect(() => createLiveApi('../x', context(), async () => ({}), { upload: async () => binding('x'), hydrate: async () => undefined })).toThrow('Invalid cloud identifier');
    const { api, sent } = harness({});
    await expect(api.changes(-1)).rejects.toThrow('Invalid live cursor');
    await expect(api.wait(1.5)).rejects.toThrow('Invalid live cursor');
    await expect(api.checkpoint(2 ** 53)).rejects.toThrow('Invalid checkpoint');
    await expect(api.open('has"quote')).rejects.toThrow('Invalid cloud revision');
    expect(sent).toHaveLength(0);
  });

  it('runs own signals combined with the context and checks the context after the reply', async () => {
    const { api, sent, ctx, answer } = harness({});
    // The request's signal follows the call's own signal while the request is out, and is let go after.
    const own = new AbortController();
    await api.wait(1, own.signal);
    const passed = sent[0].options.signal as AbortSignal;
    expect(passed).not.toBe(ctx.signal);
    own.abort();
    expect(passed.aborted).toBe(false);

    const second = new AbortController();
    let abortedDuring: boolean | undefined;
    answer((entry) => {
      second.abort();
      abortedDuring = entry.options.signal?.aborted;
      return {};
    });
    await expect(api.changes(1, second.signal)).rejects.toMatchObject({ name: 'AbortError', message: 'Cancelled' });
    expect(abortedDuring).toBe(true);

    // The context's own signal cancels a call given another signal too.
    answer((entry) => {
      ctx.controller.abort();
      abortedDuring = entry.options.signal?.aborted;
      return {};
    });
    await expect(api.wait(2, new AbortController().signal)).rejects.toMatchObject({ name: 'AbortError' });
    expect(abortedDuring).toBe(true);
  });

  it('discards a reply that arrives after the context went stale', async () => {
    const { api, sent, ctx, answer } = harness({});
    answer(() => {
      ctx.stale = true;
      return opening();
    });
    await expect(api.snapshot()).rejects.toThrow('The account session changed');
    await expect(api.snapshot()).rejects.toThrow('The account session changed');
    expect(sent).toHaveLength(1);
  });

  it('lets transport errors reach the caller with code and status', async () => {
    const { api, answer } = harness();
    const failure = Object.assign(new Error('Cloud synchronization transport failed: error'), { code: 'live_conflict', status: 409 });
    answer(() => {
      throw failure;
    });
    await expect(api.commit({ mutationId: 'm', baseSeq: 0, ops: [], assets: [] })).rejects.toBe(failure);
  });
});

describe('LiveApi reply checks', () => {
  const openingWith = (extra: Record<string, unknown>) => opening(extra);
  const withAssets = (assets: unknown[]) => opening({ manifest: manifest({ assets }) });
  it.each<[string, (api: LiveApi) => Promise<unknown>, unknown, string]>([
    ['a negative seq', (api) => api.open('r'), openingWith({ seq: -1 }), 'Invalid live cursor'],
    ['a seq beyond safe integers', (api) => api.snapshot(), openingWith({ seq: 2 ** 53 }), 'Invalid live cursor'],
    ['a text generation', (api) => api.enable('r', 0), openingWith({ generation: '2' }), 'Invalid live cursor'],
    ['no reply object', (api) => api.open('r'), null, 'Invalid live cursor'],
    ['a revision of 129 characters', (api) => api.open('r'), openingWith({ baseRevision: 'r'.repeat(129) }), 'Invalid cloud revision'],
    ['a manifest of another canvas', (api) => api.open('r'), openingWith({ manifest: manifest({ canvasId: 'c2' }) }), 'Invalid live manifest'],
    ['a project of another id', (api) => api.open('r'), openingWith({ manifest: manifest({ project: { ...project, id: 'c2' } }) }), 'Invalid live manifest'],
    ['an invalid project', (api) => api.open('r'), openingWith({ manifest: manifest({ project: { ...project, name: ' ' } }) }), 'Invalid live manifest'],
    ['assets not a list', (api) => api.open('r'), openingWith({ manifest: manifest({ assets: {} }) }), 'Invalid live manifest'],
    ['a bad cloud asset id', (api) => api.open('r'), withAssets([binding('a.png', { assetId: '../a' }), binding('b.webp')]), 'Invalid cloud identifier'],
    ['an unreferenced asset', (api) => api.open('r'), withAssets([binding('a.png'), binding('b.webp'), binding('c.png')]), 'Invalid live asset'],
    ['an asset bound twice', (api) => api.open('r'), withAssets([binding('a.png'), binding('a.png'), binding('b.webp')]), 'Invalid live asset'],
    ['0 bytes', (api) => api.open('r'), withAssets([binding('a.png', { bytes: 0 }), binding('b.webp')]), 'Invalid live asset'],
    ['536,870,913 bytes', (api) => api.open('r'), withAssets([binding('a.png', { bytes: 536_870_913 }), binding('b.webp')]), 'Invalid live asset'],
    ['a binding that is no object', (api) => api.open('r'), withAssets(['a.png', binding('b.webp')]), 'Invalid live asset'],
    ['a missing asset', (api) => api.open('r'), withAssets([binding('a.png')]), 'Missing live asset'],
    ['a removal without completion', (api) => api.remove('r', 0, 0), { removed: true }, 'Invalid removal receipt'],
    ['a removal not done', (api) => api.remove('r', 0, 0), { removed: false, complete: true }, 'Invalid removal receipt'],
    ['a mode signal without live', (api) => api.waitMode(0), { generation: 0, seq: 1 }, 'Invalid mode signal'],
    ['a mode signal with a negative seq', (api) => api.waitMode(0), { generation: 0, seq: -1, live: true }, 'Invalid mode signal'],
    ['history without list', (api) => api.history(), { checkpoints: null }, 'Invalid live history'],
    ['history with a fractional time', (api) => api.history(), { checkpoints: [{ seq: 1, createdAt: 1.5 }] }, 'Invalid live history'],
    ['a checkpoint of another seq', (api) => api.checkpoint(3), { seq: 4, createdAt: 1, manifest: manifest() }, 'Invalid checkpoint response'],
    ['a checkpoint without time', (api) => api.checkpoint(3), { seq: 3, manifest: manifest() }, 'Invalid checkpoint response'],
    ['a checkpoint with a bad manifest', (api) => api.checkpoint(3), { seq: 3, createdAt: 1, manifest: manifest({ canvasId: 'c9' }) }, 'Invalid live manifest'],
  ])('%s', async (_name, run, reply, message) => {
    const { api, hydrated } = harness(reply);
    const error = await run(api).then(
      () => null,
      (failure: unknown) => failure as Error,
    );
    expect(error).toBeInstanceOf(Error);
    expect(error?.message).toBe(message);
    expect(error).not.toHaveProperty('code');
    expect(error).not.toHaveProperty('status');
    expect(hydrated).toEqual([]);
  });

  it('accepts the largest asset, an absent generation and copies only the binding fields', async () => {
    const { api } = harness(opening({ generation: undefined, live: undefined, manifest: manifest({ assets: [{ ...binding('a.png', { bytes: 536_870_912 }), extra: 1 }, binding('b.webp')] }) }));
    const reply = await api.open('r');
    expect(reply.generation).toBe(0);
    expect(reply.live).toBe(false);
    expect(reply.manifest.assets[0]).toEqual(binding('a.png', { bytes: 536_870_912 }));
  });

  it('hydrates every binding of a checkpoint and returns its canvas', async () => {
    const { api, hydrated } = harness({ seq: 3, createdAt: 9, manifest: manifest() });
    expect(await api.checkpoint(3)).toEqual(project);
    expect(hydrated).toEqual([binding('a.png'), binding('b.webp')]);
  });

  it('wasRemoved is true only for a literal true', async () => {
    expect(await harness({ removed: 'true' }).api.wasRemoved()).toBe(false);
    expect(await harness(null).api.wasRemoved()).toBe(false);
    expect(await harness({ removed: true }).api.wasRemoved()).toBe(true);
  });
});

describe('buildCommitBody', () => {
  const base = canvas([item('i1', { type: 'image', assetId: 'a.png' })]);
  const record = { seq: 9, generation: 0, canonical: base, assets: [binding('a.png')], knownAssets: [binding('a.png'), binding('k.png')] };

  it('binds new asset ids from the known list or a fresh upload, in item order', async () => {
    const draft = {
      ...makeDraft(base, [
        { type: 'add', item: item('i2', { type: 'image', assetId: 'u.png' }) },
        { type: 'add', item: item('i3', { type: 'image', assetId: 'k.png' }) },
        { type: 'add', item: item('i4', { type: 'image', assetId: 'a.png' }) },
      ]),
      observedSeq: 7,
    };
    const uploads: string[] = [];
    const upload = async (localAssetId: string) => {
      uploads.push(localAssetId);
      return { localAssetId, assetId: 'up-1', bytes: 3 };
    };
    const body = await buildCommitBody(record, draft, upload);
    expect(body).toEqual({
      mutationId: draft.mutationId,
      baseSeq: 7,
      ops: draft.ops,
      assets: [{ localAssetId: 'u.png', assetId: 'up-1', bytes: 3 }, binding('k.png')],
    });
    expect(uploads).toEqual(['u.png']);
    // A resent body carries the same mutation id and base.
    const again = await buildCommitBody({ ...record, seq: 12 }, draft, upload);
    expect([again.mutationId, again.baseSeq]).toEqual([body.mutationId, body.baseSeq]);
  });

  it('names the generation only when it is not 0 and falls back to the record seq', async () => {
    const draft = makeDraft(base, [{ type: 'rename', name: 'x' }]);
    const body = await buildCommitBody({ ...record, generation: 3 }, draft, async () => binding('x'));
    expect(body).toEqual({ mutationId: draft.mutationId, baseSeq: 9, ops: draft.ops, assets: [], generation: 3 });
  });

  it('refuses an upload that names another asset', async () => {
    const draft = makeDraft(base, [{ type: 'add', item: item('i2', { type: 'image', assetId: 'u.png' }) }]);
    await expect(buildCommitBody(record, draft, async () => binding('other.png'))).rejects.toThrow('Invalid live asset');
  });
});

describe('binding text', () => {
  it.each<[string, number, boolean, string]>([
    ['r7', 0, true, 'r7'],
    ['r7', 0, false, 'off:0:r7'],
    ['r7', 2, true, 'on:2:r7'],
    ['r7', 2, false, 'off:2:r7'],
    ['on:5:x', 0, true, 'on:0:on:5:x'],
    ['off:1:r', 0, true, 'on:0:off:1:r'],
    ['on:x:r', 0, true, 'on:x:r'],
  ])('%s at generation %d, on %s', (revision, generation, on, text) => {
    expect(bindingText(revision, generation, on)).toBe(text);
    expect(parseBinding(text)).toEqual({ enabled: on, generation, revision });
  });

  it('reads an absent or empty text as off', () => {
    expect(parseBinding(undefined)).toEqual({ enabled: false, generation: 0, revision: '' });
    expect(parseBinding(null)).toEqual({ enabled: false, generation: 0, revision: '' });
    expect(parseBinding('')).toEqual({ enabled: false, generation: 0, revision: '' });
  });
});

describe('live bindings through the native bridge', () => {
  afterEach(() => setInvokeImplementation(null));

  const calls: { command: string; args: Record<string, unknown> | undefined }[] = [];
  function bridgeAnswering(answer: (command: string) => unknown): LiveBindingBridge {
    calls.length = 0;
    setInvokeImplementation(async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args });
      return answer(command) as T;
    });
    return nativeBindingBridge({ knownGeneration: () => 7, assertAccountWorkspace: () => undefined });
  }

  it('reads and checks the binding map', async () => {
    const bridge = bridgeAnswering(() => ({ c1: 'r7', 'c-2': 'on:2:r' }));
    expect(await readLiveBindings(context(), bridge)).toEqual({ c1: 'r7', 'c-2': 'on:2:r' });
    expect(calls).toEqual([{ command: 'cloud_live_bindings', args: { expectedGeneration: 7 } }]);
  });

  it.each<[string, unknown, string]>([
    ['a text of 129 characters', { c1: 'r7', c2: 'r'.repeat(129) }, 'Invalid cloud revision'],
    ['an empty text', { c1: '' }, 'Invalid cloud revision'],
    ['a text with a double quote', { c1: 'a"b' }, 'Invalid cloud revision'],
    ['a bad key', { c1: 'r7', '-c2': 'r7' }, 'Invalid cloud identifier'],
  ])('refuses the whole map for %s', async (_name, reply, message) => {
    await expect(readLiveBindings(context(), bridgeAnswering(() => reply))).rejects.toThrow(message);
  });

  it('checks the account workspace before and the context after the call', async () => {
    const refusing: LiveBindingBridge = {
      assertAccountWorkspace: () => {
        throw new Error('Select this account workspace first');
      },
      callCloud: async () => ({}) as never,
    };
    await expect(readLiveBindings(context(), refusing)).rejects.toThrow('Select this account workspace first');
    const ctx = context();
    const bridge = bridgeAnswering(() => {
      ctx.stale = true;
      return {};
    });
    await expect(readLiveBindings(ctx, bridge)).rejects.toThrow('The account session changed');
  });

  it('marks a canvas live with the pending mutation of its outbox record', async () => {
    const workspace = { schemaVersion: 2, activeProjectId: 'c1', projects: [canvas([])] } as Workspace;
    const bridge = bridgeAnswering(() => null);
    await markLiveBinding(workspace, 'c1', 'on:1:r', { pending: { mutationId: 'm-1' } }, context(), bridge);
    await markLiveBinding(workspace, 'c1', 'r', null, context(), bridge);
    expect(calls).toEqual([
      { command: 'cloud_mark_live', args: { workspace, canvasId: 'c1', revision: 'on:1:r', expectedMutation: 'm-1', expectedGeneration: 7 } },
      { command: 'cloud_mark_live', args: { workspace, canvasId: 'c1', revision: 'r', expectedMutation: null, expectedGeneration: 7 } },
    ]);
  });

  it('passes native refusals on unchanged', async () => {
    const refusal = new Error('The response does not match the pending mutation');
    const bridge = bridgeAnswering(() => {
      throw refusal;
    });
    const workspace = { schemaVersion: 2, activeProjectId: 'c1', projects: [canvas([])] } as Workspace;
    await expect(markLiveBinding(workspace, 'c1', 'r', { pending: null }, context(), bridge)).rejects.toBe(refusal);
  });
});
