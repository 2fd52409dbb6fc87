// The board side in Chromium (e2e/pages/tools.html): drawing with each tool, the pen, the inline
// text editor, shortcuts with undo, and the context menu, over the real workspace store of a test
// host.
import { copyFile, mkdir, readdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';

let browser: TestBrowser;
let host: TestHost;

keepFailureScreenshots();

beforeAll(async () => {
  [browser, host] = await Promise.all([launchBrowser(), startTestHost({ pages: testPagesDir })]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

interface Item {
  id: string;
  type: string;
  shape?: string;
  x: number;
  y: number;
  width: number;
  height: number;
  content?: string;
  title: string;
  flipX?: boolean;
  flipY?: boolean;
  arrowAxis?: string;
  points?: number[];
}

async function openTools(): Promise<BrowserWindow> {
  const w = await browser.open(host, 'main', '/tools.html');
  await w.page.waitForFunction(() => (window as unknown as { __tools?: { ready: boolean } }).__tools?.ready === true);
  await w.page.waitForSelector('.board-toolbar');
  // Empty board: the fixture's items lie near the origin.
  await w.page.evaluate(() => (window as unknown as { __tools: { setViewport(v: unknown): void } }).__tools.setViewport({ x: -3000, y: -3000, zoom: 1 }));
  return w;
}

const items = (page: Page): Promise<Item[]> =>
  page.evaluate(() => {
    const ws = (window as unknown as { __tools: { workspace(): { activeProjectId: string; projects: { id: string; items: Item[] }[] } } }).__tools.workspace();
    return ws.projects.find((p) => p.id === ws.activeProjectId)!.items;
  });

/** Screen point of a canvas point under the canvas's viewport. */
async function screen(page: Page, x: number, y: number): Promise<{ x: number; y: number }> {
  return page.evaluate(
    ([cx, cy]) => {
      const ws = (window as unknown as { __tools: { workspace(): { activeProjectId: string; projects: { id: string; viewport: { x: number; y: number; zoom: number } }[] } } }).__tools.workspace();
      const v = ws.projects.find((p) => p.id === ws.activeProjectId)!.viewport;
      const rect = document.querySelector('.board-canvas')!.getBoundingClientRect();
      return { x: rect.left + v.x + cx * v.zoom, y: rect.top + v.y + cy * v.zoom };
    },
    [x, y],
  );
}

describe('drawing', () => {
  it('clicks and drags with each tool', async () => {
    const w = await openTools();
    const page = w.page;
    const origin = await screen(page, 3100, 3100);
    const before = (await items(page)).length;

    await page.getByRole('button', { name: '更多图形' }).click();
    await page.getByRole('menuitemradio', { name: '绘制矩形' }).click();
    expect(await page.getByRole('button', { name: '图形工具' }).getAttribute('aria-pressed')).toBe('true');
    await page.mouse.click(origin.x, origin.y);
    let all = await items(page);
    expect(all).toHaveLength(before + 1);
    expect(all.at(-1)).toMatchObject({ shape: 'rectangle', width: 160, height: 120 });
    expect(await page.getByRole('button', { name: '选择工具' }).getAttribute('aria-pressed')).toBe('true');

    // Ellipse dragged 10 left and 5 up: 24 x 24, flipped, its corner at the release point.
    await page.getByRole('button', { name: '更多图形' }).click();
    await page.getByRole('menuitemradio', { name: '绘制圆形' }).click();
    await page.mouse.move(origin.x + 300, origin.y + 100);
    await page.mouse.down();
    await page.mouse.move(origin.x + 295, origin.y + 98);
    await page.mouse.move(origin.x + 290, origin.y + 95);
    await page.mouse.up();
    all = await items(page);
    expect(all.at(-1)).toMatchObject({ shape: 'ellipse', width: 24, height: 24, flipX: true, flipY: true });

    // Shift square.
    await page.getByRole('button', { name: '更多图形' }).click();
    await page.getByRole('menuitemradio', { name: '绘制菱形' }).click();
    await page.mouse.move(origin.x + 400, origin.y);
    await page.mouse.down();
    await page.keyboard.down('Shift');
    await page.mouse.move(origin.x + 450, origin.y + 20);
    await page.mouse.move(origin.x + 480, origin.y + 30);
    await page.mouse.up();
    await page.keyboard.up('Shift');
    expect((await items(page)).at(-1)).toMatchObject({ shape: 'diamond', width: 80, height: 80 });

    // Arrow 100 right and 10 down: horizontal, 24 thick.
    await page.getByRole('button', { name: '绘制箭头' }).click();
    await page.mouse.move(origin.x + 600, origin.y);
    await page.mouse.down();
    await page.mouse.move(origin.x + 650, origin.y + 5);
    await page.mouse.move(origin.x + 700, origin.y + 10);
    await page.mouse.up();
    expect((await items(page)).at(-1)).toMatchObject({ shape: 'arrow', width: 100, height: 24, arrowAxis: 'horizontal' });

    // Text: the editor opens; Enter commits and titles the text.
    await page.keyboard.press('t');
    await page.mouse.click(origin.x, origin.y + 200);
    const editor = page.getByRole('textbox', { name: '编辑画布文字' });
    await expect.poll(() => editor.count()).toBe(1);
    await editor.fill('Hello board');
    await editor.press('Enter');
    await waitFor('the text committed', async () => ((await items(page)).at(-1)?.content === 'Hello board' ? true : undefined));
    expect((await items(page)).at(-1)).toMatchObject({ type: 'text', title: 'Hello board', width: 240, height: 64 });

    // Escape leaves the empty text.
    await page.getByRole('button', { name: '绘制文字' }).click();
    await page.mouse.click(origin.x + 300, origin.y + 200);
    await page.getByRole('textbox', { name: '编辑画布文字' }).press('Escape');
    expect((await items(page)).at(-1)).toMatchObject({ type: 'text', content: '' });
    expect(await page.getByRole('textbox', { name: '编辑画布文字' }).count()).toBe(0);

    // The pen stays active and does not select its path.
    await page.getByRole('button', { name: '画笔', exact: true }).click();
    await expect.poll(() => page.getByRole('group', { name: '画笔设置' }).count()).toBe(1);
    const count = (await items(page)).length;
    await page.mouse.move(origin.x + 500, origin.y + 200);
    await page.mouse.down();
    for (let i = 1; i <= 20; i += 1) await page.mouse.move(origin.x + 500 + i * 5, origin.y + 200 + (i % 2) * 8);
    await page.mouse.up();
    all = await items(page);
    expect(all).toHaveLength(count + 1);
    expect(all.at(-1)).toMatchObject({ shape: 'path' });
    expect(await page.getByRole('button', { name: '画笔', exact: true }).getAttribute('aria-pressed')).toBe('true');
    await mkdir(join(process.cwd(), 'test-results'), { recursive: true });
    await page.screenshot({ path: join(process.cwd(), 'test-results', 'tools-drawing.png') });
    expect(w.errors).toEqual([]);
    await w.close();
  });
});

describe('shortcuts and menus', () => {
  it('undoes and redoes with the keyboard, deletes, and runs the context menu by keys', async () => {
    const w = await openTools();
    const page = w.page;
    await page.keyboard.press('r');
    const first = await screen(page, 3100, 3100);
    await page.mouse.click(first.x, first.y);
    const before = await items(page);
    await page.keyboard.press('Control+d');
    expect(await items(page)).toHaveLength(before.length + 1);
    await page.keyboard.press('Delete');
    expect(await items(page)).toHaveLength(before.length);
    await page.keyboard.press('Control+z');
    expect(await items(page)).toHaveLength(before.length + 1);
    await page.keyboard.press('Control+z');
    expect(await items(page)).toHaveLength(before.length);
    await page.keyboard.press('Control+Shift+z');
    expect(await items(page)).toHaveLength(before.length + 1);

    // The empty-board menu: focus on the first entry, arrows move, Enter runs.
    const empty = await screen(page, 3900, 3650);
    await page.mouse.click(empty.x, empty.y, { button: 'right' });
    const menu = page.getByRole('menu');
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('添加文字');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    expect(await menu.count()).toBe(0);
    expect((await items(page)).at(-1)).toMatchObject({ shape: 'rectangle', width: 180, height: 120 });
    await page.mouse.click(empty.x, empty.y, { button: 'right' });
    await page.keyboard.press('Escape');
    expect(await menu.count()).toBe(0);
    await page.screenshot({ path: join(process.cwd(), 'test-results', 'tools-menu.png') });
    expect(w.errors).toEqual([]);
    await w.close();
  });
});

describe('the item dialog', () => {
  it('adds a link from the menu, keeps the dialog open for a bad address and asks before closing a changed draft', async () => {
    const w = await openTools();
    const page = w.page;
    const spot = await screen(page, 4200, 3200);
    await page.mouse.click(spot.x, spot.y, { button: 'right' });
    await page.getByRole('menuitem', { name: '添加网页' }).click();
    const dialog = page.getByRole('dialog', { name: '网页参考' });
    await dialog.getByLabel('网页地址').fill('not an address');
    await dialog.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toContain('请输入有效的网页地址，例如 ');
    await dialog.getByLabel('网页地址').fill('example.com/x');
    await page.screenshot({ path: join(process.cwd(), 'test-results', 'tools-dialog.png') });
    await dialog.getByRole('button', { name: '保存' }).click();
    expect(await dialog.count()).toBe(0);
    const link = (await items(page)).at(-1)!;
    expect(link).toMatchObject({ type: 'link', url: 'https://example.com/x', title: 'example.com', x: 4200, y: 3200 });

    // Editing it: a changed draft asks on Escape; "继续编辑" returns, "取消" never asks.
    await page.getByRole('button', { name: '编辑素材' }).click();
    const edit = page.getByRole('dialog', { name: '网页参考' });
    await edit.getByLabel('标题').fill('Changed');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('alertdialog', { name: '保存修改？' }).count()).toBe(1);
    await page.getByRole('button', { name: '继续编辑' }).click();
    await edit.getByRole('button', { name: '取消' }).click();
    expect(await edit.count()).toBe(0);
    expect((await items(page)).at(-1)!.title).toBe('example.com');
    // The new link's preview was asked for once; this machine's page fetch refuses it, and a
    // failed fetch is not tried again by itself.
    const fetches = async () => (await host.calls()).filter((c) => c.name === 'fetch_web_page' && (c.args as { url: string }).url === 'https://example.com/x');
    await waitFor('the preview fetch', async () => ((await fetches()).length > 0 ? true : undefined));
    expect(w.errors.filter((e) => !e.includes('/ipc/fetch_web_page'))).toEqual([]);
    await page.keyboard.press('Escape');
    expect(await fetches()).toHaveLength(1);
    await w.close();
  });
});

// ---------------------------------------------------------------------------------------------
// Clipboard, drops and link previews over the test host's library commands and fake pasteboard.

interface ToolsApi {
  notices: [string, string][];
  importBytes(base64: string, name: string): Promise<{ id: string; name: string; mime: string }>;
  addItems(items: unknown[]): void;
  drawnImage(type: string, width: number, height: number): Promise<string>;
  setViewport(v: { x: number; y: number; zoom: number }): void;
}
declare const window: { __tools: ToolsApi };

const at = '2026-01-01T00:00:00.000Z';
const rect = (id: string, x: number, y: number, extra: Record<string, unknown> = {}) => ({ id, type: 'shape', shape: 'rectangle', title: id, x, y, width: 100, height: 60, createdAt: at, ...extra });

/** Opens the page with its view on an empty area from canvas (base, base); each test has its own. */
/** The path of a stored asset in the test host's data folder. */
async function storedAsset(id: string): Promise<string> {
  const entries = await readdir(host.dataDir, { recursive: true });
  const found = entries.find((entry) => entry.endsWith(id));
  if (!found) throw new Error(`no stored asset ${id}`);
  return join(host.dataDir, found);
}

async function openArea(base: number): Promise<BrowserWindow> {
  const w = await openTools();
  await w.page.evaluate((at) => window.__tools.setViewport({ x: 200 - at, y: 200 - at, zoom: 1 }), base);
  return w;
}

/** Selects what lies inside the canvas rectangle with a marquee drag of the select tool. */
async function marquee(page: Page, x1: number, y1: number, x2: number, y2: number): Promise<void> {
  const a = await screen(page, x1, y1);
  const b = await screen(page, x2, y2);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2);
  await page.mouse.move(b.x, b.y);
  await page.mouse.up();
}

/** Width and height in a PNG's header (base64). */
function pngSize(base64: string): { width: number; height: number } {
  const bytes = Buffer.from(base64, 'base64');
  expect(bytes.subarray(1, 4).toString('ascii')).toBe('PNG');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

async function copies(): Promise<Record<string, unknown>[]> {
  return (await host.calls()).filter((c) => c.name === 'copy_selection').map((c) => c.args as Record<string, unknown>);
}

describe('clipboard', () => {
  it('copies three grouped items as one picture and pastes them as a new group at the insert point', async () => {
    const w = await openArea(5000);
    const page = w.page;
    await page.evaluate((list) => window.__tools.addItems(list), [rect('c1', 5000, 5000, { groupId: 'copied' }), rect('c2', 5150, 5000, { groupId: 'copied' }), rect('c3', 5000, 5100, { groupId: 'copied' })]);
    await marquee(page, 4950, 4950, 5300, 5200);
    const before = (await copies()).length;
    await page.keyboard.press('Control+c');
    await waitFor('the copy', async () => ((await copies()).length > before ? true : undefined));
    const copy = (await copies()).at(-1)!;
    expect(copy).toMatchObject({ kind: 'image', text: 'c1\n\nc2\n\nc3' });
    expect(copy.asset).toBeUndefined();
    expect(pngSize(copy.png as string)).toEqual({ width: 250, height: 160 });
    expect((copy.items as { id: string }[]).map((item) => item.id)).toEqual(['c1', 'c2', 'c3']);

    const count = (await items(page)).length;
    await page.keyboard.press('Control+v');
    await waitFor('the paste', async () => ((await items(page)).length === count + 3 ? true : undefined));
    const pasted = (await items(page)).slice(-3) as (Item & { groupId?: string })[];
    const point = await page.evaluate(() => {
      const board = document.querySelector('.board-canvas')!.getBoundingClientRect();
      return { x: (board.width / 2 + 4800) - 140, y: (board.height / 2 + 4800) - 100 };
    });
    expect(pasted[0]).toMatchObject({ x: point.x, y: point.y });
    expect(pasted.map((item) => [item.x - pasted[0].x, item.y - pasted[0].y])).toEqual([[0, 0], [150, 0], [0, 100]]);
    expect(new Set(pasted.map((item) => item.groupId)).size).toBe(1);
    expect(pasted[0].groupId).not.toBe('copied');
    expect(pasted.map((item) => item.id)).not.toContain('c1');
    expect(w.errors).toEqual([]);
    await w.close();
  });

  it('copies one image with its asset, an AVIF image and a text with an image as PNG pictures', async () => {
    const w = await openArea(9000);
    const page = w.page;
    const png = await page.evaluate(() => window.__tools.drawnImage('image/png', 40, 30));
    const photo = await page.evaluate((bytes) => window.__tools.importBytes(bytes, 'photo.png'), png);
    // A picture stored as AVIF. Its bytes here are another format the page decodes just the same;
    // an import would refuse them as not the type their name says, so the stored file is put beside
    // an imported one under the AVIF name.
    const webp = await page.evaluate(() => window.__tools.drawnImage('image/webp', 64, 48));
    const imported = await page.evaluate((bytes) => window.__tools.importBytes(bytes, 'shot.webp'), webp);
    const stored = await storedAsset(imported.id);
    const avif = { id: imported.id.replace(/\.webp$/, '.avif'), name: 'shot.avif', mime: 'image/avif' };
    await copyFile(stored, join(dirname(stored), avif.id));
    await page.evaluate(
      (list) => window.__tools.addItems(list),
      [
        { id: 'photo', type: 'image', title: 'photo', x: 9000, y: 9000, width: 200, height: 150, assetId: photo.id, assetName: photo.name, mime: photo.mime, createdAt: at },
        { id: 'avif', type: 'image', title: 'shot', x: 9400, y: 9000, width: 160, height: 120, assetId: avif.id, assetName: avif.name, mime: avif.mime, createdAt: at },
        { id: 'words', type: 'text', title: 'words', content: 'Caption', x: 9000, y: 9300, width: 200, height: 80, createdAt: at },
        { id: 'pic', type: 'image', title: 'pic', x: 9250, y: 9300, width: 120, height: 90, assetId: photo.id, assetName: photo.name, mime: photo.mime, createdAt: at },
      ],
    );
    const copyOf = async (x1: number, y1: number, x2: number, y2: number) => {
      const before = (await copies()).length;
      await page.keyboard.press('Escape');
      await marquee(page, x1, y1, x2, y2);
      await page.keyboard.press('Control+c');
      await waitFor('the copy', async () => ((await copies()).length > before ? true : undefined));
      return (await copies()).at(-1)!;
    };
    // A single image: the original through its asset, no PNG made here.
    expect(await copyOf(8950, 8950, 9250, 9200)).toMatchObject({ kind: 'image', asset: photo.id, png: '' });
    // A single AVIF image: sent as a PNG of its full size, never as the original.
    const avifCopy = await copyOf(9350, 8950, 9600, 9150);
    expect(avifCopy.asset).toBeUndefined();
    expect(pngSize(avifCopy.png as string)).toEqual({ width: 64, height: 48 });
    // A text and an image: one rendered picture of their bounds, with the text and HTML.
    const mixed = await copyOf(8950, 9250, 9400, 9420);
    expect(mixed).toMatchObject({ kind: 'image', text: 'Caption\n\npic', html: '<p>Caption</p><p></p>' });
    expect(pngSize(mixed.png as string)).toEqual({ width: 370, height: 90 });
    expect(await page.evaluate(() => window.__tools.notices.filter(([kind]) => kind === 'info').map(([, text]) => text))).toContain('已复制到剪贴板');
    expect(w.errors).toEqual([]);
    await w.close();
  });

  it('pastes another application\'s image through the raw pixel import', async () => {
    const w = await openArea(13000);
    const page = w.page;
    // Nothing of this program's own on the pasteboard; the system clipboard holds a 60 x 20 image.
    await host.control('pasteboard', {});
    const rgba = Buffer.alloc(60 * 20 * 4, 0x7f).toString('base64');
    await host.control('page-clipboard', { text: null, image: { width: 60, height: 20, rgba } });
    const count = (await items(page)).length;
    await page.mouse.click(10, 10);
    await page.keyboard.press('Control+v');
    await waitFor('the pasted image', async () => ((await items(page)).length === count + 1 ? true : undefined)).catch(async (error: unknown) => {
      const names = (await host.calls()).map((c) => c.name);
      throw new Error(`${String(error)}: ${JSON.stringify(await page.evaluate(() => window.__tools.notices))} ${names.slice(-8).join(',')} ${w.errors.join(';')}`);
    });
    const imports = (await host.calls()).filter((c) => c.name === 'import_rgba');
    expect(imports).toHaveLength(1);
    expect(imports[0].headers).toMatchObject({ 'x-width': '60', 'x-height': '20' });
    expect(imports[0].rawBytes).toBe(60 * 20 * 4);
    const pasted = (await items(page)).at(-1)! as Item & { assetName?: string };
    expect(pasted).toMatchObject({ type: 'image', width: 360, height: 120 });
    expect(pasted.assetName).toMatch(/^粘贴图片-\d{8}-\d{6}\.png$/);
    expect(w.errors).toEqual([]);
    await w.close();
  });
});

/** Drops a data transfer built in the page on the board at a canvas point. */
async function drop(page: Page, x: number, y: number, content: { data?: Record<string, string>; files?: { name: string; type: string; base64: string }[] }): Promise<void> {
  const point = await screen(page, x, y);
  await page.evaluate(
    ([at, what]) => {
      const transfer = new DataTransfer();
      for (const [type, text] of Object.entries(what.data ?? {})) transfer.setData(type, text);
      for (const file of what.files ?? []) transfer.items.add(new File([Uint8Array.from(atob(file.base64), (c) => c.charCodeAt(0))], file.name, { type: file.type }));
      const board = document.querySelector('.board-canvas')!;
      for (const type of ['dragenter', 'dragover', 'drop']) {
        board.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, clientX: at.x, clientY: at.y, bubbles: true, cancelable: true }));
      }
    },
    [point, content] as const,
  );
}

const calledWith = async (name: string, url: string) => (await host.calls()).filter((c) => c.name === name && (c.args as { url?: string } | undefined)?.url === url);
/** Console errors of refused native calls are expected here; nothing else may go wrong. */
const unexpected = (errors: string[]) => errors.filter((e) => !/\/ipc\/(fetch_web_page|import_remote_image)\)$/.test(e) && !e.includes('status of 400'));

describe('drops and link previews', () => {
  it('drops HTML with a data-URL picture and a loopback picture, files, and a uri-list', async () => {
    const w = await openArea(17000);
    const page = w.page;
    const png = await page.evaluate(() => window.__tools.drawnImage('image/png', 30, 20));
    const count = (await items(page)).length;
    const html = `<html><body><a href="https://example.com/gallery"><img src="data:image/png;base64,${png}" alt="Inline picture"></a><img src="http://127.0.0.1:9/x.png" alt="Loopback"></body></html>`;
    await drop(page, 17000, 17000, { data: { 'text/html': html } });
    await waitFor('the dropped pictures', async () => ((await items(page)).length === count + 2 ? true : undefined));
    const [inline, kept] = (await items(page)).slice(-2) as (Item & { url?: string; assetName?: string })[];
    expect(inline).toMatchObject({ type: 'image', title: 'Inline picture', url: 'https://example.com/gallery', x: 17000, y: 17000, width: 360, height: 240 });
    expect(inline.assetName).toBe('网页图片.png');
    // The native fetch refuses loopback addresses: the picture's own address is kept as a link.
    expect(kept).toMatchObject({ type: 'link', title: 'Loopback', url: 'http://127.0.0.1:9/x.png', x: 17390, y: 17000 });
    const errors = await page.evaluate(() => window.__tools.notices.filter(([kind]) => kind === 'error').map(([, text]) => text));
    expect(errors.at(-1)).toMatch(/^图片未能下载，已保留链接。/);

    // Files: the picture is added beside a refused file, and the refusal is told.
    const before = (await items(page)).length;
    await drop(page, 17000, 17600, { files: [{ name: 'dropped.png', type: 'image/png', base64: png }, { name: 'notes.xyz', type: 'application/octet-stream', base64: 'AAAA' }] });
    await waitFor('the dropped file', async () => ((await items(page)).length === before + 1 ? true : undefined));
    expect((await items(page)).at(-1)).toMatchObject({ type: 'image', title: 'dropped', x: 17000, y: 17600, width: 360, height: 240 });
    await waitFor('the refusal', async () =>
      (await page.evaluate(() => window.__tools.notices.some(([kind, text]) => kind === 'error' && text.includes('不支持这个文件格式：notes.xyz')))) ? true : undefined,
    );

    // A uri-list with its x-moz-url titles: comment lines are skipped.
    const beforeLinks = (await items(page)).length;
    await drop(page, 18000, 17000, {
      data: { 'text/uri-list': 'https://example.com/one\r\n# a comment\r\nhttps://example.com/two', 'text/x-moz-url': 'https://example.com/two\nSecond page' },
    });
    await waitFor('the dropped links', async () => ((await items(page)).length === beforeLinks + 2 ? true : undefined));
    const links = ((await items(page)).slice(-2) as (Item & { url?: string })[]).map((item) => [item.type, item.url, item.x]);
    expect(links).toEqual([['link', 'https://example.com/one', 18000], ['link', 'https://example.com/two', 18390]]);
    expect((await items(page)).at(-1)!.title).toBe('Second page');
    expect(unexpected(w.errors)).toEqual([]);
    await w.close();
  });

  it('fetches a loopback link\'s preview once, and again only after "刷新网页预览"', async () => {
    const w = await openArea(21000);
    const page = w.page;
    const address = 'http://127.0.0.1:9/page';
    const count = (await items(page)).length;
    await drop(page, 21000, 21000, { data: { 'text/plain': address } });
    await waitFor('the link', async () => ((await items(page)).length === count + 1 ? true : undefined));
    await waitFor('the first fetch', async () => ((await calledWith('fetch_web_page', address)).length === 1 ? true : undefined));
    const link = (await items(page)).at(-1)! as Item & { linkPreviewUrl?: string };
    expect(link).toMatchObject({ type: 'link', url: address });
    expect(link.linkPreviewUrl).toBeUndefined();

    // Other edits refresh the walk; the failed fetch is not tried again by itself.
    await page.keyboard.press('Escape');
    await page.evaluate((list) => window.__tools.addItems(list), [rect('other', 21600, 21000)]);
    await drop(page, 21000, 21500, { data: { 'text/plain': 'A note' } });
    await waitFor('the note', async () => ((await items(page)).length === count + 3 ? true : undefined));
    expect(await calledWith('fetch_web_page', address)).toHaveLength(1);

    const center = await screen(page, link.x + link.width / 2, link.y + link.height / 2);
    await page.mouse.click(center.x, center.y, { button: 'right' });
    await page.getByRole('menuitem', { name: '刷新网页预览' }).click();
    await waitFor('the second fetch', async () => ((await calledWith('fetch_web_page', address)).length === 2 ? true : undefined));
    expect(((await items(page)).find((item) => item.id === link.id) as { linkPreviewUrl?: string }).linkPreviewUrl).toBeUndefined();
    expect(unexpected(w.errors)).toEqual([]);
    await w.close();
  });
});

describe('selection toolbar', () => {
  it('aligns through the alignment tools, opens them from "对齐…", groups and ungroups, and moves layers', async () => {
    const w = await openArea(25000);
    const page = w.page;
    await page.evaluate((list) => window.__tools.addItems(list), [rect('tb1', 25000, 25000), rect('tb2', 25200, 25040), rect('tb3', 25400, 25080)]);
    await marquee(page, 24950, 24950, 25550, 25200);
    const align = page.getByRole('button', { name: '对齐选项' });
    await align.click();
    await page.screenshot({ path: join(process.cwd(), 'test-results', 'tools-alignment.png') });
    await page.getByRole('button', { name: '顶对齐' }).click();
    const placed = async () => (await items(page)).filter((item) => item.id.startsWith('tb')).map((item) => [item.id, item.x, item.y]);
    expect(await placed()).toEqual([['tb1', 25000, 25000], ['tb2', 25200, 25000], ['tb3', 25400, 25000]]);
    await page.keyboard.press('Escape');
    expect(await page.getByRole('button', { name: '顶对齐' }).count()).toBe(0);

    // The menu's "对齐…" opens the same tools; once grouped, the toolbar offers ungrouping.
    await marquee(page, 24950, 24950, 25550, 25200);
    const middle = await screen(page, 25250, 25030);
    await page.mouse.click(middle.x, middle.y, { button: 'right' });
    await page.getByRole('menuitem', { name: '对齐…' }).click();
    expect(await align.getAttribute('aria-expanded')).toBe('true');
    await page.mouse.click(5, 5);
    expect(await page.getByRole('button', { name: '顶对齐' }).count()).toBe(0);
    await marquee(page, 24950, 24950, 25550, 25200);
    await page.keyboard.press('Control+g');
    await waitFor('the group', async () => (new Set((await items(page)).filter((item) => item.id.startsWith('tb')).map((item) => (item as { groupId?: string }).groupId)).size === 1 ? true : undefined));
    await page.getByRole('button', { name: '取消编组' }).click();
    expect((await items(page)).filter((item) => item.id.startsWith('tb')).every((item) => (item as { groupId?: string }).groupId === undefined)).toBe(true);

    // The layer menu sends the selection to the back.
    await marquee(page, 24950, 24950, 25550, 25200);
    await page.getByRole('button', { name: '图层顺序' }).click();
    await page.getByRole('menuitem', { name: /置于底层/ }).click();
    expect((await items(page)).slice(0, 3).map((item) => item.id)).toEqual(['tb1', 'tb2', 'tb3']);
    expect(w.errors).toEqual([]);
    await w.close();
  });
});
