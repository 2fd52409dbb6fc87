// The board in Chromium: BoardView on a fixture canvas (e2e/pages/board.html) served by a test
// host, driven with real pointer, wheel and keyboard input; the page applies and records the
// board's callbacks in window.__board.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { solidPng } from './harness/png';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

let browser: TestBrowser;
let host: TestHost;

keepFailureScreenshots();

beforeAll(async () => {
  [browser, host] = await Promise.all([
    launchBrowser(),
    startTestHost({
      pages: testPagesDir,
      prepare: async (data) => {
        await mkdir(join(data, 'assets'), { recursive: true });
        await writeFile(join(data, 'assets', 'ok.png'), solidPng(40, 30));
      },
    }),
  ]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

type Entry = [string, ...unknown[]];
interface Viewport {
  x: number;
  y: number;
  zoom: number;
}
interface Item {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  content?: string;
}

async function openBoard(query = '', options: { canvasInput?: boolean } = {}): Promise<BrowserWindow> {
  const assets = join(host.dataDir, 'assets');
  const w = await browser.open(host, 'main', `/board.html?assets=${encodeURIComponent(assets)}&${query}`, options);
  await w.page.waitForFunction(() => (window as unknown as { __board?: { ready: boolean } }).__board?.ready === true);
  return w;
}

const log = (page: Page) => page.evaluate(() => (window as unknown as { __board: { log: Entry[] } }).__board.log);
const clearLog = (page: Page) => page.evaluate(() => void ((window as unknown as { __board: { log: Entry[] } }).__board.log.length = 0));
const viewport = (page: Page) =>
  page.evaluate(() => (window as unknown as { __board: { canvas(): { viewport: Viewport } } }).__board.canvas().viewport);
const items = (page: Page) =>
  page.evaluate(() => (window as unknown as { __board: { canvas(): { items: Item[] } } }).__board.canvas().items);
const item = async (page: Page, id: string) => (await items(page)).find((i) => i.id === id)!;
const selection = (page: Page) => page.evaluate(() => (window as unknown as { __board: { selection(): string[] } }).__board.selection());
const setProps = (page: Page, props: Record<string, unknown>) =>
  page.evaluate((p) => (window as unknown as { __board: { setProps(p: unknown): void } }).__board.setProps(p), props);

// Screen position of a canvas point under the fixture's initial viewport (x 20, y 20, zoom 1).
const at = (x: number, y: number): [number, number] => [x + 20, y + 20];

async function drag(page: Page, from: [number, number], to: [number, number], steps = 5) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(...to, { steps });
  await page.mouse.up();
}

describe('viewport input', () => {
  it('zooms about the pointer; wheels over the toolbar are left alone; the page never scrolls', async () => {
    const w = await openBoard();
    const { page } = w;
    await page.mouse.move(500, 400);
    await page.mouse.wheel(0, 100);
    const v = await waitFor('zoom', async () => {
      const now = await viewport(page);
      return now.zoom !== 1 ? now : undefined;
    });
    expect(v.zoom).toBeCloseTo(Math.exp(-0.16), 6);
    // The canvas point (480, 380) stays under the pointer.
    expect((500 - v.x) / v.zoom).toBeCloseTo(480, 6);
    expect((400 - v.y) / v.zoom).toBeCloseTo(380, 6);
    const toolbar = (await page.locator('.board-toolbar').boundingBox())!;
    await page.mouse.move(toolbar.x + 4, toolbar.y + toolbar.height / 2);
    await page.mouse.wheel(0, 300);
    await page.mouse.wheel(0, -300);
    await page.waitForTimeout(0);
    expect(await viewport(page)).toEqual(v);
    expect(await page.evaluate(() => [window.scrollX, window.scrollY, document.scrollingElement!.scrollTop])).toEqual([0, 0, 0]);
    expect(w.errors.filter((e) => e.startsWith('uncaught'))).toEqual([]);
    await w.close();
  });

  it('with the native bridge announced, one scroll moves the board once, by the native event', async () => {
    const w = await openBoard('', { canvasInput: true });
    const { page } = w;
    expect(await page.evaluate(() => (window as unknown as { __KELPDAWN__: { canvasInput: boolean } }).__KELPDAWN__.canvasInput)).toBe(true);
    await page.mouse.move(600, 500);
    await page.mouse.wheel(0, 30);
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent('kelpdawn:native-canvas-input', { detail: { kind: 'pan', x: 600, y: 500, dx: 0, dy: 30 } })),
    );
    expect(await viewport(page)).toEqual({ x: 20, y: -10, zoom: 1 });
    // Over the toolbar the native event does nothing either.
    const toolbar = (await page.locator('.board-toolbar').boundingBox())!;
    await page.evaluate(
      ([x, y]) => window.dispatchEvent(new CustomEvent('kelpdawn:native-canvas-input', { detail: { kind: 'zoom', x, y, factor: 2 } })),
      [toolbar.x + 4, toolbar.y + toolbar.height / 2],
    );
    expect(await viewport(page)).toEqual({ x: 20, y: -10, zoom: 1 });
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    await w.close();
  });
});

describe('pointer editing', () => {
  it('selects on press, ignores moves under 3 px, selects by a marquee that only touches an edge', async () => {
    const w = await openBoard();
    const { page } = w;
    await page.mouse.click(...at(780, 90));
    await expect.poll(() => selection(page)).toEqual(['rect']);
    await clearLog(page);
    await drag(page, at(780, 90), at(782, 91), 2);
    expect((await log(page)).filter((e) => e[0] === 'items')).toEqual([]);
    expect(await item(page, 'rect')).toMatchObject({ x: 700, y: 40 });
    // The ellipse spans x 880..1000; a marquee from x 1080 back to exactly 1000 touches its edge.
    await drag(page, at(1080, 10), at(1000, 80));
    expect(await selection(page)).toEqual(['ellipse']);
    // A press on a grouped item selects the whole group.
    await page.mouse.click(...at(1100, 640));
    expect(await selection(page)).toEqual(['g1', 'g2']);
    await w.close();
  });

  it('never drags a selection holding a locked item; resizes with Shift keeping the ratio', async () => {
    const w = await openBoard();
    const { page } = w;
    await page.mouse.click(...at(1100, 500));
    // The selection is the board's state once the click has been handled: waited for, not read at once.
    await expect.poll(() => selection(page)).toEqual(['locked']);
    expect(await page.locator('.selection-handle').count()).toBe(0);
    await clearLog(page);
    await drag(page, at(1100, 500), at(1200, 560));
    expect((await log(page)).filter((e) => e[0] === 'items')).toEqual([]);
    await page.mouse.click(...at(780, 90));
    await page.keyboard.down('Shift');
    await drag(page, at(860, 140), at(560, -160));
    await page.keyboard.up('Shift');
    const rect = await item(page, 'rect');
    expect([rect.x, rect.y, rect.width, rect.height]).toEqual([700, 40, 38.4, 24]);
    await w.close();
  });

  it('hits a pen path only on its stroke and snaps a moved item with a guide', async () => {
    const w = await openBoard();
    const { page } = w;
    await page.mouse.click(...at(780, 90));
    // Inside the path's box, far from its stroke: empty canvas.
    await page.mouse.click(...at(955, 405));
    expect(await selection(page)).toEqual([]);
    // On the stroke's end (its last point lies at 957, 361.4).
    await page.mouse.click(...at(957, 361));
    expect(await selection(page)).toEqual(['path']);
    // The triangle's left edge (700) is 4 units from where the drag puts it: it snaps back.
    await page.mouse.move(...at(760, 230));
    await page.mouse.down();
    await page.mouse.move(...at(764, 262), { steps: 4 });
    expect(await page.locator('.snap-guide').count()).toBeGreaterThan(0);
    await page.mouse.up();
    expect(await page.locator('.snap-guide').count()).toBe(0);
    expect((await item(page, 'triangle')).x).toBe(700);
    // With Alt held the same move does not snap.
    await page.keyboard.down('Alt');
    await drag(page, at(760, 262), at(764, 262));
    await page.keyboard.up('Alt');
    expect((await item(page, 'triangle')).x).toBe(704);
    await w.close();
  });

  it('keeps the gesture when the pointer leaves the board, and reports a live conflict', async () => {
    // The board sits 40 px inside the page here: canvas points show 40 px further right and down.
    const w = await openBoard('inset=40');
    const { page } = w;
    const inset = (x: number, y: number): [number, number] => [x + 60, y + 60];
    await page.mouse.move(...inset(780, 90));
    await page.mouse.down();
    await page.mouse.move(1430, 890, { steps: 5 });
    await page.mouse.move(1435, 895, { steps: 2 });
    await page.mouse.up();
    // The release outside the board ended the move there, 595 across and 745 down (give or take
    // a snap of at most 6 units).
    const rect = await item(page, 'rect');
    expect(Math.abs(rect.x - 1295)).toBeLessThanOrEqual(6);
    expect(Math.abs(rect.y - 785)).toBeLessThanOrEqual(6);
    // Live: the page changes the item during the drag.
    await setProps(page, { live: true, snapping: false });
    await clearLog(page);
    await page.mouse.move(...inset(80, 100));
    await page.mouse.down();
    await page.mouse.move(...inset(180, 100), { steps: 4 });
    expect((await log(page)).filter((e) => e[0] === 'items')).toEqual([]);
    await page.evaluate(() => {
      const board = (window as unknown as { __board: { canvas(): { items: Item[] }; setItems(i: Item[]): void } }).__board;
      board.setItems(board.canvas().items.map((i) => (i.id === 'note' ? { ...i, x: 45 } : i)));
    });
    await page.mouse.up();
    const afterConflict = await log(page);
    expect(afterConflict.map((e) => e[0]), JSON.stringify(afterConflict).slice(0, 3000)).toEqual(['select', 'conflict']);
    expect(await item(page, 'note')).toMatchObject({ x: 45, y: 40 });
    // A change of a field the drag does not touch is no conflict; the drag is applied once, at release.
    await clearLog(page);
    await page.mouse.move(...inset(80, 100));
    await page.mouse.down();
    await page.mouse.move(...inset(120, 100), { steps: 4 });
    await page.evaluate(() => {
      const board = (window as unknown as { __board: { canvas(): { items: Item[] }; setItems(i: Item[]): void } }).__board;
      board.setItems(board.canvas().items.map((i) => (i.id === 'note' ? { ...i, y: 50 } : i)));
    });
    await page.mouse.up();
    const committed = (await log(page)).filter((e) => e[0] === 'items');
    expect(committed.map((e) => e[1])).toEqual([true]);
    expect(await item(page, 'note')).toMatchObject({ x: 85, y: 50 });
    await w.close();
  });

  it('toggles a video by a short press and a check box by its marker; double clicks add text, edit and preview', async () => {
    const w = await openBoard();
    const { page } = w;
    const video = page.locator('[data-testid="board-item-video"] video');
    // The clip comes through the test host's media route: on a loaded machine its metadata is slow.
    await waitFor('video metadata', () => video.evaluate((v: HTMLVideoElement) => (v.readyState >= 1 ? true : undefined), undefined, { timeout: bound(5_000) }), 45_000);
    // The clip lasts a second: played to its end it pauses by itself, maybe before a loaded machine
    // looks. Looping, it plays until the next press.
    await video.evaluate((v: HTMLVideoElement) => void (v.loop = true));
    await page.mouse.click(...at(200, 600));
    await waitFor('playing', () => video.evaluate((v: HTMLVideoElement) => (!v.paused ? true : undefined)));
    await page.mouse.click(...at(200, 600));
    await waitFor('paused', () => video.evaluate((v: HTMLVideoElement) => (v.paused ? true : undefined)));
    const marker = page.locator('[data-testid="board-item-note"] [data-line-start="0"]');
    await marker.click();
    expect((await item(page, 'note')).content!.startsWith('☑ 牛奶')).toBe(true);
    await clearLog(page);
    await page.mouse.dblclick(...at(560, 820));
    await page.mouse.dblclick(...at(450, 100));
    const entries = await log(page);
    expect(entries).toContainEqual(['addText', { x: 560, y: 820 }]);
    expect(entries, JSON.stringify(entries)).toContainEqual(['edit', 'plain']);
    await page.mouse.dblclick(...at(150, 380));
    await expect.poll(() => page.getByRole('dialog', { name: '图片预览' }).count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    await w.close();
  });

  it('ignores drops on a read-only board; shows the overlay while text is dragged over', async () => {
    const w = await openBoard();
    const { page } = w;
    const dispatch = (type: string) =>
      page.evaluate((kind) => {
        const data = new DataTransfer();
        data.setData('text/plain', 'dropped words');
        const board = document.querySelector('.board-canvas')!;
        board.dispatchEvent(new DragEvent(kind, { dataTransfer: data, bubbles: true, cancelable: true, clientX: 120, clientY: 820 }));
      }, type);
    await setProps(page, { readOnly: true });
    await dispatch('dragenter');
    expect(await page.getByText('松开以添加素材').count()).toBe(1);
    await dispatch('drop');
    expect(await page.getByText('松开以添加素材').count()).toBe(0);
    expect((await log(page)).filter((e) => e[0] === 'drop')).toEqual([]);
    await setProps(page, { readOnly: false });
    await dispatch('drop');
    expect((await log(page)).filter((e) => e[0] === 'drop')).toEqual([['drop', [{ kind: 'text', text: 'dropped words' }], { x: 100, y: 800 }]]);
    await w.close();
  });
});

describe('media and rendering', () => {
  it('retries a missing image twice, then shows the panel; a picture comes from the cache after a canvas switch', async () => {
    const w = await openBoard();
    const { page } = w;
    const missing = page.locator('[data-testid="board-item-missing"]');
    await expect.poll(() => missing.getByText('无法显示这张图片').count(), { timeout: bound(8000) }).toBe(1);
    expect(await missing.getByRole('button', { name: '重试' }).count()).toBe(1);
    const requests: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('ok.png')) requests.push(r.url());
    });
    await page.evaluate(() => {
      const board = (window as unknown as { __board: { canvas(): { id: string }; setCanvas(c: unknown): void } }).__board;
      const first = board.canvas();
      (window as unknown as { __first: unknown }).__first = first;
      board.setCanvas({ ...first, id: 'other', items: [] });
    });
    expect(await page.locator('[data-testid="board-item-image"]').count()).toBe(0);
    await page.evaluate(() => {
      const board = (window as unknown as { __board: { setCanvas(c: unknown): void } }).__board;
      board.setCanvas((window as unknown as { __first: unknown }).__first);
    });
    const picture = page.locator('[data-testid="board-item-image"] img.board-image');
    expect(await picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(40);
    expect(requests).toEqual([]);
    await w.close();
  });

  it('renders a selection to PNG at the picture resolution, bounded to 8,192 pixels a side', async () => {
    const w = await openBoard();
    const { page } = w;
    const render = (list: unknown[], pictures: Record<string, [number, number]>) =>
      page.evaluate(
        ([l, p]) =>
          (window as unknown as { __board: { renderPng(i: unknown, p: unknown): Promise<unknown> } }).__board.renderPng(l, p),
        [list, pictures] as const,
      );
    const base = { title: 't', createdAt: '2026-01-01T00:00:00.000Z' };
    expect(
      await render(
        [
          { ...base, id: 'i', type: 'image', x: 0, y: 0, width: 100, height: 100, assetId: 'big' },
          { ...base, id: 's', type: 'shape', shape: 'arrow', x: 10, y: 10, width: 50, height: 50 },
        ],
        { big: [4000, 3000] },
      ),
    ).toEqual({ width: 3000, height: 3000 });
    expect(
      await render([{ ...base, id: 'n', type: 'text', content: 'wide', x: 0, y: 0, width: 20000, height: 100 }], {}),
    ).toEqual({ width: 8192, height: 41 });
    expect(await render([{ ...base, id: 'i', type: 'image', x: 0, y: 0, width: 10, height: 10, assetId: 'gone' }], {})).toBe('no asset gone');
    await w.close();
  });

  it("colours notes by the program's theme, whatever the system's", async () => {
    const w = await openBoard();
    const { page } = w;
    const background = (id: string) =>
      page.evaluate((itemId) => getComputedStyle(document.querySelector(`[data-item-id="${itemId}"]`) as Element).backgroundColor, id);
    const cases = [
      { system: 'dark', theme: 'light', note: 'rgb(255, 249, 223)' },
      { system: 'light', theme: 'dark', note: 'rgb(61, 56, 38)' },
      { system: 'dark', theme: 'dark', note: 'rgb(61, 56, 38)' },
      { system: 'light', theme: 'light', note: 'rgb(255, 249, 223)' },
    ] as const;
    for (const { system, theme, note } of cases) {
      await page.emulateMedia({ colorScheme: system });
      await page.evaluate((t) => void (document.documentElement.dataset.theme = t), theme);
      expect([system, theme, await background('note')]).toEqual([system, theme, note]);
      // A plain-text item has no note background in either theme.
      expect(await background('plain')).toBe('rgba(0, 0, 0, 0)');
    }
    await w.close();
  });
});

describe('language', () => {
  /** Every text the board shows: its text and the labels, titles and alternative texts of its elements. */
  const boardTexts = (page: Page) =>
    page.evaluate(() => {
      const board = document.querySelector('.board-canvas')!;
      const texts: string[] = [];
      const walker = document.createTreeWalker(board, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
      for (let node: Node | null = walker.currentNode; node; node = walker.nextNode()) {
        if (node.nodeType === Node.TEXT_NODE) {
          const text = node.textContent!.trim();
          if (text) texts.push(text);
          continue;
        }
        for (const name of ['aria-label', 'title', 'alt', 'placeholder', 'aria-valuetext']) {
          let value = (node as Element).getAttribute(name);
          // Each page records its own clip, whose length follows the machine's load: the seek bar's
          // text is compared without it.
          if (value && name === 'aria-valuetext' && (node as Element).classList.contains('video-seek')) {
            value = value.replace(/ \/ \d+:\d\d$/, ' / (length)');
          }
          if (value) texts.push(`${name}=${value}`);
        }
      }
      return texts;
    });

  /** The fixture board in a language, at rest: its missing picture past its retries, two items selected. */
  async function settledBoard(language: string): Promise<BrowserWindow> {
    const w = await openBoard(`lang=${language}`);
    await w.page.evaluate(() => (window as unknown as { __board: { setSelection(ids: string[]): void } }).__board.setSelection(['note', 'rect']));
    await w.page.locator('[data-testid="board-item-missing"] .media-error').waitFor({ timeout: bound(8000) });
    return w;
  }

  it('shows every text in the new language after a switch, as a board opened in that language does', { timeout: bound(120_000) }, async () => {
    const w = await settledBoard('zh-CN');
    for (const [from, to] of [
      ['zh-CN', 'en'],
      ['en', 'zh-TW'],
      ['zh-TW', 'zh-CN'],
    ]) {
      const before = await boardTexts(w.page);
      await w.page.evaluate((language) => (window as unknown as { __kdSetLanguage(l: string): void }).__kdSetLanguage(language), to);
      await w.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const switched = await boardTexts(w.page);
      const fresh = await settledBoard(to);
      const opened = await boardTexts(fresh.page);
      await fresh.close();
      expect(switched, `${from} → ${to}`).toEqual(opened);
      expect(switched, `${from} → ${to} changes the texts`).not.toEqual(before);
    }
    await w.close();
  });
});

describe('text fitting', () => {
  it('shows only whole lines, and "..." when not one line fits', async () => {
    const w = await openBoard();
    const { page } = w;
    await page.evaluate(() => {
      const board = (window as unknown as { __board: { canvas(): { items: Item[] }; setItems(i: unknown[]): void } }).__board;
      const base = { type: 'text', createdAt: '2026-01-01T00:00:00.000Z', textStyle: 'plain', fontSize: 20 };
      board.setItems([
        ...board.canvas().items,
        { ...base, id: 'lines', title: 'lines', x: 40, y: 760, width: 200, height: 70, content: 'one\ntwo\nthree\nfour' },
        { ...base, id: 'short', title: 'short', x: 300, y: 760, width: 200, height: 20, content: 'too short' },
      ]);
    });
    const lines = page.locator('[data-testid="board-item-lines"] .text-flow');
    // 70 units at a line height of 28 hold two whole lines.
    await expect.poll(async () => Math.round((await lines.boundingBox())!.height)).toBe(56);
    const short = page.locator('[data-testid="board-item-short"]');
    await expect.poll(() => short.locator('.text-too-short').textContent()).toBe('...');
    expect(await short.locator('.text-too-short').evaluate((e) => getComputedStyle(e).fontSize)).toBe('20px');
    await w.close();
  });

  it('never hides a line that fits, whatever the lines hold; cuts at whole lines when the box is short', async () => {
    const w = await openBoard();
    const { page } = w;
    // Notes (font 15, line height 27; the heading and padding take 46 of the box) of 220 wide.
    const cases: { id: string; content: string; room: number; shown: number }[] = [
      { id: 'checks', content: '☐ todo one\n☐ todo two\n☑ todo three\n☐ todo four', room: 6, shown: 4 },
      { id: 'wrapped-check', content: '☐ a to-do long enough to wrap onto a second line\n☐ next\nplain', room: 4, shown: 4 },
      { id: 'numbers', content: '1. 第一\n2. 第二\n3. 第三', room: 3, shown: 3 },
      { id: 'paragraph', content: 'A paragraph long enough to wrap over three lines of this box.\nSecond', room: 4, shown: 4 },
      { id: 'short-box', content: '☐ one\n☐ two\n☐ three\n☐ four\n☐ five', room: 2.6, shown: 2 },
    ];
    await page.evaluate((list) => {
      const board = (window as unknown as { __board: { setItems(i: unknown[]): void } }).__board;
      board.setItems(
        list.map((c, i) => ({
          type: 'text', createdAt: '2026-01-01T00:00:00.000Z', id: c.id, title: c.id,
          x: 40 + (i % 4) * 260, y: 40 + Math.floor(i / 4) * 260, width: 220, height: 200, content: c.content,
        })),
      );
    }, cases);
    // The box height that leaves room for `room` lines, from the heading's real height.
    const heading = await page.locator('[data-testid="board-item-checks"] .note-heading').evaluate((e) => e.getBoundingClientRect().height + 4);
    await page.evaluate(
      ({ list, heading }) => {
        const board = (window as unknown as { __board: { canvas(): { items: { id: string }[] }; setItems(i: unknown[]): void } }).__board;
        board.setItems(board.canvas().items.map((item) => ({ ...item, height: 22 + heading + list.find((c) => c.id === item.id)!.room * 27 })));
      },
      { list: cases, heading },
    );
    for (const c of cases) {
      const flow = page.locator(`[data-testid="board-item-${c.id}"] .text-flow`);
      // Visual lines of the text above the clip, and whether any text lies below it.
      const measure = () =>
        flow.evaluate((e) => {
          const top = e.getBoundingClientRect().top;
          const clip = Math.min(e.getBoundingClientRect().bottom, e.parentElement!.getBoundingClientRect().bottom);
          const range = document.createRange();
          range.selectNodeContents(e);
          const rows = new Set<number>();
          let hidden = 0;
          for (const r of range.getClientRects()) {
            if (r.height === 0 || r.width === 0) continue;
            if (r.bottom <= clip + 0.5) rows.add(Math.floor(((r.top + r.bottom) / 2 - top) / 27));
            else hidden++;
          }
          return { lines: rows.size, hidden };
        });
      await expect.poll(measure, { timeout: bound(10_000) }).toMatchObject({ lines: c.shown });
      const fit = await measure();
      expect({ id: c.id, hidden: fit.hidden > 0 }).toEqual({ id: c.id, hidden: c.shown < c.content.split('\n').length });
    }
    await w.close();
  });
});

describe('rich text editor', () => {
  it('continues lists on Enter, pastes plain text, takes composition and undoes typing', async () => {
    const w = await openBoard('mode=editor');
    const { page } = w;
    const value = () => page.evaluate(() => (window as unknown as { __board: { editorValue: { content: string; textRuns: unknown[] } } }).__board.editorValue);
    const field = page.locator('.rich-text-input');
    await field.click();
    await page.keyboard.type('1. milk');
    await page.keyboard.press('Enter');
    await page.keyboard.type('bread');
    expect((await value()).content).toBe('1. milk\n2. bread');
    // Enter on a line holding only its marker ends the list.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    expect((await value()).content).toBe('1. milk\n2. bread\n');
    // Paste: only the plain text, in the format before the caret.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'plain');
      data.setData('text/html', '<b>bold</b>');
      document.querySelector('.rich-text-input')!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    expect(await value()).toEqual({ content: '1. milk\n2. bread\nplain', textRuns: [{ text: '1. milk\n2. bread\nplain' }] });
    // Composition through the input method calls.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'ni', selectionStart: 2, selectionEnd: 2 });
    await cdp.send('Input.insertText', { text: '你' });
    expect((await value()).content).toBe('1. milk\n2. bread\nplain你');
    await page.keyboard.press('Control+z');
    expect((await value()).content).toBe('1. milk\n2. bread\nplain');
    await page.keyboard.press('Control+Shift+z');
    expect((await value()).content).toBe('1. milk\n2. bread\nplain你');
    // Bold by its shortcut on a selection.
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Control+b');
    expect((await value()).textRuns.at(-1)).toEqual({ text: '你', bold: true });
    await w.close();
  });
});
