// The interface frame in Chromium as the program serves it: the content security policy, the
// collector's missing shell services and local files through the page flag.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { solidPng } from './harness/png';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';

const png = solidPng(2, 3);

let browser: TestBrowser;
let product: TestHost;
let pages: TestHost;

keepFailureScreenshots();

beforeAll(async () => {
  [browser, product, pages] = await Promise.all([
    launchBrowser(),
    startTestHost(),
    startTestHost({
      pages: testPagesDir,
      prepare: async (data) => {
        await mkdir(join(data, 'assets'), { recursive: true });
        await writeFile(join(data, 'assets', 'pixel one.png'), png);
        await writeFile(join(data, 'outside.png'), png);
      },
    }),
  ]);
});

afterAll(async () => {
  await browser?.close();
  await Promise.all([product?.stop(), pages?.stop()]);
});

describe('the product page', () => {
  it('loads without a policy violation or console error, and refuses an injected inline script and an http: image', async () => {
    const w = await browser.open(product, 'main');
    await w.page.waitForFunction(() => document.getElementById('root')?.childElementCount !== 0);
    expect(w.errors).toEqual([]);
    expect(await w.violations()).toEqual([]);

    const outcome = await w.page.evaluate(
      () =>
        new Promise<string>((resolve) => {
          const script = document.createElement('script');
          script.textContent = 'window.__injectedRan = true;';
          document.head.append(script);
          const img = new Image();
          img.onload = () => resolve('image loaded');
          img.onerror = () => resolve('image refused');
          img.src = 'http://127.0.0.1:9/remote.png';
          document.body.append(img);
        }),
    );
    expect(outcome).toBe('image refused');
    expect(await w.page.evaluate(() => (window as unknown as { __injectedRan?: boolean }).__injectedRan)).toBeUndefined();
    const violations = await waitFor('both violations', async () => {
      const v = await w.violations();
      return v.length >= 2 ? v : undefined;
    });
    expect(violations).toEqual([
      { directive: 'script-src-elem', blockedURI: 'inline' },
      { directive: 'img-src', blockedURI: 'http://127.0.0.1:9/remote.png' },
    ]);
    // The refusals are all the page complained about.
    for (const e of w.errors) expect(e).toMatch(/Content Security Policy/);
    await w.close();
  });

  it('refuses a collector page the main window\'s dialogs', async () => {
    const w = await browser.open(product, 'collector', '/index.html?collector=1');
    const refusal = await w.page.evaluate(() =>
      (window as unknown as { __KELPDAWN__: { dialog: { open(o: object): Promise<unknown> } } }).__KELPDAWN__.dialog
        .open({})
        .then(
          () => 'opened',
          (e: unknown) => String(e),
        ),
    );
    expect(refusal).toBe('shell service `dialog:open` is not allowed for window `collector`');
    expect((await product.state()).openDialogs).toBe(0);
    await w.close();
  });
});

describe('local files', () => {
  it('a test page shows a local image through the flag\'s file URL; one outside the asset folder is refused', async () => {
    const inside = join(pages.dataDir, 'assets', 'pixel one.png');
    const outside = join(pages.dataDir, 'outside.png');
    const query = new URLSearchParams([['path', inside], ['path', outside]]);
    const w = await browser.open(pages, 'main', `/local-image.html?${query}`);
    await w.page.waitForFunction(() => document.getElementById('status')?.textContent === 'done');
    expect(await w.page.getAttribute('#image-0', 'data-outcome')).toBe('loaded 2x3');
    expect(await w.page.getAttribute('#image-1', 'data-outcome')).toBe('error');
    expect(await w.page.getAttribute('#image-0', 'src')).toBe(`${pages.origin}/asset/${encodeURIComponent(inside)}`);
    expect(await w.violations()).toEqual([]);
    await w.close();
  });
});
