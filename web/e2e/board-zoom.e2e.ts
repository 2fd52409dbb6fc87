// A zoom gesture (and a pan of a large view) on a large board in Chromium (the board test page's
// grid of items): the items stay mounted as they are while the view changes — even when a frame of
// the gesture is slower than the board's rest delay — hidden but for the one being edited, with
// the stand-in layer drawing them, and once it rests the board shows exactly what a board opened
// at that view shows.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { SETTLE_MS } from '../src/board/surface/culling';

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

/** The grid board; `record`: frames recorded from before the board mounts; `background`: the board's background colour. */
async function openGrid(options: { record?: boolean; background?: string } = {}): Promise<BrowserWindow> {
  const w = await browser.open(host, 'main', '/board.html?mode=bench&scene=grid');
  await w.page.waitForFunction(() => !!(window as unknown as { __bench?: Bench }).__bench);
  if (options.background) {
    await w.page.evaluate((value) => document.documentElement.style.setProperty('--board-background', value), options.background);
  }
  if (options.record) await recordFrames(w.page);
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
      standIn: [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].some((canvas) => !canvas.hidden && !canvas.classList.contains('is-unseen')),
      world: style('.board-world'),
      grid: style('.board-grid'),
    };
  });
  return { ...now, world: rounded(now.world), grid: rounded(now.grid) };
};

/** Waits until the board has rested: no zoom in progress, nothing left to mount, the same items over a few frames. */
async function rested(page: Page, limitMs = 10_000): Promise<Shown> {
  let last = '';
  let same = 0;
  return waitFor('the board to rest after the zoom', async () => {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const now = await shown(page);
    const key = JSON.stringify(now);
    same = key === last && !now.zooming && !now.standIn ? same + 1 : 0;
    last = key;
    return same >= 3 ? now : undefined;
  }, limitMs);
}

/**
 * Counts the drawings the stand-in layer hands to its canvases, and records at every frame how many
 * items are mounted, whether the zoom changes and whether a stand-in shows, with the count so far.
 */
async function recordFrames(page: Page): Promise<void> {
  await page.evaluate(() => {
    // drawnOn: the drawings handed to each canvas.
    const state = { draws: 0, run: true, frames: [] as Frame[], drawnOn: new Map<HTMLCanvasElement | OffscreenCanvas, number>() };
    (window as unknown as { __frames: typeof state }).__frames = state;
    const hand = ImageBitmapRenderingContext.prototype.transferFromImageBitmap;
    ImageBitmapRenderingContext.prototype.transferFromImageBitmap = function (this: ImageBitmapRenderingContext, bitmap: ImageBitmap | null) {
      if (bitmap) state.draws += 1;
      if (bitmap) state.drawnOn.set(this.canvas, (state.drawnOn.get(this.canvas) ?? 0) + 1);
      hand.call(this, bitmap);
    };
    const frame = () => {
      if (!state.run) return;
      state.frames.push({
        mounted: document.querySelectorAll('.board-world > .board-item').length,
        zooming: document.querySelector('.board-canvas')?.classList.contains('is-zooming') ?? false,
        standIn: [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].some((canvas) => !canvas.hidden && !canvas.classList.contains('is-unseen')),
        draws: state.draws,
      });
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

async function recordedFrames(page: Page): Promise<{ draws: number; frames: Frame[] }> {
  return page.evaluate(() => {
    const state = (window as unknown as { __frames: { draws: number; run: boolean; frames: Frame[] } }).__frames;
    state.run = false;
    return { draws: state.draws, frames: state.frames };
  });
}

interface Frame {
  mounted: number;
  zooming: boolean;
  standIn: boolean;
  draws: number;
}

/**
 * Waits (frames recorded) for the drawing a rested board makes ahead of a gesture: one handed over
 * after the last frame that showed a stand-in or a changing zoom. Resolves to the count of drawings
 * before it.
 */
async function drawnAhead(page: Page): Promise<number> {
  return waitFor('a drawing made at rest', () =>
    page.evaluate(() => {
      const frames = (window as unknown as { __frames: { frames: Frame[] } }).__frames.frames;
      const last = frames.findLastIndex((frame) => frame.standIn || frame.zooming);
      const before = last < 0 ? 0 : frames[last].draws;
      return frames.slice(last + 1).some((frame) => frame.draws > before) ? before : undefined;
    }),
  );
}

/** The board's pixels above its toolbar and the toolbar's shadow, as a PNG: the items and the grid. */
async function boardShot(page: Page): Promise<Buffer> {
  const board = (await page.locator('.board-canvas').boundingBox())!;
  const toolbar = (await page.locator('.board-toolbar').boundingBox())!;
  return page.screenshot({ animations: 'disabled', clip: { x: board.x, y: board.y, width: board.width, height: toolbar.y - 24 - board.y } });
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

  it('draws a pan of a large view: the mounted items held and hidden under the drawing, and ends as a board opened at the final view', async () => {
    const w = await openGrid();
    const before = await rested(w.page);
    expect(before.ids.length).toBeGreaterThan(200);
    const steps = await w.page.evaluate(async () => {
      const bench = (window as unknown as { __bench: Bench }).__bench;
      const board = document.querySelector('.board-canvas')!;
      const seen: { mounted: string; drawn: boolean; hidden: boolean }[] = [];
      for (let k = 1; k <= 30; k++) {
        await new Promise<void>((resolve) =>
          requestAnimationFrame(() => {
            bench.pan(-25, -10);
            const items = [...document.querySelectorAll<HTMLElement>('.board-world > .board-item')];
            seen.push({
              mounted: items.map((item) => item.dataset.itemId!).sort().join(' '),
              drawn: board.classList.contains('is-gesture') && [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].some((c) => !c.hidden && !c.classList.contains('is-unseen')),
              hidden: items.every((item) => getComputedStyle(item).visibility === 'hidden'),
            });
            resolve();
          }),
        );
      }
      return seen;
    });
    const first = before.ids.join(' ');
    for (const [k, step] of steps.entries()) {
      expect({ k, same: step.mounted === first, drawn: step.drawn, hidden: step.hidden }).toEqual({ k, same: true, drawn: true, hidden: true });
    }
    const after = await rested(w.page);

    const fresh = await openGrid();
    await rested(fresh.page);
    await fresh.page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.pan(-25 * 30, -10 * 30));
    expect(after).toEqual(await rested(fresh.page));
    expect((await boardShot(w.page)).equals(await boardShot(fresh.page))).toBe(true);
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
          standIn: [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].some((canvas) => !canvas.hidden && !canvas.classList.contains('is-unseen')),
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
  it('shows what it drew on the way out while the gesture zooms back in, and ends as a board opened at the final view', async () => {
    const w = await openGrid({ record: true });
    await rested(w.page);
    const ahead = await drawnAhead(w.page);
    // Out from 100 % to 15 % and back in to 100 %, one step a frame. Each step of the way back
    // records whether the drawing it shows was drawn before the turn and not drawn again since.
    const drawn = await w.page.evaluate(async () => {
      const bench = (window as unknown as { __bench: Bench }).__bench;
      const frames = (window as unknown as { __frames: { draws: number; drawnOn: Map<HTMLCanvasElement | OffscreenCanvas, number> } }).__frames;
      const draws = () => frames.draws;
      const drawnOn = frames.drawnOn;
      const shownCanvas = () =>
        [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].find((canvas) => !canvas.hidden && !canvas.classList.contains('is-unseen'));
      let turn = 0;
      let atTurn = new Map<HTMLCanvasElement | OffscreenCanvas, number>();
      const back: { k: number; drawnBefore: boolean; drawnSince: boolean }[] = [];
      for (let k = 1; k <= 60; k++) {
        await new Promise<void>((resolve) =>
          requestAnimationFrame(() => {
            bench.zoom(Math.pow(0.15, (k <= 30 ? k : 60 - k) / 30));
            if (k === 30) {
              turn = draws();
              atTurn = new Map(drawnOn);
            }
            if (k > 30) {
              // (The last step is back at the zoom the gesture started from: the items show.)
              const canvas = shownCanvas();
              const before = canvas ? (atTurn.get(canvas) ?? 0) : 0;
              if (canvas) back.push({ k, drawnBefore: before > 0, drawnSince: drawnOn.get(canvas) !== before });
            }
            resolve();
          }),
        );
      }
      return { turn, back };
    });
    const after = await rested(w.page);
    const { frames } = await recordedFrames(w.page);
    const gesture = frames.filter((frame) => frame.zooming);
    expect(gesture.length).toBeGreaterThanOrEqual(59);
    expect(gesture.every((frame) => frame.standIn)).toBe(true);
    // Each halving of the zoom on the way out draws once (the first at rest, ahead of the gesture);
    // the way back in shows those drawings, none drawn again. (A drawing made on the way out for
    // where the gesture would have gone on may end after the turn: the way back never shows it.)
    expect(drawn.turn - ahead).toBeGreaterThanOrEqual(3);
    expect(drawn.back.slice(0, 29)).toEqual(Array.from({ length: 29 }, (_, n) => ({ k: 31 + n, drawnBefore: true, drawnSince: false })));
    expect(drawn.back.slice(29)).toEqual(drawn.back.slice(29).map(({ k }) => ({ k, drawnBefore: true, drawnSince: false })));

    const fresh = await openGrid();
    await fresh.page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.zoom(1));
    expect(after).toEqual(await rested(fresh.page));
    expect((await boardShot(w.page)).equals(await boardShot(fresh.page))).toBe(true);
    await fresh.close();
    await w.close();
  });

  // While an item is edited a rested board draws nothing ahead (each pause in typing would be
  // followed by a drawing a keystroke could land in); once the editing ends it draws ahead again.
  it('draws nothing ahead while an item is being edited', async () => {
    const w = await openGrid({ record: true });
    const page = w.page;
    const at = await rested(page);
    await drawnAhead(page);
    const editing = at.ids[Math.floor(at.ids.length / 2)];
    const setEditing = (id: string | null) =>
      page.evaluate((item) => (window as unknown as { __board: Board }).__board.setProps({ tools: { editingItemId: item } }), id);
    const draws = () => page.evaluate(() => (window as unknown as { __frames: { draws: number } }).__frames.draws);
    const drawsBeforeEditing = await draws();
    await setEditing(editing);
    await rested(page);
    const drawsWhileEditing = await page.evaluate(async (before) => {
      const state = (window as unknown as { __frames: { draws: number } }).__frames;
      // Past the moment a drawing ahead would be due: a timer set after the board's own fires
      // after it, and an idle callback asked for after the one it asks for runs after that one.
      await new Promise((resolve) => setTimeout(resolve, 400));
      await new Promise((resolve) => requestIdleCallback(resolve));
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return state.draws - before;
    }, drawsBeforeEditing);
    expect(drawsWhileEditing).toBe(0);

    const drawsBefore = await draws();
    await setEditing(null);
    await rested(page);
    await waitFor('a drawing made ahead once the editing ended', () =>
      page.evaluate((before) => ((window as unknown as { __frames: { draws: number } }).__frames.draws > before ? true : undefined), drawsBefore),
    );
    await w.close();
  });

  // Whether a drawing is made ahead while a pan that is not drawn goes on is decided by the
  // stand-in layer on the culling's state, and tested there with the page's clock in hand
  // (standIn.test.ts): here a pan of this large view is drawn, and shows the drawing made at rest.
  it('pans in steps further apart than the wait for a drawing on the drawing made at rest, drawing nothing while it moves', async () => {
    const w = await openGrid({ record: true });
    const { page } = w;
    await rested(page);
    await drawnAhead(page);
    // Steps 140 ms apart: longer than the wait before a drawing ahead, shorter than the rest delay;
    // small enough that the pan stays on the drawing made ahead, so nothing need be drawn while it
    // moves. The page's clock is held and moved on by the steps' gaps alone, so a loaded machine
    // cannot stretch a gap past the rest delay.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.evaluate(() => {
      const board = document.querySelector('.board-canvas')!;
      const seen = { whileMoving: 0 };
      (window as unknown as { __seen: typeof seen }).__seen = seen;
      const hand = ImageBitmapRenderingContext.prototype.transferFromImageBitmap;
      ImageBitmapRenderingContext.prototype.transferFromImageBitmap = function (this: ImageBitmapRenderingContext, bitmap: ImageBitmap | null) {
        if (bitmap && board.classList.contains('is-moving')) seen.whileMoving += 1;
        hand.call(this, bitmap);
      };
    });
    const moving = () => page.evaluate(() => document.querySelector('.board-canvas')!.classList.contains('is-moving'));
    for (let step = 0; step < 10; step++) {
      await page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.pan(-30, 0));
      await page.clock.runFor(140);
      // Still one pan: no step came after the rest delay.
      expect(await moving()).toBe(true);
    }
    // The rest delay, and the frame after it that finds the view unchanged.
    await page.clock.runFor(SETTLE_MS + 50);
    await waitFor('the pan at rest', async () => ((await moving()) ? undefined : true));
    expect(await page.evaluate(() => (window as unknown as { __seen: { whileMoving: number } }).__seen.whileMoving)).toBe(0);
    // At rest again the drawing made ahead still covers the view: nothing new is needed.
    await page.clock.resume();
    await rested(page);
    await w.close();
  });

  // A large board at rest draws a gesture's stand-ins ahead, so the gesture's first steps draw
  // nothing. That drawing paints the board's ground and dots where the ground is opaque, and the
  // dot grid is left out under it; over a ground the page shows through, it paints only the items
  // and the grid stays.
  it.each([
    { ground: 'opaque', background: '', gridDuring: 'none', opaque: true },
    { ground: 'translucent', background: 'rgba(246, 247, 245, 0.5)', gridDuring: 'block', opaque: false },
  ])('has the first steps of a gesture drawn ahead on an $ground ground', async ({ background, gridDuring, opaque }) => {
    const w = await openGrid({ record: true, background });
    const page = w.page;
    await rested(page);
    await drawnAhead(page);
    // At a new zoom the board draws ahead again, for a gesture from there.
    await page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.zoom(0.6));
    const start = await rested(page);
    expect(start.ids.length).toBeGreaterThan(200);
    await drawnAhead(page);

    // Five steps out by 5 % each, one a frame; what each frame shows is read in the next.
    const steps = await page.evaluate(async () => {
      const bench = (window as unknown as { __bench: Bench }).__bench;
      const state = (window as unknown as { __frames: { draws: number } }).__frames;
      const before = state.draws;
      const seen: { draws: number; zooming: boolean; shown: number; opaque: boolean; grid: string }[] = [];
      const look = () => {
        const canvases = [...document.querySelectorAll<HTMLCanvasElement>('.board-stand-in')].filter(
          (canvas) => !canvas.hidden && !canvas.classList.contains('is-unseen'),
        );
        seen.push({
          draws: state.draws - before,
          zooming: document.querySelector('.board-canvas')!.classList.contains('is-zooming'),
          shown: canvases.length,
          opaque: canvases.every((canvas) => canvas.classList.contains('is-opaque')),
          grid: getComputedStyle(document.querySelector('.board-grid')!).display,
        });
      };
      for (let k = 1; k <= 5; k++) {
        await new Promise<void>((resolve) =>
          requestAnimationFrame(() => {
            bench.zoom(0.6 * Math.pow(0.95, k));
            look();
            resolve();
          }),
        );
      }
      return seen;
    });
    for (const [k, step] of steps.entries()) {
      expect({ k, ...step }).toEqual({ k, draws: 0, zooming: true, shown: 1, opaque, grid: gridDuring });
    }

    const after = await rested(page);
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.board-grid')!).display)).toBe('block');
    const fresh = await openGrid({ background });
    await fresh.page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.zoom(0.6 * Math.pow(0.95, 5)));
    expect(after).toEqual(await rested(fresh.page));
    expect((await boardShot(page)).equals(await boardShot(fresh.page))).toBe(true);
    await fresh.close();
    await w.close();
  });

  it('mounts a large view of notes in a few batches over one stand-in drawing, and ends as a board opened at that view', async () => {
    // 3,000 notes in 60 columns: a view at 15 % shows them all.
    const notes = Array.from({ length: 3000 }, (_, n) => ({
      id: `note-${n}`,
      type: 'text',
      title: `Note ${n}`,
      content: `Note ${n}\nsecond line`,
      x: (n % 60) * 120,
      y: Math.floor(n / 60) * 100,
      width: 100,
      height: 80,
      color: ['yellow', 'blue', 'green', 'pink'][n % 4],
      createdAt: '2026-01-01T00:00:00.000Z',
    }));
    const open = async (zoom: number): Promise<BrowserWindow> => {
      const w = await browser.open(host, 'main', '/board.html?lang=en');
      await w.page.waitForFunction(() => (window as unknown as { __board?: { ready: boolean } }).__board?.ready === true);
      await w.page.evaluate(
        ([items, zoom]) => {
          const board = (window as unknown as { __board: { canvas(): object; setCanvas(canvas: object): void } }).__board;
          board.setCanvas({ ...board.canvas(), id: 'notes', items, viewport: { x: 20, y: 20, zoom } });
        },
        [notes, zoom] as const,
      );
      return w;
    };
    const zoomTo = (page: Page, zoom: number) =>
      page.evaluate((zoom) => {
        const board = (window as unknown as { __board: { canvas(): { viewport: object }; setCanvas(canvas: object): void } }).__board;
        const canvas = board.canvas();
        board.setCanvas({ ...canvas, viewport: { x: 20, y: 20, zoom } });
      }, zoom);

    // Opened at 100 %, then zoomed out to 15 % in one step: once the zoom rests, the notes the
    // view now shows are mounted batch by batch, with the stand-in layer drawing those not yet in.
    const w = await open(1);
    const before = await rested(w.page, 60_000);
    await recordFrames(w.page);
    await zoomTo(w.page, 0.15);
    const after = await rested(w.page, 120_000);
    expect(after.ids.length).toBe(3000);
    const { frames } = await recordedFrames(w.page);
    const resting = frames.slice(frames.findIndex((frame) => frame.zooming)).filter((frame) => !frame.zooming);
    const mounting = resting.filter((frame) => frame.standIn);
    const batches = new Set(mounting.map((frame) => frame.mounted));
    // The mount went on over several frames with the stand-ins showing, in few batches ...
    expect(batches.size).toBeGreaterThanOrEqual(2);
    expect(batches.size).toBeLessThanOrEqual(5);
    expect(Math.min(...batches)).toBeGreaterThan(before.ids.length);
    // ... and the layer was drawn once when the zoom rested, not again for each batch: the
    // mounted notes are opaque cards over their stand-ins.
    expect(mounting.at(-1)!.draws - resting[0].draws).toBeLessThanOrEqual(1);

    const fresh = await open(0.15);
    expect(after).toEqual(await rested(fresh.page, 120_000));
    expect((await boardShot(w.page)).equals(await boardShot(fresh.page))).toBe(true);
    await fresh.close();
    await w.close();
  });
});
