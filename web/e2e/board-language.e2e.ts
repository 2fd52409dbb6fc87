// A change of language on a board (the board test page) in Chromium. A board showing many items
// (the benchmark grid, zoomed out) moves them to the language in groups, a band of the board a
// frame, each waiting hidden over a drawing of it — no frame shows a hole where an item is — and
// at rest shows exactly what a board opened in that language shows; a change of view during the
// switch moves every item at once. A board showing few items moves them all in the frame that
// changes the language.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';
import { bound } from './harness/time';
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

interface Bench {
  setup(n: number): Promise<void>;
  zoom(z: number): void;
  pan(dx: number, dy: number): void;
}

/** What one frame shows: the page's language, the items by their language, the hidden ones and the holes. */
interface Frame {
  page: string;
  items: number;
  moved: number;
  hidden: number;
  /** Hidden items on the board that no shown drawing covers. */
  holes: number;
  drawings: number;
}

const ITEMS = 1500;
const ZOOM = 0.3;

/** The benchmark grid in a language, zoomed out so that many items are mounted, at rest. */
async function openGrid(language: string): Promise<BrowserWindow> {
  const w = await browser.open(host, 'main', `/board.html?mode=bench&scene=grid&lang=${language}`);
  await w.page.waitForFunction(() => !!(window as unknown as { __bench?: Bench }).__bench);
  await w.page.evaluate(
    async ([n, zoom]) => {
      const bench = (window as unknown as { __bench: Bench }).__bench;
      await bench.setup(n);
      bench.zoom(zoom);
    },
    [ITEMS, ZOOM] as const,
  );
  await rested(w.page);
  return w;
}

/** Waits until the board shows the same mounted items over a few frames, none hidden and no drawing. */
async function rested(page: Page): Promise<string[]> {
  let last = '';
  let same = 0;
  return waitFor(
    'the board to rest',
    async () => {
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const now = await page.evaluate(() => ({
        ids: [...document.querySelectorAll<HTMLElement>('.board-world > .board-item')].map((item) => item.dataset.itemId!).sort(),
        busy:
          document.querySelector('.board-canvas')!.classList.contains('is-moving') ||
          document.querySelector('.board-canvas')!.hasAttribute('data-items-language') ||
          [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].some((canvas) => !canvas.hidden && !canvas.classList.contains('is-unseen')),
      }));
      const key = JSON.stringify(now.ids);
      same = key === last && !now.busy ? same + 1 : 0;
      last = key;
      return same >= 3 ? now.ids : undefined;
    },
    60_000,
  );
}

/** Records, at every frame until stopped, what the board shows (see Frame). */
async function recordFrames(page: Page, target: string): Promise<void> {
  await page.evaluate((to) => {
    const state = { run: true, frames: [] as Frame[] };
    (window as unknown as { __frames: typeof state }).__frames = state;
    const look = () => {
      if (!state.run) return;
      const board = document.querySelector('.board-canvas')!.getBoundingClientRect();
      const bands = [...document.querySelectorAll<HTMLCanvasElement>('.board-language-stage')]
        .filter((canvas) => !canvas.hidden)
        .map((canvas) => canvas.getBoundingClientRect());
      // A gesture's drawing covers the whole board.
      const gesture = [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].some(
        (canvas) => !canvas.hidden && !canvas.classList.contains('is-unseen'),
      );
      let moved = 0;
      let hidden = 0;
      let holes = 0;
      const items = [...document.querySelectorAll<HTMLElement>('.board-world > .board-item')];
      for (const item of items) {
        if (item.lang === to) moved += 1;
        if (getComputedStyle(item).visibility !== 'hidden') continue;
        hidden += 1;
        const box = item.getBoundingClientRect();
        const top = Math.max(box.top, board.top);
        const bottom = Math.min(box.bottom, board.bottom);
        const onBoard = bottom > top && box.right > board.left && box.left < board.right;
        // Covered when the drawings' bands together take the item's height on the board.
        let reached = top;
        for (const band of [...bands].sort((a, b) => a.top - b.top)) if (band.top <= reached + 0.5) reached = Math.max(reached, band.bottom);
        if (onBoard && !gesture && reached < bottom - 0.5) holes += 1;
      }
      state.frames.push({ page: document.documentElement.lang, items: items.length, moved, hidden, holes, drawings: bands.length });
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, target);
}

async function recordedFrames(page: Page): Promise<Frame[]> {
  return page.evaluate(() => {
    const state = (window as unknown as { __frames: { run: boolean; frames: Frame[] } }).__frames;
    state.run = false;
    return state.frames;
  });
}

/** The items' languages and accessible names, and whether any is hidden. */
async function itemLanguages(page: Page): Promise<{ languages: string[]; kinds: string[]; hidden: number; drawings: number }> {
  return page.evaluate(() => {
    const items = [...document.querySelectorAll<HTMLElement>('.board-world > .board-item')];
    return {
      languages: [...new Set(items.map((item) => item.lang))],
      kinds: [...new Set(items.map((item) => (item.getAttribute('aria-label') ?? '').split(':')[0]))].sort(),
      hidden: items.filter((item) => getComputedStyle(item).visibility === 'hidden').length,
      drawings: document.querySelectorAll('.board-language-stage').length,
    };
  });
}

/** The board's pixels above its toolbar: the items and the grid. */
async function boardShot(page: Page): Promise<Buffer> {
  const board = (await page.locator('.board-canvas').boundingBox())!;
  const toolbar = (await page.locator('.board-toolbar').boundingBox())!;
  return page.screenshot({ animations: 'disabled', clip: { x: board.x, y: board.y, width: board.width, height: toolbar.y - 24 - board.y } });
}

/**
 * The largest difference of a colour channel between two shots of a size (decoded in the page).
 * A board drawn again a band at a time differs from one drawn in one go by a level or two where a
 * card's blurred shadow crosses a band's edge, as after any partial repaint (a hover); a different
 * look differs by far more.
 */
async function largestDifference(page: Page, a: Buffer, b: Buffer): Promise<number> {
  return page.evaluate(
    async ([pa, pb]) => {
      const pixels = async (png: string) => {
        const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d')!;
        context.drawImage(bitmap, 0, 0);
        return context.getImageData(0, 0, bitmap.width, bitmap.height);
      };
      const [x, y] = [await pixels(pa), await pixels(pb)];
      if (x.width !== y.width || x.height !== y.height) return 255;
      let largest = 0;
      for (let i = 0; i < x.data.length; i++) largest = Math.max(largest, Math.abs(x.data[i] - y.data[i]));
      return largest;
    },
    [a.toString('base64'), b.toString('base64')],
  );
}

const switchTo = (page: Page, language: string) =>
  page.evaluate((l) => (window as unknown as { __kdSwitchLanguage(l: string): Promise<void> }).__kdSwitchLanguage(l), language);

describe('a change of language on a board', () => {
  it.each([
    { from: 'zh-CN', to: 'en', kinds: ['Shape', 'Text'] },
    { from: 'en', to: 'zh-TW', kinds: ['圖形', '文字'] },
    { from: 'zh-TW', to: 'zh-CN', kinds: ['图形', '文字'] },
  ])('moves a large view from $from to $to in groups over drawings of them, and ends as a board opened in $to', { timeout: bound(180_000) }, async ({ from, to, kinds }) => {
    const w = await openGrid(from);
    const before = await rested(w.page);
    expect(before.length).toBeGreaterThan(600);
    await w.page.screenshot({ path: `test-results/screens/board-language-${from}-before.png` });
    await recordFrames(w.page, to);
    await switchTo(w.page, to);
    const after = await rested(w.page);
    await w.page.screenshot({ path: `test-results/screens/board-language-${to}-after.png` });
    const frames = await recordedFrames(w.page);
    expect(after).toEqual(before);

    // Until the page changes language every item shows the old one, drawn as it is: the items are
    // hidden in the frame that changes the language, so the page is styled again once for both.
    // From then on the items move in several groups, a group a frame, the waiting ones hidden over
    // drawings and never a hole.
    const switched = frames.findIndex((frame) => frame.page === to);
    expect(switched).toBeGreaterThan(0);
    expect(frames.slice(0, switched).every((frame) => frame.moved === 0 && frame.hidden === 0 && frame.drawings === 0)).toBe(true);
    expect(frames[switched]).toMatchObject({ moved: 0, hidden: before.length });
    expect(frames.every((frame) => frame.holes === 0 && frame.items === before.length)).toBe(true);
    const steps = [...new Set(frames.slice(switched).map((frame) => frame.moved))];
    expect(steps.length).toBeGreaterThanOrEqual(3);
    expect(steps).toEqual([...steps].sort((a, b) => a - b));
    expect(frames.slice(switched).every((frame) => frame.hidden === before.length - frame.moved)).toBe(true);
    expect(frames.at(-1)).toMatchObject({ moved: before.length, hidden: 0, drawings: 0 });

    expect(await itemLanguages(w.page)).toEqual({ languages: [to], kinds, hidden: 0, drawings: 0 });
    const fresh = await openGrid(to);
    expect(await rested(fresh.page)).toEqual(after);
    expect(await largestDifference(w.page, await boardShot(w.page), await boardShot(fresh.page))).toBeLessThanOrEqual(2);
    await fresh.close();
    await w.close();
  });

  it('moves every item at once when the view changes during the switch', { timeout: bound(180_000) }, async () => {
    const w = await openGrid('zh-CN');
    await rested(w.page);
    await recordFrames(w.page, 'en');
    // The view pans in the frame after the page changes language, while groups still wait.
    await w.page.evaluate(async () => {
      const bench = (window as unknown as { __bench: Bench }).__bench;
      const switching = (window as unknown as { __kdSwitchLanguage(l: string): Promise<void> }).__kdSwitchLanguage('en');
      await switching;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      bench.pan(-40, 0);
    });
    await rested(w.page);
    const frames = await recordedFrames(w.page);
    expect(frames.every((frame) => frame.holes === 0)).toBe(true);
    // A group or two moved before the pan, then every other item at once.
    const switched = frames.findIndex((frame) => frame.page === 'en');
    const counts = frames.slice(switched).map((frame) => frame.moved);
    expect(new Set(counts).size).toBeLessThanOrEqual(4);
    expect(await itemLanguages(w.page)).toEqual({ languages: ['en'], kinds: ['Shape', 'Text'], hidden: 0, drawings: 0 });
    await w.close();
  });

  it('moves a small view in the frame that changes the language', async () => {
    const w = await browser.open(host, 'main', '/board.html?lang=zh-CN');
    await w.page.waitForFunction(() => (window as unknown as { __board?: { ready: boolean } }).__board?.ready === true);
    await recordFrames(w.page, 'zh-TW');
    await switchTo(w.page, 'zh-TW');
    await w.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const frames = await recordedFrames(w.page);
    const switched = frames.filter((frame) => frame.page === 'zh-TW');
    expect(switched.length).toBeGreaterThan(0);
    expect(switched.every((frame) => frame.moved === frame.items && frame.hidden === 0 && frame.drawings === 0)).toBe(true);
    await w.close();
  });
});
