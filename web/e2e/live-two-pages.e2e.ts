// Two devices of one account edit one live canvas in Chromium: each page runs the real bridge,
// workspace store, cloud client and live registry over its own test host (its own data folder),
// both hosts on one stand-in. Edits cross in both directions, an image imported on one device is
// downloaded by the other before it reports "synced", and offline drafts that meet a deletion are
// blocked, kept as a recovery canvas and given up for the cloud's version; an edit that would take
// the canvas past 8 MiB is refused where it is made, a change that meets another past it is held
// back, and neither device takes in a canvas past it: both keep saving.
import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import type { Canvas, CanvasItem, Workspace } from '../src/base/model/document';
import type { LivePage } from './pages/live-two-pages';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { seedSession, signedInHost, standinControl } from './harness/cloudAccount';
import { testPagesDir } from './harness/paths';
import { solidPng } from './harness/png';
import type { TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

let browser: TestBrowser;
let standin: string;
const hosts: TestHost[] = [];

keepFailureScreenshots();

beforeAll(async () => {
  standin = inject('standinUrl');
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await Promise.all(hosts.map((host) => host.stop()));
});

declare const window: { __live: LivePage };

const at = '2026-01-01T00:00:00.000Z';
const shape = (id: string, title: string, x: number): CanvasItem => ({
  id,
  type: 'shape',
  shape: 'rectangle',
  title,
  x,
  y: 0,
  width: 100,
  height: 80,
  fill: '#dce5ff',
  createdAt: at,
});

async function ready(w: BrowserWindow): Promise<void> {
  await w.page.waitForFunction(() => {
    const text = document.getElementById('status')?.textContent ?? '';
    return text === 'ready' || text.startsWith('failed');
  });
  const text = await w.page.locator('#status').textContent();
  if (text !== 'ready') throw new Error(`the page did not start: ${text}`);
}

const shown = (page: Page): Promise<Canvas | null> => page.evaluate(() => window.__live.shown());
const status = (page: Page): Promise<string> => page.evaluate(() => window.__live.status());

async function itemOf(page: Page, id: string): Promise<CanvasItem | undefined> {
  return (await shown(page))?.items.find((item) => item.id === id);
}

/** Edits the active canvas's item through the page's workspace store, as the board does. */
function editItem(page: Page, id: string, fields: Partial<CanvasItem>): Promise<void> {
  return page.evaluate(
    ([itemId, patch]) => {
      window.__live.store.change((ws: Workspace) => ({
        ...ws,
        projects: ws.projects.map((canvas) =>
          canvas.id === ws.activeProjectId ? { ...canvas, items: canvas.items.map((item) => (item.id === itemId ? { ...item, ...patch } : item)) } : canvas,
        ),
      }));
    },
    [id, fields] as const,
  );
}

function until(what: string, probe: () => Promise<boolean>, limitMs = 20_000): Promise<true> {
  return waitFor(what, async () => ((await probe()) ? true : undefined), limitMs);
}

async function bothSynced(a: Page, b: Page): Promise<void> {
  await until('both pages "synced"', async () => (await status(a)) === 'synced' && (await status(b)) === 'synced');
}

const content = (canvas: Canvas | null) => (canvas ? { name: canvas.name, items: canvas.items } : null);

/** Two devices of one account with the live board X, Y, Z open on both, "synced". */
async function twoDevices(): Promise<{ a: BrowserWindow; b: BrowserWindow; canvasId: string; revision: string }> {
  const email = `live-${randomUUID()}@example.test`;
  const sessions = [await seedSession(standin, email), await seedSession(standin, email)];
  const [hostA, hostB] = await Promise.all(sessions.map((session) => signedInHost(standin, session, testPagesDir)));
  hosts.push(hostA, hostB);
  const canvasId = randomUUID();
  const project: Canvas = {
    id: canvasId,
    name: 'Live board',
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: [shape('x-item', 'X', 0), shape('y-item', 'Y', 200), shape('z-item', 'Z', 400)],
  };
  const seeded = await standinControl<{ revision: string }>(standin, 'canvases', { email, canvasId, project });

  const a = await browser.open(hostA, 'main', '/live-two-pages.html');
  const b = await browser.open(hostB, 'main', '/live-two-pages.html');
  await Promise.all([ready(a), ready(b)]);
  expect(await a.page.evaluate(([id, rev]) => window.__live.openLive(id, rev), [canvasId, seeded.revision] as const)).toEqual({ ok: { recovered: false } });
  expect(await b.page.evaluate(([id, rev]) => window.__live.openLive(id, rev), [canvasId, seeded.revision] as const)).toEqual({ ok: { recovered: false } });
  await bothSynced(a.page, b.page);
  return { a, b, canvasId, revision: seeded.revision };
}

/** The page's save of everything changed so far: "saved", or the save's error. */
const saved = (page: Page): Promise<string> =>
  page.evaluate(() => window.__live.store.flush().then(() => 'saved', (error: unknown) => String(error)));

describe('two pages on one live canvas', () => {
  it('cross edits, a downloaded image, and offline drafts that meet a deletion', async () => {
    const { a, b, canvasId, revision } = await twoDevices();
    expect(content(await shown(b.page))).toEqual(content(await shown(a.page)));

    // A moves and retitles Z; B shows it. B changes its fill; A shows both changes.
    await editItem(a.page, 'z-item', { x: 450, y: 30, title: 'Z moved' });
    await until('B showing A\'s move', async () => (await itemOf(b.page, 'z-item'))?.title === 'Z moved');
    expect(await itemOf(b.page, 'z-item')).toMatchObject({ x: 450, y: 30 });
    await editItem(b.page, 'z-item', { fill: '#e05b60' });
    await until('A showing B\'s fill', async () => (await itemOf(a.page, 'z-item'))?.fill === '#e05b60');
    expect(await itemOf(a.page, 'z-item')).toMatchObject({ x: 450, y: 30, title: 'Z moved', fill: '#e05b60' });
    await bothSynced(a.page, b.page);

    // A adds an image imported on its device; B shows it and is "synced" only once it downloaded it.
    const png = solidPng(48, 32, [20, 120, 200]).toString('base64');
    const asset = await a.page.evaluate(([bytes]) => window.__live.importImage(bytes, 'photo.png'), [png] as const);
    const image: CanvasItem = { id: 'image-item', type: 'image', title: 'photo', x: 0, y: 200, width: 300, height: 200, assetId: asset.id, assetName: asset.name, mime: asset.mime, createdAt: at };
    await a.page.evaluate(([item]) => {
      window.__live.store.change((ws: Workspace) => ({
        ...ws,
        projects: ws.projects.map((canvas) => (canvas.id === ws.activeProjectId ? { ...canvas, items: [...canvas.items, item] } : canvas)),
      }));
    }, [image] as const);
    await until('B showing the image', async () => (await itemOf(b.page, 'image-item')) !== undefined);
    await bothSynced(a.page, b.page);
    const marks = await b.page.evaluate(() => window.__live.statuses);
    const withImage = marks.filter((mark) => mark.items.includes('image-item'));
    expect(withImage.length).toBeGreaterThan(0);
    for (const mark of withImage) if (mark.status === 'synced') expect(mark.hydrated).toBeGreaterThan(0);
    expect(await b.page.evaluate(() => window.__live.hydrated.map((binding) => binding.localAssetId))).toEqual([asset.id]);
    expect(await b.page.evaluate(([id]) => window.__live.imageWidth(id), [asset.id] as const)).toBe(48);

    // B goes offline, retitles X and moves Y (two drafts), and its page closes.
    await b.page.evaluate(() => window.__live.setOnline(false));
    await editItem(b.page, 'x-item', { title: 'X edited offline' });
    await editItem(b.page, 'y-item', { x: 260, y: 90 });
    await until('B "offline"', async () => (await status(b.page)) === 'offline');
    await b.page.evaluate(() => window.__live.store.flush());
    const projectsBefore = (await b.page.evaluate(() => window.__live.store.current?.projects.map((canvas) => canvas.id))) ?? [];
    // B's window closes: its tab shows a page without the interface (same origin, so its storage stays).
    await b.page.goto(new URL('/closed.html', b.window.url).href);

    // A deletes X meanwhile.
    await a.page.evaluate(() => {
      window.__live.store.change((ws: Workspace) => ({
        ...ws,
        projects: ws.projects.map((canvas) => (canvas.id === ws.activeProjectId ? { ...canvas, items: canvas.items.filter((item) => item.id !== 'x-item') } : canvas)),
      }));
    });
    await until('A "synced" without X', async () => (await status(a.page)) === 'synced' && (await itemOf(a.page, 'x-item')) === undefined);
    const seqAfterDelete = (await standinControl<{ canvasId: string; seq: number }[]>(standin, 'canvases')).find((c) => c.canvasId === canvasId)?.seq;

    // B comes back online and reopens the canvas: no recovery copy, the first draft blocked, the second waiting.
    await b.page.goto(b.window.url);
    await ready(b);
    expect(await b.page.evaluate(([id, rev]) => window.__live.openLive(id, rev), [canvasId, revision] as const)).toEqual({ ok: { recovered: false } });
    await until('B "conflict"', async () => (await status(b.page)) === 'conflict');
    expect(await b.page.evaluate(() => window.__live.store.current?.projects.map((canvas) => canvas.id))).toEqual(projectsBefore);
    expect((await standinControl<{ canvasId: string; seq: number }[]>(standin, 'canvases')).find((c) => c.canvasId === canvasId)?.seq).toBe(seqAfterDelete);
    expect(await itemOf(a.page, 'y-item')).toMatchObject({ x: 200, y: 0 });
    const recovery = await b.page.evaluate(() => window.__live.getRecovery());
    expect(recovery?.items.find((item) => item.id === 'y-item')).toMatchObject({ x: 260, y: 90 });
    expect(recovery?.items.find((item) => item.id === 'x-item')?.title).toBe('X edited offline');

    // The conflict action: the recovery kept as a canvas of its own, then "use-cloud".
    const kept = await b.page.evaluate(() => window.__live.keepRecoveryThenUseCloud());
    if (!('ok' in kept)) throw new Error(`the conflict action failed: ${kept.error}`);
    await until('A showing B\'s move of Y', async () => (await itemOf(a.page, 'y-item'))?.x === 260);
    await bothSynced(a.page, b.page);
    expect(content(await shown(b.page))).toEqual(content(await shown(a.page)));
    expect(await itemOf(b.page, 'x-item')).toBeUndefined();
    const copy = await b.page.evaluate(([id]) => window.__live.store.current?.projects.find((canvas) => canvas.id === id), [kept.ok] as const);
    expect(copy?.items.find((item) => item.id === 'x-item')?.title).toBe('X edited offline');
    expect([...a.errors, ...b.errors]).toEqual([]);
  });

  it('a collaborator cannot take the canvas past 8 MiB: an edit past it is refused where it is made, and a change that meets another one past it is held back; both devices keep saving', async () => {
    const { a, b, canvasId } = await twoDevices();
    // Texts of 200,000 bytes: 41 fit in 8 MiB with the board's three shapes, 42 do not.
    const texts = (prefix: string, from: number, count: number) =>
      Array.from({ length: count }, (_, n) => ({ ...shape(`${prefix}${from + n}`, 'T', 0), content: 'x'.repeat(200_000) }));
    const add = (page: Page, items: CanvasItem[]) =>
      page.evaluate(([added]) => {
        window.__live.store.change((ws: Workspace) => ({
          ...ws,
          projects: ws.projects.map((canvas) => (canvas.id === ws.activeProjectId ? { ...canvas, items: [...canvas.items, ...added] } : canvas)),
        }));
      }, [items] as const);
    const seq = async () => (await standinControl<{ canvasId: string; seq: number }[]>(standin, 'canvases')).find((c) => c.canvasId === canvasId)?.seq ?? 0;
    await add(b.page, texts('b', 0, 20));
    await until('A showing B\'s 20 texts', async () => (await itemOf(a.page, 'b19')) !== undefined, 60_000);
    await bothSynced(a.page, b.page);

    // B adds 22 more in one edit: refused on B itself; nothing is sent.
    const seqBefore = await seq();
    await add(b.page, texts('b', 20, 22));
    expect((await shown(b.page))?.items.length).toBe(23);
    await editItem(b.page, 'z-item', { title: 'Z on B' });
    await until('B\'s next edit taken by the service', async () => (await seq()) === seqBefore + 1 && (await status(b.page)) === 'synced', 60_000);
    expect(await itemOf(b.page, 'b20')).toBeUndefined();

    // B, offline, and A each add 12: each fits alone, not together. A's reaches the service first;
    // B's is then refused there and held back, and B never takes in the canvas the two would make.
    await b.page.evaluate(() => window.__live.setOnline(false));
    await add(b.page, texts('b', 100, 12));
    await until('B "offline"', async () => (await status(b.page)) === 'offline');
    await add(a.page, texts('a', 0, 12));
    await until('A\'s texts taken by the service', async () => (await seq()) === seqBefore + 2 && (await status(a.page)) === 'synced', 60_000);
    await b.page.evaluate(() => window.__live.setOnline(true));
    await until('B\'s change held back', async () => (await status(b.page)) === 'conflict', 60_000);
    expect(await seq()).toBe(seqBefore + 2);
    const onB = (await shown(b.page))?.items.map((item) => item.id) ?? [];
    expect([onB.length, onB.includes('b111'), onB.includes('a0')]).toEqual([35, true, false]);
    expect(await saved(b.page)).toBe('saved');

    // A edits on: its change goes through, it never shows B's refused texts, and its workspace saves.
    await editItem(a.page, 'z-item', { title: 'Z after the refusal' });
    await until('A\'s edit taken by the service', async () => (await seq()) === seqBefore + 3 && (await status(a.page)) === 'synced', 60_000);
    const onA = (await shown(a.page))?.items.map((item) => item.id) ?? [];
    expect([onA.length, onA.includes('a11'), onA.includes('b100')]).toEqual([35, true, false]);
    expect(await saved(a.page)).toBe('saved');
  }, bound(240_000));
});
