// A zoom gesture on a large board in Chromium (the board test page's grid of items): the items stay
// mounted as they are while the zoom changes — even when a frame of the gesture is slower than the
// board's rest delay — and once it rests the board shows exactly what a board opened at that view
// shows.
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

interface Bench {
  setup(n: number): Promise<void>;
  zoom(z: number): void;
}
interface Shown {
  ids: string[];
  zooming: boolean;
  standIn: boolean;
  world: string;
  grid: string;
}

const ITEMS = 1500;

async function openGrid(): Promise<BrowserWindow> {
  const w = await browser.open(host, 'main', '/board.html?mode=bench&scene=grid');
  await w.page.waitForFunction(() => !!(window as unknown as { __bench?: Bench }).__bench);
  await w.page.evaluate((n) => (window as unknown as { __bench: Bench }).__bench.setup(n), ITEMS);
  return w;
}

// Styles with their numbers rounded: two ways to the same view may differ in the last digits.
const rounded = (style: string) => style.replace(/-?\d+\.\d+/g, (n) => String(Math.round(Number(n) * 1000) / 1000));

const shown = async (page: Page): Promise<Shown> => {
  const now = await page.evaluate(() => {
    const board = document.querySelector('.board-canvas')!;
    const style = (selector: string) => (document.querySelector(selector) as HTMLElement).style.cssText;
    return {
      ids: [...document.querySelectorAll('.board-world > .board-item')].map((item) => (item as HTMLElement).dataset.itemId!).sort(),
      zooming: board.classList.contains('is-zooming'),
      standIn: !(document.querySelector('.board-stand-in') as HTMLCanvasElement).hidden,
      world: style('.board-world'),
      grid: style('.board-grid'),
    };
  });
  return { ...now, world: rounded(now.world), grid: rounded(now.grid) };
};

/** Waits until the board has rested: no zoom in progress, nothing left to mount, the same items over a few frames. */
async function rested(page: Page): Promise<Shown> {
  let last = '';
  let same = 0;
  return waitFor('the board to rest after the zoom', async () => {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const now = await shown(page);
    const key = JSON.stringify(now);
    same = key === last && !now.zooming && !now.standIn ? same + 1 : 0;
    last = key;
    return same >= 3 ? now : undefined;
  });
}

describe('zoom gesture on a large board', () => {
  it('holds the mounted items through slow frames and ends as a board opened at the final view', async () => {
    const w = await openGrid();
    const before = await rested(w.page);
    expect(before.ids.length).toBeGreaterThan(20);

    // A gesture from 100 % down to 30 %, one step a frame; every tenth frame is busy for longer than
    // the rest delay (as a loaded machine or a heavy frame makes it). What is mounted at each step is
    // recorded in the frame that shows it.
    const steps = await w.page.evaluate(async () => {
      const bench = (window as unknown as { __bench: Bench }).__bench;
      const seen: { mounted: string; zooming: boolean }[] = [];
      const board = document.querySelector('.board-canvas')!;
      const mounted = () =>
        [...document.querySelectorAll('.board-world > .board-item')]
          .map((item) => (item as HTMLElement).dataset.itemId!)
          .sort()
          .join(' ');
      for (let k = 1; k <= 40; k++) {
        await new Promise<void>((resolve) =>
          requestAnimationFrame(() => {
            bench.zoom(Math.pow(0.3, k / 40));
            seen.push({ mounted: mounted(), zooming: board.classList.contains('is-zooming') });
            if (k % 10 === 5) {
              const until = performance.now() + 400;
              while (performance.now() < until) {
                // busy, as a slow frame is
              }
            }
            resolve();
          }),
        );
      }
      return seen;
    });
    const first = before.ids.join(' ');
    for (const [k, step] of steps.entries()) {
      expect({ k, zooming: step.zooming, same: step.mounted === first }).toEqual({ k, zooming: true, same: true });
    }

    const after = await rested(w.page);
    expect(after.ids.length).toBeGreaterThan(before.ids.length);
    expect(before.ids.filter((id) => !after.ids.includes(id))).toEqual([]);

    // A board opened straight at the gesture's last view.
    const fresh = await openGrid();
    await fresh.page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.zoom(Math.pow(0.3, 40 / 40)));
    const direct = await rested(fresh.page);
    expect(after).toEqual(direct);
    await fresh.close();
    await w.close();
  });
});
