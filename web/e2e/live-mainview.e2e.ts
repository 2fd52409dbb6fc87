// Two devices of one account on one live canvas, each the product page (index.html) over its own
// test host, both on one stand-in: undo, the item dialog and the board's own text edits keep what
// the other device changed meanwhile.
import { randomUUID } from 'node:crypto';
import type { Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from 'vitest';
import type { Canvas, CanvasItem } from '../src/base/model/document';
import { keepFailureScreenshots, launchBrowser, productPageErrors, type BrowserWindow, type TestBrowser } from './harness/browser';
import { seedSession, signedInHost, standinControl, type SeededSession } from './harness/cloudAccount';
import type { TestHost } from './harness/testHost';
import { bound } from './harness/time';
import { waitFor } from './harness/wait';

let browser: TestBrowser;
let standin: string;
const hosts: TestHost[] = [];

keepFailureScreenshots();

beforeAll(async () => {
  standin = inject('standinUrl');
  browser = await launchBrowser();
});

afterEach(async () => {
  await Promise.all(hosts.splice(0).map((host) => host.stop()));
});

afterAll(async () => {
  await browser?.close();
});

const at = '2026-01-01T00:00:00.000Z';
const card = (id: string, title: string, x: number, y = 120): CanvasItem => ({
  id, type: 'shape', shape: 'rectangle', title, x, y, width: 160, height: 120, fill: '#dce5ff', createdAt: at,
});

/** The interface language stored before the page's first start. */
const zhCN = `localStorage.setItem('orvel-preferences-v1', ${JSON.stringify(JSON.stringify({ language: 'zh-CN', autoCheckUpdates: false }))});`;

interface Devices {
  a: BrowserWindow;
  b: BrowserWindow;
  canvasId: string;
  /** The canvas as the service holds it. */
  served(): Promise<Canvas>;
}

/** A live canvas of a new account, open on two devices (each its own host and session). */
async function twoDevices(items: CanvasItem[]): Promise<Devices> {
  const email = `live-${randomUUID()}@example.test`;
  const sessions = [await seedSession(standin, email), await seedSession(standin, email), await seedSession(standin, email)];
  const [hostA, hostB] = await Promise.all(sessions.slice(0, 2).map((session) => signedInHost(standin, session)));
  hosts.push(hostA, hostB);
  const canvasId = randomUUID();
  const project: Canvas = { id: canvasId, name: 'Live board', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items };
  await standinControl(standin, 'canvases', { email, canvasId, project, live: 'on' });
  const [a, b] = await Promise.all([hostA, hostB].map((host) => browser.open(host, 'main', '/index.html', { initScript: zhCN })));
  for (const w of [a, b]) {
    await w.page.waitForSelector('.main-view[data-screen="full"]', { timeout: bound(45_000) });
    await w.page.locator(`[data-item-id="${items[0].id}"]`).waitFor({ timeout: bound(30_000) });
  }
  return { a, b, canvasId, served: () => served(sessions[2], canvasId) };
}

/** The canvas the service holds, read with a third session of the account. */
async function served(session: SeededSession, canvasId: string): Promise<Canvas> {
  const response = await fetch(`${standin}/api/cloud/v1/canvases/${canvasId}/live/snapshot`, {
    headers: { 'X-KelpDawn-Client': 'native-v1', Accept: 'application/json', Authorization: `Bearer ${session.credential}` },
    signal: AbortSignal.timeout(bound(20_000)),
  });
  if (!response.ok) throw new Error(`snapshot: ${response.status} ${await response.text()}`);
  return ((await response.json()) as { manifest: { project: Canvas } }).manifest.project;
}

const itemOn = (page: Page, id: string): Locator => page.locator(`[data-item-id="${id}"]`);

/** An item as the board shows it: its place and its accessible label ("<kind>: <title>"). */
async function shown(page: Page, id: string): Promise<{ x: number; y: number; label: string } | null> {
  return page.evaluate((itemId) => {
    const element = document.querySelector<HTMLElement>(`[data-item-id="${itemId}"]`);
    if (!element) return null;
    return { x: parseFloat(element.style.left), y: parseFloat(element.style.top), label: element.getAttribute('aria-label') ?? '' };
  }, id);
}

function until(what: string, probe: () => Promise<boolean>, limitMs = 30_000): Promise<true> {
  return waitFor(what, async () => ((await probe()) ? true : undefined), limitMs);
}

/** Drags an item by (dx, dy) screen pixels. */
async function drag(page: Page, id: string, dx: number, dy: number): Promise<void> {
  const box = await itemOn(page, id).boundingBox();
  if (!box) throw new Error(`item ${id} is not on the board`);
  const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let step = 1; step <= 8; step += 1) await page.mouse.move(from.x + (dx * step) / 8, from.y + (dy * step) / 8);
  await page.mouse.up();
}

/** Opens the item dialog of an item, sets its title and saves. */
async function retitle(page: Page, id: string, title: string): Promise<Locator> {
  await itemOn(page, id).dblclick();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('标题').fill(title);
  await dialog.getByRole('button', { name: '保存', exact: true }).click();
  return dialog;
}

describe('a live canvas on the product page of two devices', () => {
  it('undo after the other device retitled the card keeps their title', { timeout: bound(240_000) }, async () => {
    const { a, b, served } = await twoDevices([card('x-card', 'Card X', 80)]);

    // A moves X; B sees it and retitles X; A sees the title and undoes its move.
    await drag(a.page, 'x-card', 120, 60);
    await until('B showing A\'s move', async () => (await shown(b.page, 'x-card'))?.x === 200);
    const dialog = await retitle(b.page, 'x-card', 'Their title');
    await dialog.waitFor({ state: 'detached' });
    await until('A showing B\'s title', async () => (await shown(a.page, 'x-card'))?.label === '图形: Their title');
    await a.page.keyboard.press('Control+KeyZ');
    await until('A\'s move undone on B', async () => (await shown(b.page, 'x-card'))?.x === 80);
    await until('the service holding the undo', async () => (await served()).items.find((item) => item.id === 'x-card')?.x === 80);
    expect((await served()).items.find((item) => item.id === 'x-card')).toMatchObject({ x: 80, y: 120, title: 'Their title' });
    expect(await shown(a.page, 'x-card')).toMatchObject({ x: 80, label: '图形: Their title' });
    expect(await shown(b.page, 'x-card')).toMatchObject({ x: 80, label: '图形: Their title' });
    expect([...productPageErrors(a), ...productPageErrors(b)]).toEqual([]);
  });

  it('undo after the other device added a card keeps that card', { timeout: bound(240_000) }, async () => {
    const { a, b, served } = await twoDevices([card('y-card', 'Card Y', 400)]);

    // A moves Y; B adds a rectangle from the board's menu; A undoes its move.
    await drag(a.page, 'y-card', -40, 100);
    await until('B showing A\'s move of Y', async () => (await shown(b.page, 'y-card'))?.x === 360);
    const boardB = await b.page.locator('.board-canvas').boundingBox();
    if (!boardB) throw new Error('no board on B');
    await b.page.mouse.click(boardB.x + 900, boardB.y + 500, { button: 'right' });
    await b.page.getByRole('menuitem', { name: '添加矩形' }).click();
    await until('A showing B\'s new card', async () => (await a.page.locator('.board-item').count()) === 2);
    await a.page.keyboard.press('Control+KeyZ');
    await until('A\'s move of Y undone on B', async () => (await shown(b.page, 'y-card'))?.x === 400);
    await until('the service holding the undo', async () => (await served()).items.find((item) => item.id === 'y-card')?.x === 400);
    const items = (await served()).items;
    expect(items).toHaveLength(2);
    expect(items.filter((item) => item.title === '矩形')).toHaveLength(1);
    expect(await a.page.locator('.board-item').count()).toBe(2);
    expect(await b.page.locator('.board-item').count()).toBe(2);
    expect([...productPageErrors(a), ...productPageErrors(b)]).toEqual([]);
  });

  it('the item dialog keeps the other device\'s move, and warns once when both changed the title', { timeout: bound(240_000) }, async () => {
    const { a, b, served } = await twoDevices([card('x-card', 'Card X', 80)]);

    // A opens the dialog; B moves the card; A saves a new title: both changes stay, no notice.
    await itemOn(a.page, 'x-card').dblclick();
    const dialog = a.page.getByRole('dialog');
    await dialog.getByLabel('标题').fill('Title from A');
    await drag(b.page, 'x-card', 200, 40);
    await until('A having B\'s move', async () => (await shown(a.page, 'x-card'))?.x === 280);
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await until('B showing A\'s title', async () => (await shown(b.page, 'x-card'))?.label === '图形: Title from A');
    expect(await shown(b.page, 'x-card')).toMatchObject({ x: 280, y: 160 });
    await until('the service holding both', async () => {
      const item = (await served()).items[0];
      return item.title === 'Title from A' && item.x === 280;
    });

    // Now both change the title: A's first save is held with the notice, the second applies it;
    // B's move stays.
    await itemOn(a.page, 'x-card').dblclick();
    await dialog.getByLabel('标题').fill('A again');
    await drag(b.page, 'x-card', -100, 0);
    await retitle(b.page, 'x-card', 'B wins?');
    await until('A having B\'s title', async () => (await a.page.evaluate(() => document.querySelector('[data-item-id="x-card"]')?.getAttribute('aria-label'))) === '图形: B wins?');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await a.page.locator('.toast', { hasText: '这张卡片已在另一端更改。再次保存将采用你编辑的字段。' }).waitFor();
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await until('the service holding A\'s title and B\'s move', async () => {
      const item = (await served()).items[0];
      return item.title === 'A again' && item.x === 180;
    });
    await until('B showing A\'s title', async () => (await shown(b.page, 'x-card'))?.label === '图形: A again');
    expect([...productPageErrors(a), ...productPageErrors(b)]).toEqual([]);
  });

  it('an inline text edit meeting the other device\'s text change opens the dialog on the draft instead of overwriting', { timeout: bound(240_000) }, async () => {
    const { a, b, served } = await twoDevices([card('x-card', 'Card X', 80)]);

    // A draws a text with the text tool; the inline editor opens on it.
    const boardA = await a.page.locator('.board-canvas').boundingBox();
    if (!boardA) throw new Error('no board on A');
    await a.page.getByRole('button', { name: '绘制文字' }).click();
    await a.page.mouse.click(boardA.x + 600, boardA.y + 420);
    const editor = a.page.getByLabel('编辑画布文字');
    await editor.waitFor();
    await editor.pressSequentially('Text from A');
    const textId = await waitFor('the new text on B', async () =>
      b.page.evaluate(() => document.querySelector('.board-item-text')?.getAttribute('data-item-id') ?? undefined),
    );

    // B writes its own text into it through its dialog.
    await itemOn(b.page, textId).dblclick();
    const dialogB = b.page.getByRole('dialog');
    const field = dialogB.locator('[contenteditable="true"]').first();
    await field.click();
    await b.page.keyboard.type('Text from B');
    await dialogB.getByRole('button', { name: '保存', exact: true }).click();
    await dialogB.waitFor({ state: 'detached' });
    await until('A having B\'s text', async () => (await a.page.locator(`[data-item-id="${textId}"]`).textContent())?.includes('Text from B') === true);

    // A ends its edit: B's text is kept, A is told and its draft waits in the dialog.
    await editor.press('Enter');
    await a.page.locator('.toast', { hasText: '这张卡片已在另一端更改。再次保存将采用你编辑的字段。' }).waitFor();
    const dialogA = a.page.getByRole('dialog');
    await dialogA.waitFor();
    expect(await dialogA.locator('[contenteditable="true"]').first().textContent()).toBe('Text from A');
    expect((await served()).items.find((item) => item.id === textId)?.content).toBe('Text from B');
    // Saving the draft again applies it.
    await dialogA.getByRole('button', { name: '保存', exact: true }).click();
    await dialogA.waitFor({ state: 'detached' });
    await until('the service holding A\'s text', async () => (await served()).items.find((item) => item.id === textId)?.content === 'Text from A');
    await until('B showing A\'s text', async () => (await b.page.locator(`[data-item-id="${textId}"]`).textContent())?.includes('Text from A') === true);
    expect([...productPageErrors(a), ...productPageErrors(b)]).toEqual([]);
  });
});
