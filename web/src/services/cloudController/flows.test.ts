import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { systemClock } from '../cloudSync/clock';
import { currentLanguage, setLanguage } from '../../base/i18n';
import { readDiagnostics, setDiagnosticsEnvironment } from '../cloudSync/diagnostics';
import { parseBinding } from '../live/protocol';
import { CloudClient, type OutboxCanvas } from '../cloudSync/client';
import { createCanvas, type Canvas } from '../../base/model/document';
import { MemoryStorage } from '../../testing/workspaceTestSupport';
import { liveSourceKey } from './switching';
import { ACCOUNT, FakeLiveSession, fixture, testCanvas, testId, until, workspaceOf, World, type Fixture } from '../../testing/testWorld';
import type { CloudControllerOptions } from './types';

let open: Fixture | undefined;
let diagnostics: MemoryStorage;
beforeEach(() => {
  setLanguage('zh-CN');
  FakeLiveSession.status = 'synced';
  diagnostics = new MemoryStorage();
  setDiagnosticsEnvironment({ storage: () => diagnostics, now: () => Date.now(), online: () => true });
});
afterEach(() => {
  open?.detach();
  open = undefined;
  setDiagnosticsEnvironment(undefined);
});

async function started(world = new World(), options: Partial<CloudControllerOptions> = {}): Promise<Fixture> {
  open = fixture(world, options);
  const f = open;
  await until(() => f.controller.view().state.activity === null && f.store.getState().workspace !== null && f.controller.view().state.quota !== null, 'start-up');
  return f;
}

const view = (f: Fixture) => f.controller.view();
const idle = (f: Fixture) => until(() => view(f).state.activity === null && !f.store.getState().switching, 'idle');

/** A world whose account workspace holds the canvases, with the account workspace shown. */
async function inAccount(world: World, ...rest: (Canvas | Partial<CloudControllerOptions>)[]): Promise<Fixture> {
  const options = (rest[0] !== undefined && !('items' in rest[0]) ? rest.shift() : {}) as Partial<CloudControllerOptions>;
  world.account = workspaceOf(...(rest as Canvas[]));
  const f = await started(world, options);
  await f.controller['selectAccount']();
  await idle(f);
  expect(f.store.getState().scopeKey).toBe(`account:production:${ACCOUNT}`);
  return f;
}

function activeName(f: Fixture): string | undefined {
  const document = f.store.current;
  return document?.projects.find((canvas) => canvas.id === document.activeProjectId)?.name;
}

describe('canvas list and opening', () => {
  it('lists the server canvases; unnamed ones by position; no local canvas among the rows', async () => {
    const world = new World(workspaceOf(testCanvas('Trip', 1)));
    world.putServer(testCanvas('Moodboard', 2));
    world.putServer(testCanvas('', 1), { name: '' });
    const f = await started(world);
    expect(view(f).state.canvases.map((row) => [row.title, row.kind, row.cached])).toEqual([
      ['Moodboard', 'cloud', false],
      ['云画布 2', 'cloud', false],
    ]);
    expect(view(f).legacyCanvases.map((row) => row.title)).toEqual(['Trip']);
    expect(view(f).legacyKnown).toBe(true);
    expect(view(f).state.signedIn).toBe(true);
  });

  it('writes the rows’ times and numbered titles in the language shown when they are read, also after a switch', async () => {
    const world = new World();
    world.putServer(testCanvas('Moodboard', 2), { updatedAt: 1_800_000_000 });
    world.putServer(testCanvas('', 1), { name: '' });
    // As the main view has it: the page's current language.
    const f = await started(world, { language: currentLanguage });
    const shown = () => view(f).state.canvases.map((row) => [row.title, row.updatedAt]);
    const written = (language: 'zh-CN' | 'zh-TW' | 'en') => new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(1_800_000_000_000);
    expect(shown()[0]).toEqual(['Moodboard', written('zh-CN')]);
    expect(shown()[1][0]).toBe('云画布 2');
    for (const language of ['en', 'zh-TW', 'zh-CN'] as const) {
      setLanguage(language);
      const title = { en: 'Cloud canvas 2', 'zh-TW': '雲端畫布 2', 'zh-CN': '云画布 2' }[language];
      expect([shown()[0], shown()[1][0]], language).toEqual([['Moodboard', written(language)], title]);
    }
  });

  it.each([
    ['read', true],
    ['failed', false],
  ] as const)('counts the canvases the device keeps for the account as settled once their read has %s, not before', async (outcome, cached) => {
    const world = new World();
    const canvas = testCanvas('Kept', 1);
    world.account = workspaceOf(canvas);
    world.putServer(canvas);
    const { release } = world.holdCommand(
      'cloud_inactive_canvas_catalog',
      outcome === 'failed'
        ? () => {
            throw new Error('database is locked');
          }
        : undefined,
    );
    const f = await started(world);
    // The list is known, the kept canvases not yet: the canvas looks like one only on the server.
    expect(view(f).accountSettled).toBe(false);
    expect(view(f).state.canvases.map((row) => [row.id, row.cached])).toEqual([[canvas.id, false]]);
    release();
    await until(() => view(f).accountSettled, 'the read of the kept canvases ended');
    expect(view(f).state.canvases.map((row) => [row.id, row.cached])).toEqual([[canvas.id, cached]]);
    expect(f.store.getState().scopeKey).toBe('local');
  });

  it('reads the canvases the device keeps for the account without waiting for the shown workspace to load', async () => {
    const world = new World();
    const canvas = testCanvas('Kept', 1);
    world.account = workspaceOf(canvas);
    world.putServer(canvas);
    const { release } = world.holdCommand('load_workspace');
    open = fixture(world);
    const f = open;
    await until(() => view(f).state.quota !== null && world.shell.callsOf('cloud_inactive_canvas_catalog').length === 1, 'the account data and the kept canvases asked');
    expect(f.store.current).toBeNull();
    release();
    await until(() => view(f).accountSettled && f.store.current !== null, 'the workspace loaded and the kept canvases read');
    expect(view(f).state.canvases.map((row) => [row.id, row.cached])).toEqual([[canvas.id, true]]);
    expect(world.shell.callsOf('cloud_inactive_canvas_catalog')).toHaveLength(1);
  });

  it('opens a server canvas on this device by downloading it into the account workspace', async () => {
    const world = new World();
    const canvas = testCanvas('Moodboard', 2);
    world.putServer(canvas);
    const f = await started(world);
    await expect(f.controller.openCanvas(canvas.id)).resolves.toBe(true);
    expect(view(f).state.notice).toEqual({ message: '云画布已在这台设备上打开。', error: false });
    expect(f.store.getState().scopeKey).toBe(`account:production:${ACCOUNT}`);
    await until(() => view(f).state.currentCanvas?.status === 'synced', 'synced status');
    const row = view(f).state.canvases.find((entry) => entry.id === canvas.id);
    expect(row).toMatchObject({ cached: true, active: true, kind: 'cloud', status: 'synced' });
  });

  it('opens a live server canvas live', async () => {
    const world = new World();
    const canvas = testCanvas('Team board', 1);
    world.putServer(canvas, { live: true, slotOccupied: true });
    const f = await started(world);
    await expect(f.controller.openCanvas(canvas.id)).resolves.toBe(true);
    expect(view(f).state.notice?.message).toBe('云画布已打开。');
    expect(world.bindings.get(canvas.id)).toBe(world.server.get(canvas.id)?.revision);
    await until(() => view(f).state.currentCanvas?.status === 'live', 'live status');
    expect(view(f).liveEnabled).toBe(true);
    expect(view(f).isLiveCanvas(canvas.id)).toBe(true);
  });

  it('does not download a changed canvas that has a pending change here: it is a conflict until resolved', async () => {
    const world = new World();
    const canvas = testCanvas('Shared', 1);
    const f = await inAccount(world, canvas);
    const server = world.putServer({ ...canvas, name: 'Changed elsewhere' });
    world.outbox.set(canvas.id, world.pending(canvas, 'r0'));
    await f.controller['remoteCheck']([{ canvasId: canvas.id, revision: server.revision }]);
    expect(world.apiPaths().filter((path) => path.includes('/manifest'))).toEqual([]);
    await until(() => view(f).state.currentCanvas?.status === 'conflict', 'conflict');
    world.outbox.set(canvas.id, { canvasId: canvas.id, localProjectId: canvas.id, pending: null, blocked: null, baseRevision: server.revision });
    await f.controller['readActiveRecord']();
    expect(view(f).state.currentCanvas?.status).toBe('synced');
  });

  it('downloads canvases changed elsewhere in the background and keeps the shown canvas active', async () => {
    const world = new World();
    const shown = testCanvas('Shown', 1);
    const other = testCanvas('Other', 1);
    const f = await inAccount(world, shown, other);
    const newer = world.putServer({ ...other, name: 'Other, edited elsewhere' });
    const added = world.putServer(testCanvas('New elsewhere', 2));
    await f.controller['remoteCheck']([
      { canvasId: other.id, revision: newer.revision },
      { canvasId: added.project.id, revision: added.revision },
    ]);
    expect(f.store.current?.projects.map((canvas) => canvas.name)).toEqual(['Shown', 'Other, edited elsewhere', 'New elsewhere']);
    expect(activeName(f)).toBe('Shown');
  });

  it('downloads the same changed revision at most once a minute', async () => {
    const world = new World();
    const canvas = testCanvas('Synced', 1);
    let now = 0;
    const f = await inAccount(world, { clock: { ...systemClock, now: () => now } }, canvas);
    const server = world.putServer({ ...canvas, name: 'Newer' });
    world.gates.clear();
    now = 1_000_000;
    const manifests = () => world.apiPaths().filter((path) => path.endsWith('/manifest')).length;
    const missing = { ...server, revision: 'r-missing' };
    world.server.delete(canvas.id);
    await f.controller['remoteCheck']([{ canvasId: canvas.id, revision: missing.revision }]);
    expect(manifests()).toBe(1);
    expect(view(f).state.notice?.message).toBe('部分云端更改尚未下载，本机内容已保留。稍后会再次检查。');
    now += 30_000;
    await f.controller['remoteCheck']([{ canvasId: canvas.id, revision: missing.revision }]);
    expect(manifests()).toBe(1);
    world.server.set(canvas.id, server);
    await f.controller['remoteCheck']([{ canvasId: canvas.id, revision: server.revision }]);
    expect(manifests()).toBe(2);
    expect(activeName(f)).toBe('Newer');
    now += 31_000;
    await f.controller['remoteCheck']([{ canvasId: canvas.id, revision: missing.revision }]);
    expect(manifests()).toBe(3);
  });

  it('resolves a confirmed conflict by keeping a local copy and taking the server version', async () => {
    const world = new World();
    const canvas = testCanvas('Plan', 1);
    const f = await inAccount(world, canvas);
    world.putServer({ ...canvas, name: 'Plan' });
    world.outbox.set(canvas.id, { ...world.pending({ ...canvas, name: 'Plan' }, 'r0'), blocked: 'conflict' });
    await f.controller['readActiveRecord']();
    expect(view(f).state.currentCanvas).toEqual({ status: 'conflict', canResolveConflict: true });
    await f.controller.resolveConflict();
    expect(view(f).state.notice?.message).toBe('已保留本机冲突副本，并取得云端版本。');
    expect(view(f).state.canvases.map((row) => row.title)).toContain('Plan (local copy)');
    expect(view(f).state.currentCanvas?.status).toBe('synced');
  });

  it.each([
    ['fits', 2, 1_000, true],
    ['would pass the 8 MiB limit', 5, 1_000_000, false],
  ] as const)('a live conflict whose local version %s: kept as a copy before the cloud version is taken, or nothing resolved', async (_name, notes, chars, resolved) => {
    const world = new World();
    const canvas = testCanvas('Live plan', 1);
    world.putServer(canvas, { live: true, slotOccupied: true });
    world.bindings.set(canvas.id, world.server.get(canvas.id)?.revision as string);
    const f = await inAccount(world, canvas);
    await until(() => world.sessions.some((session) => session.options.canvasId === canvas.id), 'live session');
    const live = world.sessions.find((session) => session.options.canvasId === canvas.id) as FakeLiveSession;
    // Notes of two bytes a character, each within the 2 MiB a saved text keeps.
    const note = (n: number) => ({ ...canvas.items[0], id: testId(), content: 'é'.repeat(chars), y: n * 200 });
    live.recovery = { ...canvas, items: [...canvas.items, ...Array.from({ length: notes }, (_, n) => note(n + 1))] };
    await f.controller.resolveConflict();
    const copies = f.store.current?.projects.filter((entry) => entry.id !== canvas.id) ?? [];
    expect([live.resolved, copies.length]).toEqual(resolved ? [['use-cloud'], 1] : [[], 0]);
    expect(view(f).state.notice).toMatchObject(resolved ? { error: false, message: '已保留本机冲突副本，并取得云端版本。' } : { error: true, message: '画布太大' });
  });

  it('refuses to resolve anything but a confirmed conflict', async () => {
    const world = new World();
    const canvas = testCanvas('Plan', 1);
    const f = await inAccount(world, canvas);
    world.outbox.set(canvas.id, world.pending(canvas, 'r0'));
    await f.controller.resolveConflict();
    expect(view(f).state.notice).toMatchObject({ error: true, message: '操作未完成，本机内容已保留。请检查网络后重试。' });
  });
});

describe('the work held until the first paint', () => {
  it('reads the kept canvases before, and starts the sync watch, the record read and the local canvases\' read only after: a canvas changed elsewhere is then downloaded', async () => {
    const world = new World();
    const canvas = testCanvas('Kept', 1);
    world.account = workspaceOf(canvas);
    const kept = world.putServer(canvas);
    world.outbox.set(canvas.id, { canvasId: canvas.id, localProjectId: canvas.id, pending: null, blocked: null, baseRevision: kept.revision });
    world.putServer({ ...canvas, name: 'Kept, edited elsewhere' });
    let paint!: () => void;
    const firstPaint = new Promise<void>((resolve) => (paint = resolve));
    const f = await started(world, { firstPaint });
    // Visible: a running watch polls the server's list at once.
    f.page.isHidden = false;
    const count = (command: string) => world.shell.callsOf(command).length;
    // The kept canvases are read while the local workspace is shown: they decide what opens.
    await until(() => view(f).accountSettled, 'the kept canvases read');
    expect(count('cloud_inactive_canvas_catalog')).toBe(1);
    await f.controller.selectAccount(canvas.id);
    await idle(f);
    expect(activeName(f)).toBe('Kept');
    expect([count('cloud_outbox_list'), count('cloud_outbox_get'), count('cloud_inactive_canvas_catalog')]).toEqual([0, 0, 1]);
    expect(view(f).state.currentCanvas?.status).toBe('local_only');

    paint();
    await until(() => activeName(f) === 'Kept, edited elsewhere', 'the canvas changed elsewhere downloaded');
    await until(() => view(f).state.currentCanvas?.status === 'synced', 'the record read');
    expect(count('cloud_outbox_list')).toBeGreaterThan(0);
    expect(count('cloud_inactive_canvas_catalog')).toBeGreaterThan(1);
  });
});

describe('canvases kept only on this device', () => {
  it('while the server list cannot be read, only canvases the outbox knows never reached the cloud are kept only on this device', async () => {
    const world = new World();
    const synced = testCanvas('Synced', 1);
    const live = testCanvas('Live', 1);
    const copy = testCanvas('Synced（本机恢复副本）', 1);
    const sent = testCanvas('Sent, not acknowledged', 1);
    world.account = workspaceOf(live, synced, copy, sent);
    world.outbox.set(synced.id, { canvasId: synced.id, localProjectId: synced.id, pending: null, blocked: null, baseRevision: 'r1' });
    world.outbox.set(sent.id, world.pending(sent, null));
    world.bindings.set(live.id, 'on:0:r2');
    world.unavailable = /^GET \/(quota|canvases)$/;
    open = fixture(world);
    const f = open;
    await until(() => f.store.getState().workspace !== null && view(f).state.activity === null, 'start-up');
    await f.controller.selectAccount(live.id);
    await until(() => !f.store.getState().switching && f.store.getState().scopeKey !== 'local', 'the account workspace shown');
    const kinds = () => view(f).state.canvases.map((row) => `${row.title}: ${row.kind}`);
    await until(() => world.shell.callsOf('cloud_outbox_list').length > 0 && kinds().includes('Synced（本机恢复副本）: local'), 'the outbox read');
    expect(view(f).state.quota).toBeNull();
    expect(kinds()).toEqual(['Live: cloud', 'Synced: cloud', 'Synced（本机恢复副本）: local', 'Sent, not acknowledged: local']);
  });
});

describe('the account workspace opened', () => {
  it('takes its live bindings from the select that opens it, without reading them apart; a damaged one fails the opening', async () => {
    const world = new World();
    const live = testCanvas('Live', 1);
    world.putServer(live, { live: true, slotOccupied: true });
    world.bindings.set(live.id, 'on:0:r2');
    const f = await inAccount(world, live);
    expect(world.shell.callsOf('cloud_live_bindings')).toEqual([]);
    expect(f.controller.registry.getBinding(live.id)).toBe('on:0:r2');
    f.detach();

    const back = await started(new World());
    back.world.account = workspaceOf(live);
    back.world.bindings.set('not a canvas', 'on:0:r2');
    await expect(back.controller.selectAccount()).rejects.toThrow('Invalid cloud identifier');
    expect(back.store.getState().scopeKey).toBe('local');
  });
});

describe('uploading and live mode', () => {
  it('converts a local canvas: copy, upload, open live; an unchanged canvas converted again reaches the same cloud canvas', async () => {
    const local = testCanvas('Trip', 2);
    const world = new World(workspaceOf(local));
    const f = await started(world);
    await f.controller.upload(local.id, 'local', true);
    expect(view(f).state.notice?.message).toBe('云画布已打开。');
    const destination = JSON.parse(f.storage.getItem(liveSourceKey(ACCOUNT, local.id)) ?? '{}').destination as string;
    expect(world.server.has(destination)).toBe(true);
    expect(world.bindings.has(destination)).toBe(true);
    expect(view(f).state.canvases.find((row) => row.id === destination)).toMatchObject({ title: 'Trip', kind: 'cloud', live: true, active: true });
    // The canvas became known to the list only after it was opened: its live session still starts.
    await until(() => world.sessions.some((session) => session.options.canvasId === destination), 'live session');
    await until(() => view(f).state.currentCanvas?.status === 'live', 'live status');

    await f.controller.upload(local.id, 'local', true);
    expect(world.server.size).toBe(1);
    expect([...world.server.keys()]).toEqual([destination]);
    expect(view(f).legacyCanvases.find((row) => row.id === `local:${local.id}`)?.hasCloudCopy).toBe(true);
  });

  it('an edited local canvas goes to a new cloud canvas', async () => {
    const local = testCanvas('Trip', 2);
    const world = new World(workspaceOf(local));
    const f = await started(world);
    await f.controller.upload(local.id, 'local', true);
    await f.controller.viewLocal();
    f.store.change((workspace) => ({ ...workspace, projects: workspace.projects.map((canvas) => ({ ...canvas, name: 'Trip 2' })) }));
    await f.store.flush();
    await f.controller.upload(local.id, 'local', true);
    expect(world.server.size).toBe(2);
  });

  it('at the live limit an upload fails with the limit message after reading only the quota and the list', async () => {
    const local = testCanvas('Trip', 1);
    const world = new World(workspaceOf(local));
    world.quota = { ...world.quota, liveCanvasLimit: 2, liveCanvasCount: 2 };
    const f = await started(world);
    world.api = [];
    await f.controller.upload(local.id, 'local');
    expect(view(f).state.notice).toEqual({ message: '云画布数量已达上限。可以删除不再需要的云画布后再试。', error: true, detail: 'live_canvas_limit' });
    expect(world.apiPaths()).toEqual(['GET /quota', 'GET /canvases?limit=100']);
    expect(world.shell.callsOf('cloud_copy_local_project')).toEqual([]);
  });

  it('at the live limit a canvas that already occupies a slot can still be enabled', async () => {
    const world = new World();
    const canvas = testCanvas('Paused', 1);
    world.putServer(canvas, { livePaused: true, slotOccupied: true, generation: 2 });
    world.quota = { ...world.quota, liveCanvasLimit: 1, liveCanvasCount: 1 };
    const f = await started(world);
    await f.controller.toggleCanvas(canvas.id, true, true);
    expect(parseBinding(world.bindings.get(canvas.id))).toMatchObject({ enabled: true, generation: 2 });
    expect(world.server.get(canvas.id)?.live).toBe(true);
    expect(f.store.current?.activeProjectId).toBe(canvas.id);
  });

  it('opening live a canvas with unsynced edits keeps them as a recovery copy', async () => {
    const world = new World();
    const other = testCanvas('Other', 1);
    const canvas = testCanvas('Plan', 1);
    const f = await inAccount(world, other, canvas);
    world.putServer({ ...canvas, items: [] }, { live: true, slotOccupied: true });
    // Held back by a quota block, so the sync engine leaves it alone.
    world.outbox.set(canvas.id, { ...world.pending(canvas, 'r0'), blocked: 'quota_exceeded' });
    await f.controller.refresh();
    await f.controller.toggleCanvas(canvas.id, true, true);
    expect(view(f).state.notice?.message).toBe('云画布已打开。此设备未同步的修改已另存为恢复副本。');
    expect(f.store.current?.projects.map((entry) => entry.name)).toEqual(['Other', 'Plan', 'Plan（本机恢复副本）']);
    expect(f.store.current?.projects[1].items).toHaveLength(0);
    expect(f.store.current?.projects[2].items).toHaveLength(1);
    expect(f.store.current?.activeProjectId).toBe(canvas.id);
  });

  it('opens the active canvas live by itself once the server says it is live', async () => {
    const world = new World();
    const canvas = testCanvas('Plan', 1);
    const f = await inAccount(world, canvas);
    world.putServer(canvas, { live: true, slotOccupied: true });
    await f.controller.refresh();
    await until(() => world.bindings.has(canvas.id), 'opened live');
    await idle(f);
    expect(view(f).state.notice?.message).toBe('云画布已打开。此设备未同步的修改已另存为恢复副本。');
    await until(() => view(f).state.currentCanvas?.status === 'live', 'live');
  });

  it('follows a canvas whose live mode was switched on elsewhere, without taking over the active canvas', async () => {
    const world = new World();
    const first = testCanvas('First', 1);
    const shared = testCanvas('Shared', 1);
    world.putServer(first);
    const entry = world.putServer(shared);
    world.outbox.set(first.id, { canvasId: first.id, localProjectId: first.id, pending: null, blocked: null, baseRevision: world.server.get(first.id)?.revision ?? null });
    world.outbox.set(shared.id, { canvasId: shared.id, localProjectId: shared.id, pending: null, blocked: null, baseRevision: entry.revision });
    const f = await inAccount(world, shared, first);
    entry.live = true;
    entry.generation = 3;
    entry.slotOccupied = true;
    await f.controller.refresh();
    await until(() => world.bindings.has(shared.id), 'followed');
    await idle(f);
    expect(parseBinding(world.bindings.get(shared.id))).toMatchObject({ enabled: true, generation: 3 });
    expect(f.store.current?.activeProjectId).toBe(shared.id);
  });

  it('adds a canvas to the account workspace and makes it active', async () => {
    const world = new World();
    const f = await started(world);
    const made = createCanvas('New board');
    await expect(f.controller.addLocalCanvas(() => made)).resolves.toBe(true);
    expect(f.store.getState().scopeKey).toBe(`account:production:${ACCOUNT}`);
    expect(f.store.current?.activeProjectId).toBe(made.id);
    world.quota = { ...world.quota, liveCanvasLimit: 0 };
    await f.controller.refresh();
    await expect(f.controller.addLocalCanvas(() => createCanvas('x'))).rejects.toMatchObject({ code: 'live_canvas_limit' });
    expect(readDiagnostics().some((entry) => entry.op === 'adding_canvas')).toBe(true);
  });

  it('makes the added canvas only once the account workspace is selected, awaiting a maker that imports media', async () => {
    const world = new World();
    const f = await started(world);
    expect(f.store.getState().scopeKey).toBe('local');
    const modes: (string | null)[] = [];
    const made = createCanvas('With pictures');
    const added = f.controller.addLocalCanvas(async () => {
      modes.push(f.bridge.guard.workspaceMode);
      await Promise.resolve();
      return made;
    });
    await expect(added).resolves.toBe(true);
    expect(modes).toEqual(['cloud']);
    expect(f.store.current?.activeProjectId).toBe(made.id);
    expect(f.store.current?.projects.find((canvas) => canvas.id === made.id)?.name).toBe('With pictures');
  });

  it('builds the welcome canvas in the account workspace, awaiting a builder that imports its pictures', async () => {
    const welcomeId = testId();
    const world = new World();
    world.profile = { profile: null, welcomeCanvasId: welcomeId };
    const modes: (string | null)[] = [];
    const build = async (id: string) => {
      modes.push(f.bridge.guard.workspaceMode);
      await Promise.resolve();
      return { ...testCanvas('欢迎', 3), id };
    };
    const f = fixture(world, { buildWelcomeCanvas: build });
    open = f;
    await until(() => world.bindings.has(welcomeId) && view(f).welcome === 'idle' && view(f).state.activity === null, 'welcome');
    expect(modes).toEqual(['cloud']);
    expect(f.store.current?.projects.find((canvas) => canvas.id === welcomeId)?.items).toHaveLength(3);
  });

  it('deletes a cloud canvas; deleting the last one leaves a new empty canvas', async () => {
    const world = new World();
    const canvas = testCanvas('Only', 1);
    world.putServer(canvas, { live: true, slotOccupied: true });
    world.bindings.set(canvas.id, world.server.get(canvas.id)?.revision as string);
    const f = await inAccount(world, canvas);
    await expect(f.controller.deleteCloudCanvas(canvas.id)).resolves.toBe(true);
    expect(view(f).state.notice?.message).toBe('云画布已删除。');
    expect(world.server.has(canvas.id)).toBe(false);
    expect(f.store.current?.projects.map((entry) => entry.name)).toEqual(['我的第一个画布']);
    expect(view(f).state.canvases.some((row) => row.id === canvas.id)).toBe(false);
  });

  it('refuses to delete a cloud canvas with an unsent change, before any request', async () => {
    const world = new World();
    const canvas = testCanvas('Busy', 1);
    world.putServer(canvas);
    const f = await inAccount(world, canvas);
    world.outbox.set(canvas.id, world.pending(canvas, 'r0'));
    world.api = [];
    await expect(f.controller.deleteCloudCanvas(canvas.id)).resolves.toBe(false);
    expect(view(f).state.notice?.message).toBe('本机还有待同步或冲突的修改。请同步或保留副本后再关闭。');
    expect(world.api).toEqual([]);
    expect(world.server.has(canvas.id)).toBe(true);
  });

  it('restores a history checkpoint as a new cloud canvas', async () => {
    const world = new World();
    const canvas = testCanvas('Story', 2);
    world.putServer(canvas, { live: true, slotOccupied: true });
    world.bindings.set(canvas.id, world.server.get(canvas.id)?.revision as string);
    world.history.set(canvas.id, [{ seq: 4, createdAt: 1_700_000_100, project: { ...canvas, items: canvas.items.slice(0, 1) } }]);
    const f = await inAccount(world, canvas);
    await f.controller.loadHistory();
    expect(view(f).state.history).toEqual([{ seq: 4, createdAt: 1_700_000_100 }]);
    expect(view(f).state.historyCanvasId).toBe(canvas.id);
    await f.controller.restoreCheckpoint(4);
    expect(view(f).state.notice?.message).toBe('已打开历史副本。原云画布仍可从侧栏打开。');
    expect(activeName(f)).toBe('Story（历史副本）');
    const copyId = f.store.current?.activeProjectId as string;
    expect(copyId).not.toBe(canvas.id);
    expect(world.server.get(copyId)?.live).toBe(true);
    expect(world.bindings.has(copyId)).toBe(true);
  });

  it('prepares the welcome canvas once per account, converting an untouched local canvas', async () => {
    const welcomeId = testId();
    const world = new World();
    world.profile = { profile: null, welcomeCanvasId: welcomeId };
    const build = (id: string) => ({ ...testCanvas('欢迎', 3), id });
    const f = await started(world, { buildWelcomeCanvas: build });
    await until(() => world.bindings.has(welcomeId) && view(f).welcome === 'idle' && view(f).state.activity === null, 'welcome');
    expect(world.server.get(welcomeId)?.live).toBe(true);
    expect(world.apiPaths()).toContain('POST /account/welcome/complete');
    expect(f.store.current?.projects.map((canvas) => canvas.id)).toEqual([welcomeId]);
    expect(view(f).onboardingReady).toBe(true);
    const localId = world.local?.projects[0].id as string;
    expect(JSON.parse(f.storage.getItem(liveSourceKey(ACCOUNT, localId)) ?? '{}').destination).toBe(welcomeId);
    const completions = world.apiPaths().filter((path) => path.endsWith('/welcome/complete')).length;
    world.profile = { profile: null, welcomeCanvasId: welcomeId };
    await f.controller['refreshAccountData'](f.controller.context(new AbortController()));
    await idle(f);
    expect(world.apiPaths().filter((path) => path.endsWith('/welcome/complete')).length).toBe(completions);
  });

  it('skips the welcome canvas when no live slot is free, and without a builder', async () => {
    for (const [quota, options] of [
      [{ liveCanvasLimit: 1, liveCanvasCount: 1 }, { buildWelcomeCanvas: () => createCanvas('w') }],
      [{}, {}],
    ] as const) {
      const world = new World();
      world.quota = { ...world.quota, ...quota };
      world.profile = { profile: null, welcomeCanvasId: testId() };
      const f = await started(world, options);
      await until(() => world.apiPaths().filter((path) => path.startsWith('GET /canvases')).length >= 2 && view(f).state.activity === null, 'welcome attempt');
      expect(view(f).welcome).toBe('idle');
      expect(view(f).state.notice).toBeNull();
      expect(world.server.size).toBe(0);
      f.detach();
      open = undefined;
    }
  });

  it('exports and deletes canvases of the local workspace, returning to the account workspace', async () => {
    const keep = testCanvas('Keep', 1);
    const drop = testCanvas('Drop', 1);
    const world = new World(workspaceOf(keep, drop));
    const exported: string[] = [];
    const cloud = testCanvas('Cloud', 1);
    world.account = workspaceOf(cloud);
    // The save dialog is cancelled for the canvas named "Keep".
    const f = await started(world, { exportPackage: async (canvas) => canvas.name !== 'Keep' && exported.push(canvas.name) > 0 });
    await f.controller['selectAccount']();
    await expect(f.controller.exportLocal(drop.id)).resolves.toBe(true);
    expect(exported).toEqual(['Drop']);
    await expect(f.controller.exportLocal(keep.id)).resolves.toBe(false);
    expect(exported).toEqual(['Drop']);
    expect(f.store.getState().scopeKey).toBe(`account:production:${ACCOUNT}`);
    await f.controller.deleteLocal(drop.id);
    expect(world.checkpoints).toHaveLength(1);
    expect(world.local?.projects.map((canvas) => canvas.name)).toEqual(['Keep']);
    expect(f.store.current?.activeProjectId).toBe(cloud.id);
    await expect(f.controller.deleteLocal(drop.id)).rejects.toMatchObject({ code: 'missing_local_canvas' });
    await f.controller.viewLocal();
    expect(f.store.getState().scopeKey).toBe('local');
    expect(f.bridge.guard.assetsDir).toBe('/library/assets');
  });
});

describe('operations and the session', () => {
  it('no view drawn after the start-up check finds a session shows the check finished while signed out', async () => {
    // The main view goes back to the sign-in page as soon as it sees the check settled without a
    // session, so a view drawn between the two would sign a signed-in user out.
    // The check is asked as the controller attaches, so its read is wrapped before.
    const startup = CloudClient.prototype.startupSession;
    const drawn: string[] = [];
    const wrapped = vi.spyOn(CloudClient.prototype, 'startupSession').mockImplementation(async function (this: CloudClient) {
      const found = await startup.call(this);
      const f = open!;
      // The page draws again after any change, at whatever turn it comes: draw at every turn.
      void (async () => {
        for (let turn = 0; turn < 20; turn += 1) {
          f.page.fire('online');
          const { activity, signedIn } = view(f).state;
          drawn.push(`${activity ?? 'settled'}, ${signedIn ? 'signed in' : 'signed out'}`);
          await Promise.resolve();
        }
      })();
      return found;
    });
    open = fixture(new World());
    const f = open;
    await until(() => view(f).state.signedIn && drawn.length === 20, 'the session adopted').finally(() => wrapped.mockRestore());
    expect(drawn).not.toContain('settled, signed out');
    expect(drawn[0]).toBe('checking, signed out');
  });

  it('asks for the account data and the kept canvases before a view that draws on hearing of the session', async () => {
    // A view draws in the turn after it hears of a change, and for as long as the drawing takes
    // nothing else of the page runs: the reads the session starts must already be on their way.
    // The check answers once the workspace shown has loaded, as it does in the program.
    const world = new World();
    const status = world.shell.handlers.cloud_auth_status;
    let answer!: () => void;
    const loaded = new Promise<void>((resolve) => (answer = resolve));
    world.shell.handlers.cloud_auth_status = async (args, options) => {
      await loaded;
      return status(args, options);
    };
    open = fixture(world);
    const f = open;
    await until(() => f.store.current !== null, 'the workspace loaded');
    let sent: string[] | undefined;
    const stop = f.controller.subscribe(() => {
      if (sent !== undefined || !view(f).state.signedIn) return;
      sent = [];
      queueMicrotask(() => {
        sent = f.world.shell.calls.flatMap(({ command, args }) => {
          if (command === 'cloud_inactive_canvas_catalog') return [command];
          if (command !== 'cloud_api_request') return [];
          const { method, path } = args as { method: string; path: string };
          return [`${method} ${path.replace(/\?.*$/, '')}`];
        });
      });
    });
    answer();
    await until(() => view(f).state.quota !== null, 'the account data');
    stop();
    expect(sent).toEqual(expect.arrayContaining(['GET /quota', 'GET /canvases', 'cloud_inactive_canvas_catalog']));
  });

  it.each([
    ['the profile', /^GET \/account\/profile$/],
    ['the collaborations', /^GET \/collaborations$/],
    ['the canvas list', /^GET \/canvases\?/],
  ])('asks again for %s when a workspace switch cut the start-up read short', async (_what, path) => {
    const world = new World();
    world.account = workspaceOf(testCanvas('Trip', 1));
    world.putServer(testCanvas('Moodboard', 1));
    const gate = world.hold(path);
    open = fixture(world);
    const f = open;
    await gate.entered;
    // Opening a canvas as the list arrives moves the native generation under the read in flight
    // (a canvas opens once the workspace shown has loaded).
    await until(() => f.store.current !== null, 'the workspace loaded');
    await f.controller['selectAccount']();
    gate.release();
    await until(() => view(f).state.quota !== null && view(f).state.profile !== null && view(f).state.collaborations !== null, 'account data');
    expect(view(f).onboardingReady).toBe(true);
    expect(view(f).state.canvases.map((row) => row.title)).toContain('Moodboard');
    expect(world.apiPaths().filter((call) => path.test(call))).toHaveLength(2);
  });

  it('cancelling an upload shows the cancel notice, pauses sync and leaves the outbox as the step left it', async () => {
    const local = testCanvas('Trip', 1);
    const world = new World(workspaceOf(local));
    const f = await started(world);
    const gate = world.hold(/^POST \/canvases\/.+\/commits$/);
    const upload = f.controller.upload(local.id, 'local');
    await gate.entered;
    expect(view(f).state.activity).toBe('uploading');
    f.controller.cancel();
    gate.release();
    await upload;
    await idle(f);
    expect(view(f).state.notice).toEqual({ message: '操作已取消，本机内容已保留。', error: false });
    expect(view(f).state.syncPaused).toBe(true);
    const [record] = [...world.outbox.values()];
    expect(record.pending).not.toBeNull();
    expect(world.bindings.size).toBe(0);
    await f.controller.resumeSync();
    expect(view(f).state.notice?.message).toBe('已继续云端同步。');
    expect(view(f).state.syncPaused).toBe(false);
  });

  it('refuses a second operation: with a failure to pass on it shows the busy notice, otherwise it is skipped', async () => {
    const world = new World();
    const f = await started(world);
    const gate = world.hold(/^GET \/quota$/);
    const refreshing = f.controller.refresh();
    await gate.entered;
    await f.controller.loadHistory('x');
    expect(view(f).state.notice).toBeNull();
    await expect(f.controller.viewLocal()).rejects.toThrow('Cancelled: busy with refreshing');
    expect(view(f).state.notice).toEqual({ message: '另一项云端操作还在进行，请稍候再试。', error: true });
    expect(readDiagnostics().at(-1)).toMatchObject({ outcome: 'error', op: 'refreshing', note: 'Busy with refreshing' });
    gate.release();
    await refreshing;
  });

  it('signs out to the local workspace and signs in again through the browser', async () => {
    const world = new World();
    world.account = workspaceOf(testCanvas('Cloud', 1));
    const f = await started(world);
    await f.controller['selectAccount']();
    await f.controller.signOut();
    expect(view(f).state).toMatchObject({ signedIn: false, notice: { message: '已退出账号。', error: false }, canvases: [] });
    expect(f.store.getState().scopeKey).toBe('local');
    await f.controller.signInBrowser();
    expect(view(f).state).toMatchObject({ signedIn: true, syncPaused: false });
    expect(view(f).state.quota).not.toBeNull();
    await f.controller.signInBrowser();
    expect(view(f).state.notice?.error).toBe(true);
  });

  it('shows the sign-in address while the browser sign-in waits without a browser', async () => {
    const world = new World();
    world.accountId = null;
    world.browserOpens = false;
    open = fixture(world);
    const f = open;
    await until(() => view(f).state.activity === null && f.store.getState().workspace !== null, 'start-up');
    let callback!: () => void;
    const finish = world.shell.handlers.cloud_auth_browser_finish;
    world.shell.handlers.cloud_auth_browser_finish = (args, options) => new Promise((resolve) => (callback = () => resolve(finish(args, options))));
    const signingIn = f.controller.signInBrowser();
    await until(() => view(f).state.signInAddress !== null, 'the sign-in address');
    expect(view(f).state.signInAddress).toBe('https://cloud.test/auth?desktop=01234567-89ab-cdef-0123-456789abcdef');
    expect(view(f).state.activity).toBe('signing_in');
    callback();
    await signingIn;
    expect(view(f).state).toMatchObject({ signedIn: true, signInAddress: null, notice: null });
  });

  it('drops the failure of an operation whose session changed meanwhile', async () => {
    const world = new World();
    const canvas = testCanvas('Moodboard', 1);
    world.putServer(canvas);
    const f = await started(world);
    const gate = world.hold(/manifest$/);
    const opening = f.controller.openCanvas(canvas.id);
    await gate.entered;
    f.controller['adopt'](null);
    gate.release();
    await expect(opening).resolves.toBe(false);
    await idle(f);
    expect(view(f).state.notice).toBeNull();
  });

  /** An account canvas on the server and in the outbox with nothing pending, shown as synced. */
  async function syncedCanvas(): Promise<{ world: World; canvas: Canvas; f: Fixture }> {
    const world = new World();
    const canvas = testCanvas('Plan', 1);
    world.putServer(canvas);
    world.outbox.set(canvas.id, { canvasId: canvas.id, localProjectId: canvas.id, pending: null, blocked: null, baseRevision: world.server.get(canvas.id)?.revision ?? null });
    const f = await inAccount(world, canvas);
    await until(() => view(f).state.currentCanvas?.status === 'synced', 'synced');
    return { world, canvas, f };
  }

  it('shows the quota block and the offline state of the active canvas', async () => {
    const { world, canvas, f } = await syncedCanvas();
    f.page.isOnline = false;
    f.page.fire('offline');
    f.store.change((workspace) => ({ ...workspace, projects: workspace.projects.map((entry) => ({ ...entry, name: 'Plan 2' })) }));
    await f.store.flush();
    await f.controller['readActiveRecord']();
    expect(view(f).state.currentCanvas?.status).toBe('offline');
    world.outbox.set(canvas.id, { ...(world.outbox.get(canvas.id) as OutboxCanvas), blocked: 'quota_exceeded' });
    await f.controller['readActiveRecord']();
    expect(view(f).state.currentCanvas).toEqual({ status: 'quota_exceeded', canResolveConflict: false });
  });

  it('never shows a canvas as synced between a save that queued its change and the next read of its record', async () => {
    const { world, canvas, f } = await syncedCanvas();
    // The record's next read is held: the save has queued the change, the page does not know it yet.
    const read = world.shell.handlers.cloud_outbox_get;
    const { release, held } = world.holdCommand('cloud_outbox_get');
    for (const online of [false, true]) {
      f.page.isOnline = online;
      f.page.fire(online ? 'online' : 'offline');
      // Online, the upload is refused for now, so the change stays queued whatever the engine does.
      if (online) world.refuseCommit = { status: 503, code: 'unavailable' };
      f.store.change((workspace) => ({ ...workspace, projects: workspace.projects.map((entry) => ({ ...entry, name: `Plan ${online ? 'online' : 'offline'}` })) }));
      await f.store.flush();
      await until(() => held() > 0 && f.store.getState().status === 'saved', 'the save and the held read');
      expect(world.outbox.get(canvas.id)?.pending).not.toBeNull();
      expect(view(f).state.currentCanvas?.status).toBe(online ? 'queued' : 'offline');
    }
    // Read, the record shows the change, still queued: the service refused its upload for now.
    release();
    world.shell.handlers.cloud_outbox_get = read;
    await f.controller['readActiveRecord']();
    expect(view(f).state.currentCanvas?.status).toBe('queued');
  });

  it('leaves a shared canvas and passes sharing requests through', async () => {
    const world = new World();
    const f = await started(world);
    await expect(f.controller.leaveCollaboration('bad token')).resolves.toBe(false);
    await expect(f.controller.sharing(testId())).rejects.toBeTruthy();
    expect(world.apiPaths().some((path) => path.endsWith('/sharing'))).toBe(true);
  });

  it('refreshes the account data when the visible window gains focus, never two at a time', async () => {
    const world = new World();
    const f = await started(world);
    const quotaReads = () => world.apiPaths().filter((path) => path === 'GET /quota').length;
    const before = quotaReads();
    f.page.fire('focus');
    await idle(f);
    expect(quotaReads()).toBe(before);
    f.page.isHidden = false;
    const gate = world.hold(/^GET \/quota$/);
    f.page.fire('focus');
    f.page.fire('focus');
    await gate.entered;
    gate.release();
    await until(() => quotaReads() === before + 1 && f.controller['refreshingData'] === false, 'refresh');
    expect(quotaReads()).toBe(before + 1);
  });

  it('knows the canvases of the workspace not shown, preferring its unsaved emergency copy', async () => {
    const keep = testCanvas('Local one', 1);
    const world = new World(workspaceOf(keep));
    world.account = workspaceOf(testCanvas('Cloud one', 1));
    const f = await started(world);
    expect(view(f).accountKnown).toBe(true);
    f.storage.setItem('orvel-emergency-v1', JSON.stringify(workspaceOf({ ...keep, name: 'Local one, unsaved' })));
    await f.controller['selectAccount']();
    await idle(f);
    await until(() => view(f).legacyCanvases[0]?.title === 'Local one, unsaved', 'the unsaved local summaries');
    expect(view(f).legacyCanvases.map((row) => row.title)).toEqual(['Local one, unsaved']);
    expect(view(f).legacyKnown).toBe(true);
  });
});
