// The board in the product's main window in Chromium, against a test host signed in to the
// stand-in: a very large picture is shown from a reduced copy no larger than the board shows it (on
// the board, after zooming in, in the image preview and on a second device that downloads it), and
// a board left alone does no work.
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, productPageErrors, type TestBrowser } from './harness/browser';
import { seedSession, signedInHost, standinControl } from './harness/cloudAccount';
import { dropFile } from './harness/drop';
import { openCanvasRow } from './harness/mainView';
import { bandedPng, blackOneBitPng } from './harness/png';
import type { TestHost } from './harness/testHost';
import { bound } from './harness/time';
import { waitFor } from './harness/wait';

let browser: TestBrowser;
const hosts: TestHost[] = [];
const standinUrl = inject('standinUrl');

keepFailureScreenshots();

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  await Promise.all(hosts.splice(0).map((h) => h.stop()));
});

afterAll(async () => {
  await browser?.close();
});

/** Stores the interface language (Simplified Chinese) before the page's first start. */
const CHINESE = `sessionStorage.getItem('kd-seeded') || (localStorage.setItem('orvel-preferences-v1', ${JSON.stringify(
  JSON.stringify({ language: 'zh-CN', autoCheckUpdates: false }),
)}), sessionStorage.setItem('kd-seeded', '1'));`;

interface Shown {
  src: string;
  width: number;
  height: number;
  /** The largest side the picture takes on the screen, in device pixels. */
  onScreen: number;
}

/** The picture an image element shows once it has loaded (and, given `wanted`, is one it wants). */
async function shownPicture(
  page: Page,
  selector: string,
  what: string,
  limitMs = 60_000,
  wanted: (shown: Shown) => boolean = () => true,
): Promise<Shown> {
  return waitFor(
    what,
    async () => {
      const shown = await page.evaluate((selector) => {
        const image = document.querySelector(selector) as HTMLImageElement | null;
        if (!image || !image.complete || image.naturalWidth === 0) return undefined;
        const box = image.getBoundingClientRect();
        return {
          src: image.currentSrc || image.src,
          width: image.naturalWidth,
          height: image.naturalHeight,
          onScreen: Math.max(box.width, box.height) * devicePixelRatio,
        };
      }, selector);
      return shown && wanted(shown) ? shown : undefined;
    },
    limitMs,
  );
}

describe('large pictures', () => {
  it('shows a 12,000 × 12,000 picture from copies no larger than the board shows it, on this device and another', { timeout: bound(300_000) }, async () => {
    const session = await seedSession(standinUrl);
    const host = await signedInHost(standinUrl, session);
    hosts.push(host);
    const w = await browser.open(host, 'main', '/index.html', { initScript: CHINESE });
    const { page } = w;
    await page.getByRole('button', { name: '新建画布' }).first().click();
    await page.getByLabel('画布名称').fill('Large');
    await page.getByRole('button', { name: '创建画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Large' }).waitFor({ timeout: bound(30_000) });
    // The dialog closes once the canvas is in the cloud; until then the board takes no addition.
    await page.getByRole('dialog').waitFor({ state: 'detached', timeout: bound(60_000) });

    await dropFile(page, 'huge.png', bandedPng(12_000, 12_000), 'image/png');
    const first = await shownPicture(page, '.board-item-image img', 'the picture on the board');
    // Never the whole picture: a copy of the next power of two above its size on the screen.
    expect(first.src).toContain('rendition=');
    expect(Math.max(first.width, first.height)).toBeGreaterThanOrEqual(Math.min(first.onScreen, 4096) * 0.99);
    expect(Math.max(first.width, first.height)).toBeLessThanOrEqual(Math.max(256, first.onScreen * 2));

    await page.screenshot({ path: 'test-results/screens/board-large-picture.png' });
    // Zoomed in, a larger copy replaces it once the zoom rests. It is made from the whole picture
    // as the first one was, so its wait is as long (each look at the image is a single probe).
    for (let i = 0; i < 4; i++) await page.getByRole('button', { name: '放大画布' }).click();
    const zoomed = await shownPicture(page, '.board-item-image img', 'a larger copy', 60_000, (shown) => shown.width > first.width);
    expect(Math.max(zoomed.width, zoomed.height)).toBeLessThanOrEqual(Math.max(256, zoomed.onScreen * 2));

    // The preview shows a copy of the board's size.
    await page.locator('.board-item-image').dblclick();
    const preview = await shownPicture(page, '.board-preview-image', 'the preview');
    expect(preview.src).toContain('rendition=');
    expect(Math.max(preview.width, preview.height)).toBeLessThanOrEqual(4096);
    await page.keyboard.press('Escape');
    await waitFor('the picture saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 60_000);

    // Another device of the account downloads the picture and shows it reduced as well.
    const other = await signedInHost(standinUrl, session);
    hosts.push(other);
    const second = await browser.open(other, 'main', '/index.html', { initScript: CHINESE });
    await openCanvasRow(second.page, 'Large');
    const there = await shownPicture(second.page, '.board-item-image img', 'the picture on the other device', 120_000);
    expect(there.src).toContain('rendition=');
    expect(Math.max(there.width, there.height)).toBeLessThanOrEqual(4096);
    // (The other device may ask for the picture before its download has ended: those are retried.)
    expect(productPageErrors(w)).toEqual([]);
  });
});

describe('hostile pictures', () => {
  it('refuses a picture past the size limit at once: the board shows the error panel with its retry button', { timeout: bound(180_000) }, async () => {
    const session = await seedSession(standinUrl);
    const host = await signedInHost(standinUrl, session);
    hosts.push(host);
    const w = await browser.open(host, 'main', '/index.html', { initScript: CHINESE });
    const { page } = w;
    await page.getByRole('button', { name: '新建画布' }).first().click();
    await page.getByLabel('画布名称').fill('Hostile');
    await page.getByRole('button', { name: '创建画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Hostile' }).waitFor({ timeout: bound(30_000) });
    // The dialog closes once the canvas is in the cloud; until then the board takes no addition.
    await page.getByRole('dialog').waitFor({ state: 'detached', timeout: bound(60_000) });

    // 900 million pixels in a file of about 110 kB: imported as it is, never reduced.
    await dropFile(page, 'hostile.png', blackOneBitPng(30_000, 30_000), 'image/png');
    const frame = page.locator('.board-item-image .media-frame');
    await frame.locator('.media-error').waitFor({ timeout: bound(60_000) });
    expect(await frame.locator('.media-error').textContent()).toContain('无法显示这张图片');
    expect(await frame.locator('img').count()).toBe(0);
    const retry = frame.getByRole('button', { name: '重试' });
    expect(await retry.isVisible()).toBe(true);
    await page.screenshot({ path: 'test-results/screens/board-hostile-picture.png' });
    // A retry asks again and ends at the same panel.
    await retry.click();
    await frame.locator('.media-error').waitFor({ timeout: bound(60_000) });
    // The console's only complaints are the refusals of that picture.
    expect(productPageErrors(w).filter((error) => !/status of 413 .*\?rendition=/.test(error))).toEqual([]);
  });
});

// Counts, from before the page's own scripts, the animation frames it asks for.
const FRAME_COUNTER = `(() => {
  let frames = 0;
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => { frames += 1; return request(callback); };
  Object.defineProperty(window, '__kdFrames', { get: () => frames });
})();`;

describe('an idle board', () => {
  it('changes nothing in the page and asks for no frames while nobody touches it', { timeout: bound(180_000) }, async () => {
    const session = await seedSession(standinUrl);
    const at = '2026-01-01T00:00:00.000Z';
    const items = Array.from({ length: 60 }, (_, n) => ({
      id: crypto.randomUUID(),
      title: `Item ${n}`,
      x: (n % 10) * 180,
      y: Math.floor(n / 10) * 130,
      width: 140,
      height: 90,
      createdAt: at,
      ...(n % 2 ? { type: 'text', content: `Note ${n}\n☐ to do` } : { type: 'shape', shape: 'rectangle' }),
    }));
    const canvas = { id: crypto.randomUUID(), name: 'Quiet', createdAt: at, updatedAt: at, viewport: { x: 20, y: 20, zoom: 1 }, items };
    await standinControl(standinUrl, 'canvases', { email: session.email, canvasId: canvas.id, project: canvas, assets: [] });
    const host = await signedInHost(standinUrl, session);
    hosts.push(host);
    const w = await browser.open(host, 'main', '/index.html', { initScript: FRAME_COUNTER });
    const { page } = w;
    await page.locator('.sb-row', { hasText: 'Quiet' }).click({ timeout: bound(60_000) });
    await page.locator('.board-item').first().waitFor({ timeout: bound(60_000) });
    // Whatever opening the canvas set going has ended once its notice has gone and the page stays
    // unchanged for a second.
    await page.locator('.toast').waitFor({ state: 'detached', timeout: bound(60_000) });
    await waitFor('the page at rest', () =>
      page.evaluate(() => new Promise<true | undefined>((resolve) => {
        let changed = false;
        const watch = new MutationObserver(() => (changed = true));
        watch.observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
        setTimeout(() => (watch.disconnect(), resolve(changed ? undefined : true)), 1000);
      })), 60_000).catch(() => undefined);

    const quiet = await page.evaluate(() => new Promise<{ changes: string[]; frames: number; animations: number }>((resolve) => {
      const changes: string[] = [];
      const watch = new MutationObserver((records) => {
        for (const r of records) if (changes.length < 5) changes.push(`${r.type} ${r.attributeName ?? ''} on ${(r.target as Element).nodeName}`);
      });
      watch.observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
      const frames = (window as unknown as { __kdFrames: number }).__kdFrames;
      setTimeout(() => {
        watch.disconnect();
        resolve({
          changes,
          frames: (window as unknown as { __kdFrames: number }).__kdFrames - frames,
          animations: document.getAnimations().filter((a) => a.playState === 'running').length,
        });
      }, 3000);
    }));
    expect(quiet).toEqual({ changes: [], frames: 0, animations: 0 });
  });
});
