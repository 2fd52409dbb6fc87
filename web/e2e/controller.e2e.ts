// The cloud controller in Chromium: the test page mounts the controller hook over the real store,
// bridge, cloud client and live registry, against a test host and the stand-in. Each test has its
// own account and host. The report names each state and notice the page showed.
import { randomUUID } from 'node:crypto';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { seedSession, sentBySession, signedInHost, standinControl, type SeededSession } from './harness/cloudAccount';
import { suiteStandin } from './harness/standin';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import type { Settled } from './pages/controllerApi';
import { bound } from './harness/time';

interface LogEntry {
  seq: number;
  method: string;
  path: string;
  headers: [string, string][];
}


let browser: TestBrowser;
let standin: string;
const hosts: TestHost[] = [];
const shown = new Set<string>();

keepFailureScreenshots();
// Its faults and holds cover every canvas (and are cleared after each test): a stand-in of its own.
const ownStandin = suiteStandin();

beforeAll(async () => {
  standin = ownStandin.url();
  browser = await launchBrowser();
});

afterEach(async () => {
  await standinControl(standin, 'faults', undefined, 'DELETE');
  await Promise.all(hosts.splice(0).map((host) => host.stop()));
});

afterAll(async () => {
  await browser?.close();
  console.log(`controller states and notices shown:\n  ${[...shown].join('\n  ')}`);
});

const API = '/api/cloud/v1';

async function lastSeq(): Promise<number> {
  return (await standinControl<LogEntry[]>(standin, 'log')).at(-1)?.seq ?? 0;
}

/** The requests since a log position; with a session, only those it sent. */
async function requestsSince(since: number, session?: SeededSession): Promise<string[]> {
  const all = await standinControl<LogEntry[]>(standin, `log?since=${since}`);
  const entries = session === undefined ? all : sentBySession(all, session);
  return entries.map((entry) => `${entry.method} ${entry.path.replace(API, '').replace(/\?.*$/, '')}`);
}

function text(w: BrowserWindow, id: string): Promise<string> {
  return w.page.evaluate((element) => document.getElementById(element)?.textContent ?? '', id);
}

/** Waits until the element shows the text (or text that contains it), and notes it for the report. */
async function shows(w: BrowserWindow, id: string, expected: string, limitMs = 20_000): Promise<void> {
  try {
    await w.page.waitForFunction(
      ([element, value]) => (document.getElementById(element)?.textContent ?? '').includes(value),
      [id, expected] as const,
      { timeout: bound(limitMs) },
    );
  } catch (error) {
    throw new Error(`#${id} did not show "${expected}"; it shows "${await text(w, id)}" (${(error as Error).message.split('\n')[0]})`);
  }
  shown.add(`${id}: ${expected}`);
}

/** Waits until the page has shown the notice (one line of its notice history), and notes it. */
async function noticed(w: BrowserWindow, line: string, limitMs = 20_000): Promise<void> {
  try {
    await w.page.waitForFunction((value) => (document.getElementById('notices')?.textContent ?? '').split('\n').includes(value), line, { timeout: bound(limitMs) });
  } catch (error) {
    throw new Error(`the page did not show "${line}"; it showed "${await text(w, 'notices')}" (${(error as Error).message.split('\n')[0]})`);
  }
  shown.add(`notice: ${line}`);
}

async function idle(w: BrowserWindow): Promise<void> {
  await shows(w, 'activity', 'idle');
}

/**
 * Waits until the account read a signed-in page starts with has ended: the quota and the list, then
 * the profile and the collaborations (set once both have answered). It runs beside whatever the
 * test does first, so its requests land in a window the test opens meanwhile.
 */
async function accountRead(w: BrowserWindow): Promise<void> {
  await w.page.waitForFunction(() => window.__ctl.controller().state.collaborations !== null, undefined, { timeout: bound(20_000) });
}

function run(w: BrowserWindow, name: string, ...args: unknown[]): Promise<Settled> {
  return w.page.evaluate(([operation, rest]) => window.__ctl.run(operation, ...rest), [name, args] as const);
}

async function openPage(session?: SeededSession): Promise<{ w: BrowserWindow; host: TestHost }> {
  const host = session ? await signedInHost(standin, session, testPagesDir) : await startTestHost({ pages: testPagesDir, args: ['--cloud', standin] });
  hosts.push(host);
  const w = await browser.open(host, 'main', '/controller.html');
  await w.page.waitForFunction(() => window.__ctl?.workspace?.() != null, undefined, { timeout: bound(15_000) });
  await idle(w);
  return { w, host };
}

/** A canvas seeded on the stand-in for the account. */
async function seedCanvas(email: string, name: string, live?: 'on'): Promise<string> {
  const canvasId = randomUUID();
  const at = '2026-01-01T00:00:00.000Z';
  const project = {
    id: canvasId,
    name,
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: [{ id: randomUUID(), type: 'text', title: 'Note', content: `${name} note`, x: 0, y: 0, width: 200, height: 120, createdAt: at }],
  };
  await standinControl(standin, 'canvases', { email, canvasId, project, assets: [], ...(live ? { live } : {}) });
  return canvasId;
}

async function accountCanvases(accountId: string): Promise<{ canvasId: string; name: string; removed: boolean }[]> {
  const all = await standinControl<{ canvasId: string; ownerId: string; name: string; removed: boolean }[]>(standin, 'canvases');
  return all.filter((canvas) => canvas.ownerId === accountId && !canvas.removed);
}

/** Signs in through the browser: the host's opener records the address, the runner approves it and follows the redirect. */
async function signInThroughBrowser(w: BrowserWindow, host: TestHost, email: string): Promise<void> {
  const done = run(w, 'signInBrowser');
  const address = await waitFor('the sign-in address', async () => (await host.state()).opened.find((url) => url.includes('/auth?desktop=')), 15_000);
  const id = new URL(address).searchParams.get('desktop') as string;
  const { location } = await standinControl<{ location: string }>(standin, 'browser/approve', { id, email });
  const callback = await fetch(location, { signal: AbortSignal.timeout(bound(15_000)) });
  expect(callback.status).toBeLessThan(500);
  expect(await done).toEqual({ ok: null });
  await shows(w, 'signed-in', 'yes');
}

function rowId(w: BrowserWindow, title: string): Promise<string> {
  return waitFor(`the row "${title}"`, () =>
    w.page.evaluate((name) => window.__ctl.controller().state.canvases.find((row) => row.title === name)?.id, title),
  );
}

async function openRow(w: BrowserWindow, title: string): Promise<string> {
  const id = await rowId(w, title);
  expect(await run(w, 'openCanvas', id)).toEqual({ ok: true });
  return id;
}

async function localCanvasWithNote(w: BrowserWindow, name: string): Promise<string> {
  const id = await w.page.evaluate((n) => window.__ctl.addCanvas(n), name);
  await w.page.evaluate((canvasId) => window.__ctl.addNote(canvasId, 'kept'), id);
  await w.page.evaluate(() => window.__ctl.flush());
  return id;
}

describe('the cloud controller on the page', () => {
  it('signs in through the browser, lists the server canvases and opens them: on this device, and live', async () => {
    const email = `user-${randomUUID()}@example.test`;
    await seedCanvas(email, 'Moodboard');
    await seedCanvas(email, 'Team board', 'on');
    const { w, host } = await openPage();
    await shows(w, 'signed-in', 'no');
    await signInThroughBrowser(w, host, email);
    await shows(w, 'rows', 'Moodboard | cloud');
    await shows(w, 'rows', 'Team board | cloud | live');

    await openRow(w, 'Moodboard');
    await noticed(w, 'info: 云画布已在这台设备上打开。');
    await shows(w, 'status', 'synced');
    await shows(w, 'scope', 'account:production:');

    await openRow(w, 'Team board');
    await noticed(w, 'info: 云画布已打开。');
    await shows(w, 'status', 'live');
  });

  it('shows a queued change offline and synced once online again; a refusal for quota blocks the canvas', async () => {
    const session = await seedSession(standin);
    await seedCanvas(session.email, 'Plan');
    const { w } = await openPage(session);
    const id = await openRow(w, 'Plan');
    await shows(w, 'status', 'synced');

    await w.page.evaluate(() => window.__ctl.setOnline(false));
    await w.page.evaluate((canvasId) => window.__ctl.rename(canvasId, 'Plan offline'), id);
    await w.page.evaluate(() => window.__ctl.flush());
    await shows(w, 'status', 'offline');
    await w.page.evaluate(() => window.__ctl.setOnline(true));
    await shows(w, 'status', 'synced');
    expect((await accountCanvases(session.accountId)).map((canvas) => canvas.name)).toContain('Plan offline');

    await standinControl(standin, 'faults', { method: 'POST', path: `/canvases/${id}/commits`, status: 403, code: 'quota_exceeded', persistent: true });
    await w.page.evaluate((canvasId) => window.__ctl.rename(canvasId, 'Plan too big'), id);
    await w.page.evaluate(() => window.__ctl.flush());
    await shows(w, 'status', 'quota_exceeded');
  });

  it('at the live canvas limit an upload shows the limit message after reading only the quota and the list', async () => {
    const session = await seedSession(standin);
    await standinControl(standin, 'accounts/update', { email: session.email, liveCanvasLimit: 0 });
    const { w } = await openPage(session);
    const id = await localCanvasWithNote(w, 'Trip');
    await accountRead(w);
    const since = await lastSeq();
    expect(await run(w, 'upload', id, 'local')).toEqual({ ok: null });
    await noticed(w, 'error: 云画布数量已达上限。可以删除不再需要的云画布后再试。');
    const requests = await requestsSince(since, session);
    expect(requests).toEqual(expect.arrayContaining(['GET /quota', 'GET /canvases']));
    // The held session checks itself a few seconds after the page started, whatever the page does;
    // on a slow machine that check lands here. The page's own account read has ended (the focus
    // refresh needs a focus change, the mode-change one a live canvas: neither happens here).
    // Nothing else may have been asked.
    expect(requests.filter((request) => request !== 'GET /quota' && request !== 'GET /canvases' && request !== 'GET /auth/native/me')).toEqual([]);
    expect(requests.filter((request) => request === 'GET /auth/native/me').length).toBeLessThanOrEqual(1);
    expect(await accountCanvases(session.accountId)).toEqual([]);
  });

  it('resolves a confirmed conflict by keeping a local copy and taking the cloud version', async () => {
    const session = await seedSession(standin);
    await seedCanvas(session.email, 'Shared plan');
    const { w } = await openPage(session);
    const id = await openRow(w, 'Shared plan');
    await shows(w, 'status', 'synced');
    await standinControl(standin, 'faults', { method: 'POST', path: `/canvases/${id}/commits`, status: 412, code: 'revision_mismatch' });
    await w.page.evaluate((canvasId) => window.__ctl.addNote(canvasId, 'mine'), id);
    await w.page.evaluate(() => window.__ctl.flush());
    await shows(w, 'status', 'conflict');
    await shows(w, 'can-resolve', 'can resolve');
    expect(await run(w, 'resolveConflict')).toEqual({ ok: null });
    await noticed(w, 'info: 已保留本机冲突副本，并取得云端版本。');
    await shows(w, 'rows', 'Shared plan (local copy)');
    await shows(w, 'status', 'synced');
  });

  it('a session ended from another device signs out to the local workspace and keeps the pending change', async () => {
    const session = await seedSession(standin);
    await seedCanvas(session.email, 'Draft');
    const { w, host } = await openPage(session);
    const id = await openRow(w, 'Draft');
    await shows(w, 'status', 'synced');
    await standinControl(standin, 'faults', { method: 'POST', path: `/canvases/${id}/commits`, status: 503, persistent: true });
    await w.page.evaluate((canvasId) => window.__ctl.rename(canvasId, 'Draft changed'), id);
    await w.page.evaluate(() => window.__ctl.flush());
    await shows(w, 'status', 'queued');
    await standinControl(standin, 'sessions/revoke', { accountId: session.accountId, code: 'session_signed_out_remotely' });
    await standinControl(standin, 'faults', undefined, 'DELETE');
    await noticed(w, 'error: 这台设备已被你在其他设备上退出登录，未同步的修改已保留。', 40_000);
    await shows(w, 'signed-in', 'no');
    await shows(w, 'scope', 'local');

    // Signed in again, the kept change is still there (its commit refused meanwhile, so the watch
    // cannot send it before the outbox is read).
    await standinControl(standin, 'faults', { method: 'POST', path: `/canvases/${id}/commits`, status: 503, persistent: true });
    await signInThroughBrowser(w, host, session.email);
    await openRow(w, 'Draft changed');
    const outbox = (await w.page.evaluate(() => window.__ctl.outbox())) as { canvasId: string; pending: unknown }[];
    expect(outbox.find((record) => record.canvasId === id)?.pending).not.toBeNull();
  });

  it('converts an unchanged local canvas twice into one cloud canvas; cancelling an upload keeps the local content and pauses sync', async () => {
    const session = await seedSession(standin);
    const { w } = await openPage(session);
    const id = await localCanvasWithNote(w, 'Trip');
    expect(await run(w, 'upload', id, 'local', true)).toEqual({ ok: null });
    await noticed(w, 'info: 云画布已打开。');
    await shows(w, 'status', 'live').catch(async (error: Error) => {
      throw new Error(`${error.message}\nlive: ${await text(w, 'live')}\nrows: ${await text(w, 'rows')}\n${w.errors.join('\n')}`);
    });
    expect(await run(w, 'viewLocal')).toEqual({ ok: null });
    await shows(w, 'legacy', 'Trip | in the cloud');
    expect(await run(w, 'upload', id, 'local', true)).toEqual({ ok: null });
    expect((await accountCanvases(session.accountId)).map((canvas) => canvas.name)).toEqual(['Trip']);

    expect(await run(w, 'viewLocal')).toEqual({ ok: null });
    const other = await localCanvasWithNote(w, 'Held back');
    await standinControl(standin, 'faults', { method: 'POST', path: `/canvases/*`, hold: true });
    const upload = run(w, 'upload', other, 'local');
    await waitFor('the held commit', async () => ((await standinControl<unknown[]>(standin, 'held')).length > 0 ? true : undefined), 20_000);
    await shows(w, 'activity', 'uploading');
    await w.page.evaluate(() => window.__ctl.controller().cancel());
    await standinControl(standin, 'release', {});
    await upload;
    await noticed(w, 'info: 操作已取消，本机内容已保留。');
    await shows(w, 'sync', 'paused');
    await shows(w, 'workspace', 'Held back');
  });

  it('opening live a canvas with unsynced edits keeps them as a recovery copy; a history checkpoint opens as a new cloud canvas', async () => {
    const session = await seedSession(standin);
    await seedCanvas(session.email, 'Story');
    const { w } = await openPage(session);
    const id = await openRow(w, 'Story');
    await shows(w, 'status', 'synced');
    await standinControl(standin, 'faults', { method: 'POST', path: `/canvases/${id}/commits`, status: 503, persistent: true });
    await w.page.evaluate((canvasId) => window.__ctl.addNote(canvasId, 'unsynced'), id);
    await w.page.evaluate(() => window.__ctl.flush());
    await shows(w, 'status', 'queued');
    expect(await run(w, 'toggleCanvas', id, true, true)).toEqual({ ok: null });
    await noticed(w, 'info: 云画布已打开。此设备未同步的修改已另存为恢复副本。');
    await shows(w, 'workspace', 'Story（本机恢复副本）');
    await shows(w, 'status', 'live');

    expect(await run(w, 'loadHistory', id)).toEqual({ ok: null });
    await shows(w, 'history', '0');
    expect(await run(w, 'restoreCheckpoint', 0, id)).toEqual({ ok: null });
    await noticed(w, 'info: 已打开历史副本。原云画布仍可从侧栏打开。');
    await shows(w, 'active', 'Story（历史副本）');
    await shows(w, 'rows', 'Story（历史副本） | cloud | live');
    expect((await accountCanvases(session.accountId)).map((canvas) => canvas.name).sort()).toEqual(['Story', 'Story（历史副本）']);
  });
});
