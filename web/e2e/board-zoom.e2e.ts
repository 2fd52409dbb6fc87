// A zoom gesture on a large board in Chromium (the board test page's grid of items): the items stay
// mounted as they are while the zoom changes — even when a frame of the gesture is slower than the
// board's rest delay — hidden but for the one being edited, with the stand-in layer drawing them,
// and once it rests the board shows exactly what a board opened at that view shows.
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
interface Board {
  setProps(props: Record<string, unknown>): void;
}
/** One step of a gesture: the items that show as elements, whether the stand-in layer and the zoom class show. */
interface Step {
  shown: string[];
  standIn: boolean;
  zooming: boolean;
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
    const style = (selector: string) => (document.querySelector(selector) as HTMLElement | null)?.style.cssText ?? '';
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

  it('shows the items through the stand-in layer during the gesture, all but the one being edited', async () => {
    const w = await openGrid();
    const page = w.page;
    const at = await rested(page);
    // A mounted item near the middle of the view is being edited; no dot grid, so only items leave ink.
    const editing = at.ids[Math.floor(at.ids.length / 2)];
    await page.evaluate(
      (id) => (window as unknown as { __board: Board }).__board.setProps({ grid: false, tools: { editingItemId: id } }),
      editing,
    );
    const zoom = 0.7;
    await page.evaluate((z) => (window as unknown as { __bench: Bench }).__bench.zoom(z), zoom);
    await rested(page);

    // Dark pixels in the middle of the board (the toolbar stays out), counted in the page.
    const ink = async (): Promise<number> => {
      const box = (await page.locator('.board-canvas').boundingBox())!;
      const shot = await page.screenshot({
        clip: { x: box.x + box.width / 4, y: box.y + box.height / 4, width: box.width / 2, height: box.height / 2 },
      });
      return page.evaluate(async (png) => {
        const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d')!;
        context.drawImage(bitmap, 0, 0);
        const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
        let dark = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] < 3 * 160) dark += 1;
        return dark;
      }, shot.toString('base64'));
    };
    const atRest = await ink();
    expect(atRest).toBeGreaterThan(500);

    // The gesture goes on at (all but) the same zoom, one tiny step a frame, until told to stop; each step
    // records which items show as elements and whether the stand-in layer shows.
    await page.evaluate((z) => {
      const bench = (window as unknown as { __bench: Bench }).__bench;
      const state = { run: true, steps: [] as Step[] };
      (window as unknown as { __gesture: typeof state }).__gesture = state;
      let k = 0;
      const step = () => {
        if (!state.run) return;
        k += 1;
        bench.zoom(z * (1 + k * 1e-7));
        state.steps.push({
          shown: [...document.querySelectorAll('.board-world > .board-item')]
            .filter((item) => getComputedStyle(item).visibility !== 'hidden')
            .map((item) => (item as HTMLElement).dataset.itemId!),
          standIn: !(document.querySelector('.board-stand-in') as HTMLCanvasElement).hidden,
          zooming: document.querySelector('.board-canvas')!.classList.contains('is-zooming'),
        });
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }, zoom);
    await waitFor('the gesture to run a few steps', () =>
      page.evaluate(() => ((window as unknown as { __gesture: { steps: unknown[] } }).__gesture.steps.length > 3 ? true : undefined)),
    );
    const during = await ink();
    const steps = await page.evaluate(() => {
      const state = (window as unknown as { __gesture: { run: boolean; steps: Step[] } }).__gesture;
      state.run = false;
      return state.steps;
    });
    for (const [k, step] of steps.slice(1).entries()) {
      expect({ k, ...step }).toEqual({ k, shown: [editing], standIn: true, zooming: true });
    }
    // The stand-ins draw what the items drew, at a lower density (lighter text): no hole where the
    // hidden items are, which would leave the edited item's ink alone.
    expect(during).toBeGreaterThan(atRest * 0.25);
    expect(during).toBeLessThan(atRest * 1.6);

    const after = await rested(page);
    expect(after.standIn).toBe(false);
    const hidden = await page.evaluate(
      () => [...document.querySelectorAll('.board-world > .board-item')].filter((item) => getComputedStyle(item).visibility === 'hidden').length,
    );
    expect(hidden).toBe(0);
    await w.close();
  });
});
