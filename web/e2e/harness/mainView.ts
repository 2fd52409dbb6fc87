// The main window's suites (e2e/mainview*.e2e.ts) in Chromium against test hosts and the stand-in
// cloud service: each suite's browser connection and test hosts, signing in through the stand-in's
// page, and accounts seeded with canvases.
import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, inject } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './browser';
import type { ScreenLanguage } from './screens';
import { startTestHost, type TestHost } from './testHost';
import { bound } from './time';
import { waitFor } from './wait';

export const SIGN_IN = { 'zh-CN': '登录或注册', 'zh-TW': '登入或註冊', en: 'Sign in or sign up' } as const;
export const WAITING = { 'zh-CN': '请在浏览器中完成登录…', 'zh-TW': '請在瀏覽器中完成登入…', en: 'Finish signing in in your browser…' } as const;
export const CANCEL = { 'zh-CN': '取消', 'zh-TW': '取消', en: 'Cancel' } as const;

/** A script that stores the interface language before the page's first start (once per window). */
export function startLanguage(language: ScreenLanguage): string {
  const record = JSON.stringify({ language, autoCheckUpdates: false });
  return `sessionStorage.getItem('kd-seeded') || (localStorage.setItem('orvel-preferences-v1', ${JSON.stringify(record)}), sessionStorage.setItem('kd-seeded', '1'));`;
}

/** The address the page asked the shell to open for a browser sign-in. */
export async function openedSignIn(host: TestHost, seen = 0): Promise<string> {
  return waitFor('the sign-in address', async () => {
    const opened = (await host.state()).opened.filter((url) => url.includes('/auth?desktop='));
    return opened.length > seen ? opened.at(-1) : undefined;
  });
}

/**
 * Opens the canvas of the sidebar row named `name` by clicking it, and waits until it is the open
 * one. The sync watch's first look at the account's canvases can start any moment after the first
 * canvas shows, and while it runs the rows are disabled and then the sidebar inert: a click that
 * lands in that moment does nothing, as it would for a user. The row is clicked again once it can
 * take a click, until it opens; a click while its canvas opens waits, since the row is disabled.
 */
export async function openCanvasRow(page: Page, name: string, limitMs = 30_000): Promise<void> {
  // The row of exactly that title: a recovery copy's row ("<name>（本机恢复副本）") holds the name too.
  const title = page.locator('.sb-row-title', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) });
  const row = page.locator('.sb-row', { has: title });
  const open = page.locator('.sb-row[aria-current="true"]', { has: title });
  const clickable = () =>
    row.evaluate((button) => !(button as HTMLButtonElement).disabled && button.closest('[inert]') === null);
  await waitFor(
    `the canvas "${name}" open`,
    async () => {
      if ((await open.count()) > 0) return true;
      if (await clickable()) await row.click({ timeout: bound(5_000) });
      return (await open.count()) > 0 ? true : undefined;
    },
    limitMs,
    250,
  );
}

export async function screenOf(page: Page, screen: 'full' | 'empty'): Promise<void> {
  try {
    await page.waitForSelector(`.main-view[data-screen="${screen}"]`, { timeout: bound(30_000) });
  } catch (error) {
    // Say where the page stopped instead: the main view's screen, or the page's text without one.
    const where = await page
      .evaluate(() => {
        const view = document.querySelector('.main-view');
        return view ? `main view "${view.getAttribute('data-screen')}"` : `no main view: ${document.body.innerText.slice(0, 300)}`;
      })
      .catch((reason: unknown) => `unreadable: ${String(reason)}`);
    throw new Error(`no "${screen}" screen; the page shows ${where}`, { cause: error });
  }
}

const SEEDED_AT = '2026-01-01T00:00:00.000Z';

export interface MainViewSuite {
  /** The suite's browser, connected before its first test. */
  browser: TestBrowser;
  /** The suite's test hosts, stopped after its last test. */
  hosts: TestHost[];
  standinUrl: string;
  /** A test host of its own on a fresh data folder (`prepare` fills it first), talking to the stand-in. */
  freshHost(prepare?: (dataDir: string) => Promise<void>): Promise<TestHost>;
  /** Follows the sign-in address in a browser context of its own and approves it on the stand-in's page. */
  approveInBrowser(url: string, email: string): Promise<void>;
  /** The product page signed in through the stand-in with the account of `email` (a new one by default). */
  signIn(host: TestHost, email?: string): Promise<{ w: BrowserWindow; email: string }>;
  /** A fresh host signed in to a new account holding canvases of these names, its main view showing one. */
  signedInWithCanvases(names: string[], extraItems?: Record<string, unknown>[]): Promise<{ host: TestHost; w: BrowserWindow; page: Page; email: string }>;
  /** Calls the stand-in's control API. */
  standinControl<T = unknown>(path: string, body: unknown): Promise<T>;
  /**
   * A cloud canvas of the account (created when new) holding the items; `pictures` are the bytes of
   * the asset ids its items name. Returns the canvas id.
   */
  canvasWithItems(email: string, name: string, items: Record<string, unknown>[], pictures?: Record<string, Buffer>): Promise<string>;
  /** A new account on the stand-in with cloud canvases of the given names (a note each, and the given items). */
  accountWithCanvases(email: string, names: string[], extraItems?: Record<string, unknown>[]): Promise<string[]>;
}

/**
 * Sets up a main-window suite (call it once, at the top of the suite file): its browser connection
 * before the first test, and its hosts and browser closed after the last, with screenshots of the
 * open windows kept when a test fails.
 */
export function mainViewSuite(): MainViewSuite {
  let launched: TestBrowser | undefined;
  const hosts: TestHost[] = [];
  const standinUrl = inject('standinUrl');

  keepFailureScreenshots();

  beforeAll(async () => {
    launched = await launchBrowser();
  });

  afterAll(async () => {
    await Promise.all(hosts.splice(0).map((h) => h.stop()));
  });

  afterAll(async () => {
    await launched?.close();
  });

  const connected = (): TestBrowser => {
    if (launched === undefined) throw new Error('the suite has no browser before its first test');
    return launched;
  };
  const browser: TestBrowser = {
    get browser() {
      return connected().browser;
    },
    open: (...args) => connected().open(...args),
    close: () => connected().close(),
  };

  const suite: MainViewSuite = {
    browser,
    hosts,
    standinUrl,
    async freshHost(prepare) {
      const host = await startTestHost({ args: ['--cloud', standinUrl], prepare });
      hosts.push(host);
      return host;
    },
    async approveInBrowser(url, email) {
      const context = await browser.browser.newContext();
      // Playwright's own default (30 s, for clicks and navigations alike) does not stretch with the
      // machine: on two loaded cores the click that sends the browser to the callback outlasted it.
      context.setDefaultTimeout(bound(30_000));
      try {
        const page = await context.newPage();
        await page.goto(url, { waitUntil: 'load' });
        await page.fill('input[name="email"]', email);
        // The approval sends the browser on to the program's callback. The context closes once the
        // program has answered it (its page may never finish loading), never before: a callback
        // the program did not receive leaves its sign-in waiting for the browser.
        const answered = page.waitForResponse((reply) => new URL(reply.url()).pathname.startsWith('/callback/'), { timeout: bound(30_000) });
        await page.click('button[type="submit"]');
        const reply = await answered.catch(async (error: unknown) => {
          throw new Error(`the program's callback was not answered; the browser shows ${page.url()}: ${(await page.innerText('body').catch(() => '')).slice(0, 200)}`, { cause: error });
        });
        if (reply.status() >= 400) throw new Error(`the program's callback answered ${reply.status()}`);
      } finally {
        await context.close();
      }
    },
    async signIn(host, email = `user-${randomUUID()}@example.test`) {
      const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      await w.page.getByRole('button', { name: SIGN_IN['zh-CN'] }).click();
      await suite.approveInBrowser(await openedSignIn(host), email);
      return { w, email };
    },
    async signedInWithCanvases(names, extraItems = []) {
      const host = await suite.freshHost();
      const email = `user-${randomUUID()}@example.test`;
      await suite.accountWithCanvases(email, names, extraItems);
      const { w } = await suite.signIn(host, email);
      await screenOf(w.page, 'full');
      return { host, w, page: w.page, email };
    },
    async standinControl<T = unknown>(path: string, body: unknown): Promise<T> {
      const reply = await fetch(`${standinUrl}/__standin/${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body), signal: AbortSignal.timeout(bound(20_000)) });
      if (!reply.ok) throw new Error(`stand-in ${path}: ${reply.status} ${await reply.text()}`);
      return reply.json() as Promise<T>;
    },
    async canvasWithItems(email, name, items, pictures = {}) {
      const assets = [];
      for (const [localAssetId, bytes] of Object.entries(pictures)) {
        const asset = await suite.standinControl<{ assetId: string; bytes: number }>('assets', { email, base64: bytes.toString('base64') });
        assets.push({ localAssetId, assetId: asset.assetId, bytes: asset.bytes });
      }
      const canvasId = randomUUID();
      const project = { id: canvasId, name, createdAt: SEEDED_AT, updatedAt: SEEDED_AT, viewport: { x: 0, y: 0, zoom: 1 }, items: items.map((item) => ({ createdAt: SEEDED_AT, ...item })) };
      await suite.standinControl('canvases', { email, canvasId, project, assets });
      return canvasId;
    },
    async accountWithCanvases(email, names, extraItems = []) {
      await suite.standinControl('accounts', { email });
      const ids: string[] = [];
      for (const name of names) {
        ids.push(await suite.canvasWithItems(email, name, [{ id: randomUUID(), type: 'text', title: 'Note', content: `Notes about ${name}`, x: 40, y: 40, width: 280, height: 120 }, ...extraItems]));
      }
      return ids;
    },
  };
  return suite;
}
