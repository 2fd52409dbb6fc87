// What a user adds to a live canvas is never stuck or hidden without a word. Two devices of one
// account, each the product page (index.html) over its own test host, both on one stand-in:
// - files over the cloud's 50 MB limit are left out of an addition with the upload-size message,
//   the rest is added and reaches the other device;
// - an edit holding such a file (left in the journal by an earlier version) holds the canvas with
//   that message on its row and in the canvas manager, never as offline or saved; keeping a copy
//   and taking the cloud version frees it, later edits reach the other device, it can be deleted;
// - the recovery copy that leaves is listed, opens and shows the not-uploaded banner, after a
//   reload and after a restart.
// The large files are sparse files made for each run in a temporary folder.
import { randomUUID } from 'node:crypto';
import { cp, mkdtemp, readdir, rm, truncate, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from 'vitest';
import type { Canvas, CanvasItem } from '../src/base/model/document';
import { keepFailureScreenshots, launchBrowser, productPageErrors, type BrowserWindow, type TestBrowser } from './harness/browser';
import { seedSession, sentBySession, signedInHost, standinControl, type SeededSession } from './harness/cloudAccount';
import { solidPng } from './harness/png';
import { captureScreens, setPageLanguage } from './harness/screens';
import { startTestHost, type TestHost } from './harness/testHost';
import { bound } from './harness/time';
import { waitFor } from './harness/wait';

let browser: TestBrowser;
let standin: string;
let scratch: string;
const hosts: TestHost[] = [];

keepFailureScreenshots();

beforeAll(async () => {
  standin = inject('standinUrl');
  browser = await launchBrowser();
  scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-unsent-'));
});

afterEach(async () => {
  await Promise.all(hosts.splice(0).map((host) => host.stop()));
});

afterAll(async () => {
  await browser?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

const at = '2026-01-01T00:00:00.000Z';
const card = (id: string, title: string, x: number): CanvasItem => ({
  id, type: 'shape', shape: 'rectangle', title, x, y: 120, width: 160, height: 120, fill: '#dce5ff', createdAt: at,
});
const TOO_LARGE = '单个文件超过 50 MB，无法上传到云端。原文件仍保留在本机。';
const zhCN = `sessionStorage.getItem('kd-seeded') || (localStorage.setItem('orvel-preferences-v1', ${JSON.stringify(JSON.stringify({ language: 'zh-CN', autoCheckUpdates: false }))}), sessionStorage.setItem('kd-seeded', '1'));`;

/** A WAV file of exactly `bytes` bytes: a header, then silence the file system does not store. */
async function sparseWav(name: string, bytes: number, path = join(scratch, name)): Promise<string> {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(bytes - 8, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(8000, 24);
  header.writeUInt32LE(8000, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(bytes - 44, 40);
  await writeFile(path, header);
  await truncate(path, bytes);
  return path;
}

/** A small PNG, or one padded with zeros after its end to `bytes` bytes. */
async function png(name: string, bytes?: number): Promise<string> {
  const path = join(scratch, name);
  await writeFile(path, solidPng(40, 30));
  if (bytes !== undefined) await truncate(path, bytes);
  return path;
}

interface Device {
  host: TestHost;
  w: BrowserWindow;
  page: Page;
}

interface Devices {
  a: Device;
  b: Device;
  session: SeededSession;
  canvasId: string;
  served(): Promise<Canvas>;
}

/** A live canvas of a new account, open on two devices. */
async function twoDevices(): Promise<Devices> {
  const email = `unsent-${randomUUID()}@example.test`;
  const sessions = [await seedSession(standin, email), await seedSession(standin, email), await seedSession(standin, email)];
  const [hostA, hostB] = await Promise.all(sessions.slice(0, 2).map((session) => signedInHost(standin, session)));
  hosts.push(hostA, hostB);
  const canvasId = randomUUID();
  const project: Canvas = { id: canvasId, name: 'Live board', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [card('x-card', 'Card X', 80)] };
  await standinControl(standin, 'canvases', { email, canvasId, project, live: 'on' });
  const [wa, wb] = await Promise.all([hostA, hostB].map((host) => browser.open(host, 'main', '/index.html', { initScript: zhCN })));
  for (const w of [wa, wb]) {
    await w.page.waitForSelector('.main-view[data-screen="full"]', { timeout: bound(45_000) });
    await w.page.locator('[data-item-id="x-card"]').waitFor({ timeout: bound(30_000) });
  }
  return {
    a: { host: hostA, w: wa, page: wa.page },
    b: { host: hostB, w: wb, page: wb.page },
    session: sessions[0],
    canvasId,
    served: () => served(sessions[2], canvasId),
  };
}

async function served(session: SeededSession, canvasId: string): Promise<Canvas> {
  const response = await fetch(`${standin}/api/cloud/v1/canvases/${canvasId}/live/snapshot`, {
    headers: { 'X-KelpDawn-Client': 'native-v1', Accept: 'application/json', Authorization: `Bearer ${session.credential}` },
    signal: AbortSignal.timeout(bound(20_000)),
  });
  if (!response.ok) throw new Error(`snapshot: ${response.status} ${await response.text()}`);
  return ((await response.json()) as { manifest: { project: Canvas } }).manifest.project;
}

function until(what: string, probe: () => Promise<boolean>, limitMs = 60_000): Promise<true> {
  return waitFor(what, async () => ((await probe()) ? true : undefined), limitMs);
}

/** Picks files in the add-media dialog's file chooser. */
async function addFiles(device: Device, paths: string[]): Promise<void> {
  await device.page.getByRole('button', { name: '添加素材', exact: true }).first().click();
  await device.page.getByRole('dialog').getByRole('button', { name: /点击或拖入文件/ }).click();
  await device.host.control('dialog', { kind: 'open', paths });
}

const titles = (canvas: Canvas) => canvas.items.map((item) => item.title).sort();
const boardTitles = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll('.board-item')].map((element) => (element.getAttribute('aria-label') ?? '').replace(/^[^:]*: /, '')).sort());

/** Closes the toasts shown, so that a screen's picture shows the screen itself. */
async function closeToasts(page: Page): Promise<void> {
  for (const close of await page.locator('.toast-close').all()) await close.click().catch(() => undefined);
}

/**
 * The program started again, signed in to the same account, on the data `host` leaves (its windows
 * closed, its saves done); `host` stops.
 */
async function restart(host: TestHost, session: SeededSession): Promise<TestHost> {
  const stored = JSON.stringify({ accountId: session.accountId, sessionId: session.sessionId, expiresAt: session.expiresAt });
  const next = await startTestHost({
    args: ['--cloud', standin, '--stored-session', stored, '--credential', session.credential],
    prepare: (dataDir) => cp(host.dataDir, dataDir, { recursive: true }),
  });
  hosts.push(next);
  await host.stop();
  return next;
}

async function openManager(page: Page): Promise<Locator> {
  await page.getByRole('button', { name: '设置', exact: true }).first().click();
  const settings = page.getByRole('dialog', { name: '设置', exact: true });
  await settings.getByRole('tab', { name: '画布管理' }).click();
  return settings;
}

describe('files over the cloud limit on a live canvas', () => {
  it('50,000,000 bytes are added and reach the other device; 50,000,001 are left out with the message', { timeout: bound(300_000) }, async () => {
    const { a, b, served } = await twoDevices();
    const fits = await sparseWav('fits.wav', 50_000_000);
    const over = await sparseWav('over.wav', 50_000_001);
    await addFiles(a, [fits, over]);
    await a.page.locator('.toast', { hasText: TOO_LARGE }).waitFor({ timeout: bound(30_000) });
    await until('the service holding the file that fits', async () => titles(await served()).includes('fits'), bound(120_000));
    await until('B showing it', async () => (await boardTitles(b.page)).includes('fits'), bound(120_000));
    expect(titles(await served())).toEqual(['Card X', 'fits']);
    expect(await boardTitles(a.page)).toEqual(['Card X', 'fits']);
    // The canvas keeps syncing: a later edit reaches B.
    await a.page.locator('[data-item-id="x-card"]').dblclick();
    const dialog = a.page.getByRole('dialog');
    await dialog.getByLabel('标题').fill('After the big file');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await until('B showing the later edit', async () => (await boardTitles(b.page)).includes('After the big file'));
    expect([...productPageErrors(a.w), ...productPageErrors(b.w)]).toEqual([]);
  });

  it('seven files at once, one a 66 MB picture: six are added and synced, the message names the refusal', { timeout: bound(240_000) }, async () => {
    const { a, b, served } = await twoDevices();
    const small = await Promise.all([1, 2, 3, 4, 5, 6].map((n) => png(`small-${n}.png`)));
    const huge = await png('huge.png', 66_000_000);
    await addFiles(a, [small[0], small[1], small[2], huge, small[3], small[4], small[5]]);
    await a.page.locator('.toast', { hasText: TOO_LARGE }).waitFor({ timeout: bound(30_000) });
    const expected = ['Card X', 'small-1', 'small-2', 'small-3', 'small-4', 'small-5', 'small-6'];
    await until('the service holding the six', async () => titles(await served()).length === 7, bound(120_000));
    expect(titles(await served())).toEqual(expected);
    await until('B showing the six', async () => (await boardTitles(b.page)).length === 7, bound(60_000));
    expect(await boardTitles(b.page)).toEqual(expected);
    // B may ask for a picture's preview in the moment before its download is marked; the board
    // asks again once it is there. Only those refusals are left out.
    const early = /^Failed to load resource: .*404.*\/cloudasset\/.*rendition=/;
    expect([...productPageErrors(a.w), ...productPageErrors(b.w).filter((error) => !early.test(error))]).toEqual([]);
  });
});

describe('an edit holding a file over the limit', () => {
  it('holds the canvas with the message, never offline or saved; keeping a copy frees it; the copy is listed and opens after a reload and a restart', { timeout: bound(420_000) }, async () => {
    const { a, b, session, canvasId, served } = await twoDevices();
    // The file as an earlier version left it in the account's media folder, and its edit in the journal.
    const production = join(a.host.dataDir, 'cloud-v1', 'production');
    const [accountFolder] = await readdir(production);
    const assetId = `${randomUUID()}.wav`;
    await sparseWav('held.wav', 50_000_001, join(production, accountFolder, 'assets', assetId));
    await a.page.evaluate(
      ({ accountId, canvasId, assetId, at }) =>
        new Promise<void>((resolve, reject) => {
          const opening = indexedDB.open('kelpdawn-live-production-v1', 1);
          opening.onerror = () => reject(opening.error);
          opening.onsuccess = () => {
            const db = opening.result;
            const transaction = db.transaction('canvases', 'readwrite');
            const store = transaction.objectStore('canvases');
            const key = [accountId, canvasId];
            const read = store.get(key);
            read.onsuccess = () => {
              const record = read.result;
              const item = { id: 'held-audio', type: 'audio', title: 'Held audio', x: 400, y: 120, width: 360, height: 104, assetId, assetName: 'held.wav', mime: 'audio/wav', createdAt: at };
              record.drafts.push({ mutationId: crypto.randomUUID(), ops: [{ type: 'add', item }], originals: [], observedSeq: record.seq });
              record.version = (record.version ?? 0) + 1;
              store.put(record, key);
            };
            transaction.oncomplete = () => {
              db.close();
              resolve();
            };
            transaction.onerror = () => reject(transaction.error);
          };
        }),
      { accountId: session.accountId, canvasId, assetId, at },
    );
    await a.page.reload({ waitUntil: 'load' });
    await a.page.locator('[data-item-id="held-audio"]').waitFor({ timeout: bound(45_000) });

    // The row says why, in the account entry and in the manager; nothing retries.
    const entryStatus = a.page.locator('.account-entry-status');
    await until('the account entry naming the refusal', async () => (await entryStatus.count()) === 1 && (await entryStatus.innerText()) === TOO_LARGE);
    const settings = await openManager(a.page);
    const status = settings.locator('.manager-status').first();
    expect(await status.innerText()).toBe(TOO_LARGE);
    await captureScreens(a.page, 'live-upload-too-large-manager', async (language) => {
      if (language !== 'zh-CN') {
        await setPageLanguage(a.page, language);
        await a.page.locator('[data-item-id="held-audio"]').waitFor({ timeout: bound(45_000) });
        const labels = { 'zh-TW': ['設定', '畫布管理'], en: ['Settings', 'Canvas management'] }[language];
        await a.page.getByRole('button', { name: labels[0], exact: true }).first().click();
        await a.page.getByRole('dialog', { name: labels[0], exact: true }).getByRole('tab', { name: labels[1] }).click();
      }
      await closeToasts(a.page);
      return a.page.getByRole('dialog');
    });
    await setPageLanguage(a.page, 'zh-CN');
    await a.page.locator('[data-item-id="held-audio"]').waitFor({ timeout: bound(45_000) });
    await until('the row still naming the refusal after the reloads', async () => (await entryStatus.count()) === 1 && (await entryStatus.innerText()) === TOO_LARGE);
    const log = await standinControl<{ path: string; method: string; headers: [string, string][] }[]>(standin, 'log');
    expect(sentBySession(log, session).filter((entry) => entry.path.includes('/assets/uploads'))).toEqual([]);
    expect(titles(await served())).toEqual(['Card X']);

    // Keep a copy and take the cloud version.
    await a.page.getByRole('button', { name: '个人设置和信息' }).click();
    await a.page.getByRole('button', { name: '保留本机副本并取得云端版本' }).click();
    await a.page.locator('.toast', { hasText: '已保留本机冲突副本，并取得云端版本。' }).waitFor({ timeout: bound(30_000) });
    await a.page.keyboard.press('Escape');
    const copyName = 'Live board（本机恢复副本）';
    const copyRow = a.page.locator('[data-row-group="local"] .sb-row', { hasText: copyName });
    await copyRow.waitFor({ timeout: bound(30_000) });
    await a.page.locator('[data-item-id="held-audio"]').waitFor({ state: 'detached', timeout: bound(30_000) });

    // Later edits reach the service and the other device.
    await a.page.locator('[data-item-id="x-card"]').dblclick();
    const dialog = a.page.getByRole('dialog');
    await dialog.getByLabel('标题').fill('Freed');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await until('B showing the edit made after the block', async () => (await boardTitles(b.page)).includes('Freed'));
    expect(titles(await served())).toEqual(['Freed']);

    // The copy is listed after a reload, opens, and shows the not-uploaded banner.
    const listedAndOpens = async (page: Page) => {
      const row = page.locator('[data-row-group="local"] .sb-row', { hasText: copyName });
      await row.waitFor({ timeout: bound(45_000) });
      await row.click();
      await page.locator('.sb-row[aria-current="true"]', { hasText: copyName }).waitFor({ timeout: bound(30_000) });
      await page.locator('[data-item-id="held-audio"]').waitFor({ timeout: bound(30_000) });
      const banner = page.locator('.banner', { hasText: '这张画布还没有保存到云端。' });
      await banner.getByRole('button', { name: '重试上传' }).waitFor({ timeout: bound(30_000) });
    };
    await a.page.reload({ waitUntil: 'load' });
    await listedAndOpens(a.page);
    await captureScreens(a.page, 'recovery-copy-row', async (language) => {
      if (language !== 'zh-CN') await setPageLanguage(a.page, language);
      const copy = a.page.locator('[data-row-group="local"] .sb-row');
      await copy.waitFor({ timeout: bound(45_000) });
      if ((await copy.getAttribute('aria-current')) !== 'true') await copy.click();
      await a.page.locator('[data-row-group="local"] .sb-row[aria-current="true"]').waitFor({ timeout: bound(45_000) });
      await a.page.locator('.banner-warning').waitFor({ timeout: bound(30_000) });
      await closeToasts(a.page);
    });
    await setPageLanguage(a.page, 'zh-CN');
    await a.page.locator('.sb-save[data-status="saved"]').waitFor({ timeout: bound(30_000) });
    await a.w.close();

    // A restart of the program on the same data.
    const restarted = await browser.open(await restart(a.host, session), 'main', '/index.html', { initScript: zhCN });
    await restarted.page.waitForSelector('.main-view[data-screen="full"]', { timeout: bound(45_000) });
    await listedAndOpens(restarted.page);

    // The live canvas, freed, can be deleted.
    const manager = await openManager(restarted.page);
    await manager.getByRole('button', { name: '删除「Live board」' }).click();
    await manager.getByRole('button', { name: '删除画布', exact: true }).click();
    await until('the service without the canvas', async () => {
      const entry = (await standinControl<{ canvasId: string; removed?: boolean }[]>(standin, 'canvases')).find((each) => each.canvasId === canvasId);
      return entry === undefined || entry.removed === true;
    });
    expect([...productPageErrors(restarted), ...productPageErrors(b.w)]).toEqual([]);
  });
});

describe('a canvas opened live while this device has unsent edits of it', () => {
  it('keeps the edits as a recovery copy that is listed, opens with the not-uploaded banner after a reload and a restart, and uploads', { timeout: bound(360_000) }, async () => {
    // A canvas synced through the outbox, open on device A, whose commits of it the service
    // refuses for a while (an outage of that route): A's edit stays unsent.
    const email = `unsent-open-${randomUUID()}@example.test`;
    const [sessionA, sessionB] = [await seedSession(standin, email), await seedSession(standin, email)];
    const canvasId = randomUUID();
    const project: Canvas = { id: canvasId, name: 'Plan board', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [card('p-card', 'Card P', 80)] };
    await standinControl(standin, 'canvases', { email, canvasId, project });
    const hostA = await signedInHost(standin, sessionA);
    hosts.push(hostA);
    const w = await browser.open(hostA, 'main', '/index.html', { initScript: zhCN });
    const { page } = w;
    await page.waitForSelector('.main-view[data-screen="full"]', { timeout: bound(45_000) });
    await page.locator('[data-item-id="p-card"]').waitFor({ timeout: bound(30_000) });
    await page.locator('.sb-save[data-status="saved"]').waitFor({ timeout: bound(30_000) });
    const commits = `/canvases/${canvasId}/commits`;
    await standinControl(standin, 'faults', { method: 'POST', path: commits, status: 503, code: 'service_unavailable', times: 10_000 });
    await page.locator('[data-item-id="p-card"]').dblclick();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('标题').fill('Edited on A');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await until('A trying to send its edit', async () => {
      const log = await standinControl<{ path: string; method: string; headers: [string, string][] }[]>(standin, 'log');
      return sentBySession(log, sessionA).some((entry) => entry.method === 'POST' && entry.path.endsWith(commits));
    });

    // Another device of the account opens the canvas live, at the revision the service holds.
    const listed = (await standinControl<{ canvasId: string; revision: string }[]>(standin, 'canvases')).find((each) => each.canvasId === canvasId);
    const opened = await fetch(`${standin}/api/cloud/v1/canvases/${canvasId}/live/open`, {
      method: 'POST',
      headers: { 'X-KelpDawn-Client': 'native-v1', Accept: 'application/json', 'Content-Type': 'application/json', Authorization: `Bearer ${sessionB.credential}` },
      body: JSON.stringify({ baseRevision: listed?.revision }),
      signal: AbortSignal.timeout(bound(20_000)),
    });
    expect(opened.status).toBe(200);

    // A hears of it when its window is brought back, and opens the canvas live: the cloud's version
    // on the canvas, its own edit kept as a recovery copy.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('.toast-message', { hasText: '云画布已打开。此设备未同步的修改已另存为恢复副本。' }).waitFor({ timeout: bound(90_000) });
    await until('A showing the cloud version', async () => (await boardTitles(page)).join('|') === 'Card P');
    const copyName = 'Plan board（本机恢复副本）';
    const listedAndOpens = async (shown: Page) => {
      const row = shown.locator('[data-row-group="local"] .sb-row', { hasText: copyName });
      await row.waitFor({ timeout: bound(45_000) });
      expect(await shown.locator('[data-row-group="cloud"] .sb-row-title').allTextContents()).toEqual(['Plan board']);
      await row.click();
      await shown.locator('.sb-row[aria-current="true"]', { hasText: copyName }).waitFor({ timeout: bound(30_000) });
      await until('the copy holding the edit', async () => (await boardTitles(shown)).join('|') === 'Edited on A');
      const banner = shown.locator('.banner', { hasText: '这张画布还没有保存到云端。' });
      await banner.getByRole('button', { name: '重试上传' }).waitFor({ timeout: bound(30_000) });
    };
    await listedAndOpens(page);
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('.main-view[data-screen="full"]', { timeout: bound(45_000) });
    await listedAndOpens(page);
    await page.locator('.sb-save[data-status="saved"]').waitFor({ timeout: bound(30_000) });
    await w.close();

    // A restart of the program on the same data: still listed, still opens.
    const restarted = await browser.open(await restart(hostA, sessionA), 'main', '/index.html', { initScript: zhCN });
    await restarted.page.waitForSelector('.main-view[data-screen="full"]', { timeout: bound(45_000) });
    await listedAndOpens(restarted.page);
    // The service never took A's edit of the live canvas.
    expect(titles(await served(sessionB, canvasId))).toEqual(['Card P']);

    // The banner's upload puts the copy into the cloud as a live canvas of its own, and says so.
    await restarted.page.locator('.banner', { hasText: '这张画布还没有保存到云端。' }).getByRole('button', { name: '重试上传' }).click();
    const outcome = restarted.page.locator('.toast-message', { hasText: /^云画布已打开。$|^云端保存未完成|^素材操作尚未完成/ }).first();
    await outcome.waitFor({ timeout: bound(60_000) });
    expect(await outcome.innerText()).toBe('云画布已打开。');
    await restarted.page.locator('[data-row-group="cloud"] .sb-row[aria-current="true"]', { hasText: copyName }).waitFor({ timeout: bound(30_000) });
    expect(await restarted.page.locator('[data-row-group="local"]').count()).toBe(0);
    expect(await restarted.page.locator('.banner', { hasText: '这张画布还没有保存到云端。' }).count()).toBe(0);
    expect(await restarted.page.locator('.toast-error').count()).toBe(0);
    const copyId = await waitFor('the service holding the copy', async () =>
      (await standinControl<{ canvasId: string; name: string; removed?: boolean }[]>(standin, 'canvases')).find((each) => each.name === copyName && each.removed !== true)?.canvasId,
    60_000);
    await until('the copy served with the edit', async () => titles(await served(sessionB, copyId)).join('|') === 'Edited on A');
    expect([...productPageErrors(w), ...productPageErrors(restarted)]).toEqual([]);
  });
});
