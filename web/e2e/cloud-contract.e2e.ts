// The cloud client against the stand-in through a test host, in Node: every route the client calls
// answers what its reply checks accept, and a canvas goes through download, edit, commit with its
// media, conflict and resolution on real replies.
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { SyncTransportError } from '../src/services/cloudSync/errors';
import { cloudAccount, seedImageCanvas, seedSession, standinControl, type CloudAccount } from './harness/cloudAccount';

let account: CloudAccount;
let standin: string;

beforeAll(async () => {
  standin = inject('standinUrl');
  account = await cloudAccount(standin);
});

afterAll(async () => {
  await account?.stop();
});

describe('account routes', () => {
  it('reads the profile, completes the welcome and reads the quota', async () => {
    const { client, context } = account;
    await standinControl(standin, 'accounts/update', { email: account.session.email, welcomeCanvasId: randomUUID(), profile: { name: 'Ann', jobTitle: 'Designer' } });
    const profile = await client.profile(context);
    expect(profile?.profile).toEqual({ name: 'Ann', jobTitle: 'Designer' });
    expect(profile?.welcomeCanvasId).toMatch(/^[0-9a-f-]{36}$/);
    expect((await client.profile(context, true))?.welcomeCanvasId).toBeUndefined();
    const quota = await client.quota(context);
    expect(quota.accountEmail).toBe(account.session.email);
    expect(quota.quotaBytes).toBeGreaterThan(0);
  });

  it('lists canvases across pages, collaborations and sharing', async () => {
    const { client, context } = account;
    const before = (await client.listCanvases(context)).length;
    const seeded = [];
    for (let i = 0; i < 3; i += 1) seeded.push(await standinControl<{ canvasId: string }>(standin, 'canvases', { email: account.session.email, name: `Board ${i}` }));
    const list = await client.listCanvases(context);
    expect(list).toHaveLength(before + 3);
    expect(list.map((entry) => entry.canvasId)).toEqual(expect.arrayContaining(seeded.map((s) => s.canvasId)));
    expect(await client.collaborations(context)).toEqual([]);
    expect(await client.sharing(seeded[0].canvasId, context)).toMatchObject({ canvasId: seeded[0].canvasId, visibility: 'private' });
  });
});

describe('a canvas through the outbox', () => {
  it('downloads, edits, commits with its media, and resolves a conflict', async () => {
    const { client, context } = account;
    const { canvasId, localAssetId } = await seedImageCanvas(standin, account.session.email, 9_000_000);

    // The poll's view: the canvas has no outbox record, so it counts as changed.
    const listed = (await client.listCanvases(context)).find((entry) => entry.canvasId === canvasId);
    expect(listed).toBeDefined();

    const taken = await client.downloadCanvas(canvasId, context);
    expect(taken.revision).toBe(listed?.revision);
    expect((await client.getCanvasState(canvasId, context))?.baseRevision).toBe(taken.revision);
    expect(account.bridge.assetUrl(localAssetId)).toContain('cloudasset');

    // An edit queues a change; the sync commits it with the medium uploaded again under this account's transfer state.
    const workspace = await account.loadWorkspace();
    const renamed = { ...workspace, projects: workspace.projects.map((p) => (p.id === canvasId ? { ...p, name: 'Edited here' } : p)) };
    await account.saveWorkspace(renamed);
    expect((await client.getCanvasState(canvasId, context))?.pending).not.toBeNull();
    await client.syncNow(context);
    const synced = await client.getCanvasState(canvasId, context);
    expect(synced?.pending).toBeNull();
    const server = (await standinControl<{ canvasId: string; revision: string; name: string }[]>(standin, 'canvases')).find((c) => c.canvasId === canvasId);
    expect(server).toMatchObject({ revision: synced?.baseRevision, name: 'Edited here' });
    expect(await client.uploadProject({ id: canvasId }, context)).toEqual({ canvasId, revision: synced?.baseRevision });

    // Another device commits first: ours is refused as a conflict and resolved with a local copy.
    const other = await cloudAccount(standin, await seedSession(standin, account.session.email));
    try {
      await other.client.downloadCanvas(canvasId, other.context);
      const theirs = await other.loadWorkspace();
      await other.saveWorkspace({ ...theirs, projects: theirs.projects.map((p) => (p.id === canvasId ? { ...p, name: 'Edited there' } : p)) });
      await other.client.syncNow(other.context);
    } finally {
      await other.stop();
    }
    // The other host replaced the page shell; this account's bridge keeps its own.
    const mine = await account.loadWorkspace();
    await account.saveWorkspace({ ...mine, projects: mine.projects.map((p) => (p.id === canvasId ? { ...p, name: 'Edited here again' } : p)) });
    const refused = await client.syncNow(context).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(SyncTransportError);
    expect(refused).toMatchObject({ reason: 'conflict', status: 412, stage: 'commit' });
    expect((await client.getCanvasState(canvasId, context))?.blocked).toBe('conflict');

    const resolved = await client.resolveConflict(canvasId, context);
    expect(resolved.project.name).toBe('Edited there');
    const after = await account.loadWorkspace();
    const names = after.projects.map((p) => p.name);
    expect(names).toContain('Edited there');
    expect(names).toContain('Edited here again (local copy)');
    // The copy is a new linked canvas that syncs.
    await client.syncNow(context);
    expect((await client.outbox(context).list()).every((record) => record.pending === null)).toBe(true);
  });

  it('refuses a manifest with a weak entity tag before any download', async () => {
    const { client, context } = account;
    const { canvasId } = await seedImageCanvas(standin, account.session.email, 1000);
    await standinControl(standin, 'faults', { method: 'GET', path: `/canvases/${canvasId}/manifest`, mutate: { headers: { etag: 'W/"abc"' } }, times: 1 });
    const before = (await account.host.calls()).length;
    await expect(client.downloadCanvas(canvasId, context)).rejects.toThrow('Invalid cloud revision');
    expect((await account.host.calls()).slice(before).map((call) => call.name)).toEqual(['cloud_outbox_get', 'cloud_api_request']);
  });

  it('opens a live canvas through its endpoint set', async () => {
    const { client, context } = account;
    const { canvasId } = await seedImageCanvas(standin, account.session.email, 1000);
    const listed = (await client.listCanvases(context)).find((entry) => entry.canvasId === canvasId)!;
    const live = client.liveApi(canvasId, context);
    const opening = await live.open(listed.revision);
    expect(opening).toMatchObject({ seq: 0, live: true });
    const [binding] = opening.manifest.assets;
    await live.hydrate(binding);
    expect(account.bridge.assetUrl(binding.localAssetId)).toContain('cloudasset');
  });
});
