// Debian's Chromium through playwright-core: one browser per suite, one context per window (its own
// storage), the test host's page flag injected before any page script, and what a page reports on
// its console, its uncaught errors and its policy violations kept for the assertions.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { chromium, type Browser, type BrowserContext, type BrowserServer, type Page } from 'playwright-core';
import { beforeEach, inject } from 'vitest';
import { chromiumPath, resultsDir } from './paths';
import type { OpenedWindow, TestHost } from './testHost';
import { bound } from './time';

export interface PolicyViolation {
  directive: string;
  blockedURI: string;
}

export interface BrowserWindow {
  page: Page;
  context: BrowserContext;
  window: OpenedWindow;
  /** Console messages of type error, and uncaught page errors. */
  errors: string[];
  /** Content security policy violations the page saw, in order. */
  violations(): Promise<PolicyViolation[]>;
  close(): Promise<void>;
}

export interface OpenOptions {
  canvasInput?: boolean;
  /** A script run before the page's own on every load (after the flag), e.g. to seed storage. */
  initScript?: string;
}

export interface TestBrowser {
  browser: Browser;
  /** Opens the page `page` of the host as the window `label`. */
  open(host: TestHost, label?: string, page?: string, options?: OpenOptions): Promise<BrowserWindow>;
  close(): Promise<void>;
}

const openWindows = new Set<BrowserWindow>();
const timeoutMs = bound(15_000);

// The violations a page sees, recorded before any of its scripts run.
const violationRecorder = `(() => {
  const seen = [];
  Object.defineProperty(window, '__kdPolicyViolations', { value: seen });
  document.addEventListener('securitypolicyviolation', (e) => {
    seen.push({ directive: e.effectiveDirective || e.violatedDirective, blockedURI: e.blockedURI });
  });
})();`;

const launchOptions = {
  executablePath: chromiumPath,
  headless: true,
  timeout: bound(30_000),
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
};

/** A Chromium for one worker of the run, which its suites connect to in turn (globalSetup). */
export function launchBrowserServer(): Promise<BrowserServer> {
  return chromium.launchServer(launchOptions);
}

/**
 * The browser of a suite: the Chromium of its worker (started once per run, see globalSetup),
 * else one of its own. Each suite opens its windows in contexts of its own (their own storage) and
 * closes them; the shared browser stays for the next suite.
 */
async function suiteBrowser(): Promise<Browser> {
  const endpoints = inject('browserEndpoints') ?? [];
  const worker = Number(process.env.VITEST_POOL_ID ?? '1');
  const endpoint = endpoints[(worker - 1) % Math.max(1, endpoints.length)];
  if (endpoint !== undefined) {
    try {
      return await chromium.connect(endpoint, { timeout: bound(30_000) });
    } catch {
      // The worker's browser is gone (it crashed): this suite starts one of its own.
    }
  }
  // Playwright gives every launch a fresh temporary profile of its own.
  return chromium.launch(launchOptions);
}

export async function launchBrowser(): Promise<TestBrowser> {
  const browser = await suiteBrowser();
  return {
    browser,
    async open(host, label = 'main', pagePath = '/index.html', options = {}) {
      const info = await host.openWindow(label, pagePath, { canvasInput: options.canvasInput });
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      context.setDefaultTimeout(timeoutMs);
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('console', (m) => {
        // Chromium asks for /favicon.ico by itself where a page names no icon; that is not the page's.
        if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) errors.push(`${m.text()} (${m.location().url})`);
      });
      page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
      await page.addInitScript(violationRecorder);
      await page.addInitScript(info.script);
      if (options.initScript) await page.addInitScript(options.initScript);
      await page.goto(info.url, { waitUntil: 'load', timeout: timeoutMs });
      const opened: BrowserWindow = {
        page,
        context,
        window: info,
        errors,
        violations: () => page.evaluate(() => [...((window as unknown as { __kdPolicyViolations: PolicyViolation[] }).__kdPolicyViolations ?? [])]),
        async close() {
          openWindows.delete(opened);
          await context.close();
        },
      };
      openWindows.add(opened);
      return opened;
    },
    async close() {
      for (const w of [...openWindows]) if (w.context.browser() === browser) await w.close().catch(() => {});
      // A connected browser closes the contexts this suite made and disconnects; the worker's
      // Chromium goes on.
      await browser.close();
    },
  };
}

/**
 * The product page's errors, less the account reads the native side refused because opening the
 * first canvas after sign-in switched the workspace under them: the browser logs the refused
 * request, and the controller reads again once the switch has ended (the account data at once,
 * the other workspace's catalogue after the switch). The held session's timed check (a few
 * seconds after the page starts) is refused the same way when it meets such a switch or a
 * sign-out; the controller drops a refused check. So is a canvas's sync record read in flight at
 * such a switch or sign-out (the sync of that canvas ends with the session it ran under).
 */
export function productPageErrors(w: BrowserWindow): string[] {
  return w.errors.filter((line) => !/status of 400 .*\/ipc\/(cloud_api_request|cloud_inactive_canvas_catalog|cloud_auth_status|cloud_outbox_get)\)$/.test(line));
}

function fileName(text: string): string {
  return text.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 120);
}

/** Keeps a screenshot of every open window when a test fails (web/test-results/). */
export function keepFailureScreenshots(): void {
  beforeEach((context) => {
    context.onTestFailed(async () => {
      await mkdir(resultsDir, { recursive: true });
      let n = 0;
      for (const w of openWindows) {
        const name = `${fileName(context.task.file?.name ?? 'suite')}--${fileName(context.task.name)}--${w.window.label}-${n++}.png`;
        await w.page.screenshot({ path: join(resultsDir, name), fullPage: true, timeout: bound(5_000) }).catch(() => {});
      }
    });
  });
}
