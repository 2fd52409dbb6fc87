// The outbox sync engine in Chromium: the test page runs the real bridge, workspace store and cloud
// client of the account workspace against a test host and the stand-in, and shows the engine's
// state. Each test has its own account and host. The report names each state reached.
import { randomUUID } from 'node:crypto';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { cloudAccount, seedSession, sentBySession, signedInHost, standinControl, type SeededSession } from './harness/cloudAccount';
import { suiteStandin } from './harness/standin';
import { testPagesDir } from './harness/paths';
import { solidPng } from './harness/png';
import type { TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

interface LogEntry {
  seq: number;
  at: number;
  method: string;
  path: string;
  headers: [string, string][];
  body: string | null;
}

interface Settled {
  ok?: unknown;
  error?: { message: string; reason?: string; status?: number; code?: string };
}

let browser: TestBrowser;
let standin: string;
const hosts: TestHost[] = [];
const reached = new Set<string>();

keepFailureScreenshots();
// Its faults cover every upload: a stand-in of its own.
const ownStandin = suiteStandin();

beforeAll(async () => {
  standin = ownStandin.url();
  browser = await launchBrowser();
});

afterEach(async () => {
  await Promise.all(hosts.splice(0).map((host) => host.stop()));
});

afterAll(async () => {
  await browser?.close();
  console.log(`sync states reached: ${[...reached].join(', ')}`);
});

async function log(since = 0): Promise<LogEntry[]> {
  return standinControl<LogEntry[]>(standin, `log?since=${since}`);
}

async function lastSeq(): Promise<number> {
  return (await log()).at(-1)?.seq ?? 0;
}

function header(entry: LogEntry, name: string): string | undefined {
  return entry.headers.find(([key]) => key.toLowerCase() === name)?.[1];
}

/** The sync page of a fresh account, ready. */
async function openSync(session?: SeededSession): Promise<{ w: BrowserWindow; session: SeededSession }> {
  const seeded = session ?? (await seedSession(standin));
  const host = await signedInHost(standin, seeded, testPagesDir);
  hosts.push(host);
  const w = await browser.open(host, 'main', '/sync.html');
  await ready(w);
  return { w, session: seeded };
}

async function ready(w: BrowserWindow): Promise<void> {
  await w.page.waitForFunction(() => document.getElementById('status')?.textContent === 'ready' && window.__sync.workspace() !== null, undefined, { timeout: bound(15_000) });
}

// Generous: a first upload with its media can take a while on a loaded two-core machine.
async function state(w: BrowserWindow, status: string, label = status, limitMs = 60_000): Promise<void> {
  await w.page.waitForFunction((s) => window.__sync.states.at(-1) === s, status, { timeout: bound(limitMs) });
  reached.add(label);
}

function firstCanvasId(w: BrowserWindow): Promise<string> {
  return w.page.evaluate(() => window.__sync.workspace()!.projects[0].id);
}

/** Renames the canvas and saves it; answers the time just before the save began (the quiet period starts after it). */
async function rename(w: BrowserWindow, canvasId: string, name: string): Promise<number> {
  await w.page.evaluate(([id, n]) => window.__sync.rename(id, n), [canvasId, name]);
  const before = Date.now();
  await w.page.evaluate(() => window.__sync.flush());
  return before;
}

/**
 * Renames the canvas and waits until the pass that the save triggers (3 s after it) has ended:
 * whatever that pass would send has been answered by then.
 */
async function renameAndWaitForItsPass(w: BrowserWindow, canvasId: string, name: string): Promise<void> {
  const timers = await w.page.evaluate(() => window.__sync.quietTimersSet());
  await rename(w, canvasId, name);
  await w.page.waitForFunction((count) => window.__sync.quietTimerFired(count), timers, { timeout: bound(30_000) });
  await w.page.evaluate(() => window.__sync.idle());
}

function commitsOf(entries: LogEntry[], canvasId: string): LogEntry[] {
  return entries.filter((e) => e.method === 'POST' && e.path.endsWith(`/canvases/${canvasId}/commits`));
}

async function serverCanvas(canvasId: string): Promise<{ revision: string; name: string }> {
  const all = await standinControl<{ canvasId: string; revision: string; name: string }[]>(standin, 'canvases');
  return all.find((c) => c.canvasId === canvasId)!;
}

/** Puts the page's first canvas into the cloud: the first commit, with If-None-Match. */
async function uploaded(w: BrowserWindow): Promise<string> {
  const canvasId = await firstCanvasId(w);
  const since = await lastSeq();
  const result = await w.page.evaluate((id) => window.__sync.uploadProject(id), canvasId);
  expect(result).toMatchObject({ ok: { canvasId } });
  const [first] = commitsOf(await log(since), canvasId);
  expect(header(first, 'if-none-match')).toBe('*');
  expect(header(first, 'if-match')).toBeUndefined();
  return canvasId;
}

/** A cloud canvas with media seeded on the stand-in, downloaded and adopted by the page (which reloads to show it). */
async function adoptedCanvas(w: BrowserWindow, session: SeededSession, media: { bytes?: number; base64?: string }[]): Promise<{ canvasId: string; locals: string[] }> {
  const canvasId = randomUUID();
  const at = '2026-01-01T00:00:00.000Z';
  const items = [];
  const assets = [];
  for (const [i, medium] of media.entries()) {
    const asset = await standinControl<{ assetId: string; bytes: number }>(standin, 'assets', { email: session.email, ...medium });
    const localAssetId = `${randomUUID()}.png`;
    items.push({ id: randomUUID(), type: 'image', title: `Picture ${i}`, assetId: localAssetId, x: i * 120, y: 0, width: 100, height: 100, createdAt: at });
    assets.push({ localAssetId, assetId: asset.assetId, bytes: asset.bytes });
  }
  const project = { id: canvasId, name: 'From elsewhere', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items };
  await standinControl(standin, 'canvases', { email: session.email, canvasId, project, assets });
  const result = await w.page.evaluate((id) => window.__sync.downloadCanvas(id), canvasId);
  expect(result).toMatchObject({ ok: { canvasId } });
  await w.page.reload({ waitUntil: 'load' });
  await ready(w);
  return { canvasId, locals: assets.map((a) => a.localAssetId) };
}

describe('the sync engine on the page', { timeout: bound(180_000) }, () => {
  it('synced: a save is committed 3 s later; five media, one of 17 MiB, at most three at once, parts in order', async () => {
    const { w, session } = await openSync();
    const canvasId = await uploaded(w);
    await state(w, 'synced');

    let since = await lastSeq();
    const saved = await rename(w, canvasId, 'Renamed on the page');
    const commit = await waitFor('the commit', async () => commitsOf(await log(since), canvasId)[0], 20_000);
    expect(commit.at - saved).toBeGreaterThanOrEqual(2_900);
    expect(header(commit, 'if-match')).toMatch(/^"/);
    await state(w, 'synced');
    const record = await waitFor('the acknowledgement', async () => {
      const outbox = (await w.page.evaluate(() => window.__sync.outbox())) as { canvasId: string; pending: unknown; baseRevision: string }[];
      const found = outbox.find((r) => r.canvasId === canvasId);
      return found && found.pending === null && found.baseRevision !== null ? found : undefined;
    });
    expect((await serverCanvas(canvasId)).revision).toBe(record.baseRevision);

    // Five media: once adopted, an edit uploads them again under this device's transfer state.
    const sizes = [17 * 1024 * 1024, 1000, 2000, 3000, 4000];
    const adopted = await adoptedCanvas(w, session, sizes.map((bytes) => ({ bytes })));
    since = await lastSeq();
    await rename(w, adopted.canvasId, 'Five media');
    await waitFor('the five-media commit', async () => commitsOf(await log(since), adopted.canvasId)[0], 30_000);
    const entries = await log(since);
    let open = 0;
    let most = 0;
    const parts = new Map<string, number[]>();
    for (const e of entries) {
      if (e.method === 'POST' && e.path.endsWith('/assets/uploads')) most = Math.max(most, ++open);
      if (e.method === 'POST' && /\/complete$/.test(e.path)) open -= 1;
      const part = /\/assets\/uploads\/([^/]+)\/parts\/(\d+)$/.exec(e.path);
      if (e.method === 'PUT' && part) parts.set(part[1], [...(parts.get(part[1]) ?? []), Number(part[2])]);
    }
    expect(most).toBeLessThanOrEqual(3);
    expect(most).toBeGreaterThan(1);
    expect([...parts.values()].map((numbers) => numbers.join(',')).sort()).toEqual(['1', '1', '1', '1', '1,2,3']);
    await state(w, 'synced');
  });

  it('backoff, then synced: a part dropped once; the retry sends only the missing parts', async () => {
    const { w, session } = await openSync();
    const adopted = await adoptedCanvas(w, session, [{ bytes: 17 * 1024 * 1024 }]);
    await state(w, 'synced');
    await standinControl(standin, 'faults', { method: 'PUT', path: '/assets/uploads/*', skip: 1, times: 1, drop: true });
    const since = await lastSeq();
    await rename(w, adopted.canvasId, 'Dropped part');
    await state(w, 'backoff');
    await state(w, 'synced', 'synced after backoff');
    const sent = (await log(since)).filter((e) => e.method === 'PUT').map((e) => Number(/parts\/(\d+)$/.exec(e.path)![1]));
    expect(sent).toEqual([1, 2, 2, 3]);
  });

  it('offline: nothing is sent while offline; online again, synced', async () => {
    const { w } = await openSync();
    const canvasId = await uploaded(w);
    await state(w, 'synced');
    await w.page.evaluate(() => window.__sync.setOnline(false));
    await state(w, 'offline');
    const since = await lastSeq();
    await renameAndWaitForItsPass(w, canvasId, 'Edited offline');
    expect(commitsOf(await log(since), canvasId)).toEqual([]);
    await w.page.evaluate(() => window.__sync.setOnline(true));
    await state(w, 'synced', 'synced after offline');
    expect(commitsOf(await log(since), canvasId)).toHaveLength(1);
    expect((await serverCanvas(canvasId)).name).toBe('Edited offline');
  });

  it('blocked by quota: nothing more is sent until the upload resumes it', async () => {
    const { w, session } = await openSync();
    const canvasId = await uploaded(w);
    await state(w, 'synced');
    await standinControl(standin, 'faults', { method: 'POST', path: `/canvases/${canvasId}/commits`, times: 1, status: 403, code: 'quota_exceeded' });
    await rename(w, canvasId, 'Over quota');
    await state(w, 'blocked', 'blocked (quota)');
    const since = await lastSeq();
    await renameAndWaitForItsPass(w, canvasId, 'Still over quota');
    expect(sentBySession(await log(since), session)).toEqual([]);
    const result = (await w.page.evaluate((id) => window.__sync.uploadProject(id), canvasId)) as Settled;
    expect(result.ok).toMatchObject({ canvasId });
    // The filter sees this client's requests: the resume's are there.
    expect(commitsOf(sentBySession(await log(since), session), canvasId).length).toBeGreaterThan(0);
    expect((await serverCanvas(canvasId)).name).toBe('Still over quota');
    // The explicit sync of one canvas replaced the watch's engine; the next save starts it again.
    await rename(w, canvasId, 'After the resume');
    await state(w, 'synced');
    expect((await serverCanvas(canvasId)).name).toBe('After the resume');
  });

  it('blocked by a conflict: the server version stays, our edit becomes the local copy, active, and syncs', async () => {
    const { w, session } = await openSync();
    const canvasId = await uploaded(w);
    await state(w, 'synced');
    // Another device of the same account commits first.
    const other = await cloudAccount(standin, await seedSession(standin, session.email));
    try {
      await other.client.downloadCanvas(canvasId, other.context);
      const theirs = await other.loadWorkspace();
      await other.saveWorkspace({ ...theirs, projects: theirs.projects.map((p) => (p.id === canvasId ? { ...p, name: 'Theirs' } : p)) });
      await other.client.syncNow(other.context);
    } finally {
      await other.stop();
    }
    await rename(w, canvasId, 'Ours');
    await state(w, 'blocked', 'blocked (conflict)');
    const result = (await w.page.evaluate((id) => window.__sync.resolveConflict(id), canvasId)) as Settled;
    expect(result.ok).toMatchObject({ canvasId });
    await w.page.reload({ waitUntil: 'load' });
    await ready(w);
    const workspace = (await w.page.evaluate(() => window.__sync.workspace())) as { activeProjectId: string; projects: { id: string; name: string }[] };
    expect(workspace.projects.find((p) => p.id === canvasId)?.name).toBe('Theirs');
    const copy = workspace.projects.find((p) => p.name === 'Ours (local copy)');
    expect(copy).toBeDefined();
    expect(workspace.activeProjectId).toBe(copy?.id);
    await w.page.evaluate(() => window.__sync.syncNow());
    await state(w, 'synced');
    expect((await serverCanvas(copy!.id)).name).toBe('Ours (local copy)');
  });

  it('blocked, needs login: the session revoked on the stand-in; the session-ended listeners run', async () => {
    const { w, session } = await openSync();
    const canvasId = await uploaded(w);
    await state(w, 'synced');
    await standinControl(standin, 'sessions/revoke', { accountId: session.accountId, code: 'session_signed_out_remotely' });
    await rename(w, canvasId, 'After sign-out');
    await state(w, 'blocked', 'blocked (needs_login)');
    expect(await w.page.evaluate(() => window.__sync.sessionEnded)).toBeGreaterThan(0);
    const outbox = (await w.page.evaluate(() => window.__sync.outbox())) as { canvasId: string; blocked: string }[];
    expect(outbox.find((r) => r.canvasId === canvasId)?.blocked).toBe('needs_login');
  });

  it('a canvas committed elsewhere is downloaded, adopted, and its image shows through its cloudasset URL', async () => {
    const { w, session } = await openSync();
    const png = solidPng(24, 16).toString('base64');
    const adopted = await adoptedCanvas(w, session, [{ base64: png }]);
    const workspace = (await w.page.evaluate(() => window.__sync.workspace())) as { projects: { id: string }[] };
    expect(workspace.projects.map((p) => p.id)).toContain(adopted.canvasId);
    // The medium was downloaded into the account folder and is addressed through the account scheme.
    const calls = (await hosts[0].calls()).filter((call) => call.name === 'cloud_asset_download');
    expect(calls.map((call) => (call.args as { localAssetId: string }).localAssetId)).toEqual(adopted.locals);
    const url = await w.page.evaluate((id) => window.__sync.mediaUrl(id), adopted.locals[0]);
    expect(url).toMatch(/cloudasset\/\d+%2F/);
    const shown = await w.page.evaluate((id) => window.__sync.showMedia(id), adopted.locals[0]);
    expect(shown.width).toBe(24);
    reached.add('downloaded and adopted');
    expect(w.errors).toEqual([]);
  });
});
