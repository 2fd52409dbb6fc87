// @vitest-environment node
// The live journal in Debian's Chromium: one change appending a draft to records of 2,000 and 20,000
// items with 1, 100 and 1,000 pending drafts. The test page is served by Vite from e2e/pages on
// 127.0.0.1; each figure includes one round trip to the page. Record sizes are printed once.
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';
import { afterAll, bench, describe } from 'vitest';
import { once, sizes } from './smoke.mjs';

interface PageJournal {
  seed(canvasId: string, size: number, backlog: number): Promise<void>;
  append(canvasId: string, kind: 'move' | 'raise'): Promise<number>;
}

const pages = resolve(dirname(fileURLToPath(import.meta.url)), '../e2e/pages');
const server: ViteDevServer = await createServer({ root: pages, configFile: false, resolve: { tsconfigPaths: true }, logLevel: 'warn', server: { host: '127.0.0.1', port: 0, strictPort: false } });
await server.listen();
const address = server.httpServer?.address();
const port = typeof address === 'object' && address !== null ? address.port : 0;
const browser: Browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  // Playwright gives every launch a fresh temporary profile.
});
const page: Page = await browser.newPage();
await page.goto(`http://127.0.0.1:${port}/live-journal.html`);
await page.waitForFunction(() => document.getElementById('status')?.textContent === 'ready', undefined, { timeout: 60_000 });

const call = <T>(fn: (journal: PageJournal, ...args: never[]) => Promise<T>, ...args: unknown[]): Promise<T> =>
  page.evaluate(
    ([source, values]) => {
      const journal = (window as unknown as { liveJournal: PageJournal }).liveJournal;
      return (new Function('journal', 'args', `return (${source})(journal, ...args);`) as (j: PageJournal, a: unknown[]) => Promise<T>)(journal, values);
    },
    [fn.toString(), args] as const,
  );

afterAll(async () => {
  await browser.close();
  await server.close();
});

const records: string[] = [];
for (const size of sizes([2_000, 20_000])) {
  for (const backlog of sizes([1, 100, 1_000])) {
    const canvasId = `bench-${size}-${backlog}`;
    await call((journal, id: string, n: number, d: number) => journal.seed(id, n, d), canvasId, size, backlog);
    for (const kind of ['move', 'raise'] as const) {
      const bytes = await call((journal, id: string, k: 'move' | 'raise') => journal.append(id, k), canvasId, kind);
      records.push(`${size} items, ${backlog} drafts, ${kind}: record ${(bytes / 1024).toFixed(0)} KiB`);
    }
  }
}
console.log(records.join('\n'));

for (const size of sizes([2_000, 20_000])) {
  describe(`${size.toLocaleString('en')} items`, () => {
    for (const backlog of sizes([1, 100, 1_000])) {
      for (const kind of ['move', 'raise'] as const) {
        const canvasId = `bench-${size}-${backlog}`;
        bench(
          `change appending a ${kind} draft, ${backlog} pending`,
          async () => {
            await call((journal, id: string, k: 'move' | 'raise') => journal.append(id, k), canvasId, kind);
          },
          once({ time: 1_000, iterations: 5, warmupIterations: 1 }),
        );
      }
    }
  });
}
