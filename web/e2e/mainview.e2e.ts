// The product's main window in Chromium against a test host and the stand-in cloud service: the
// sign-in page, a browser sign-in followed to the stand-in's page, the main view with its canvases,
// the shell's events (deep links, collector drops), and screenshots of every screen in every language.
import { randomUUID } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, productPageErrors as pageErrors, type BrowserWindow, type TestBrowser } from './harness/browser';
import { kdcall } from './harness/kdcall';
import { captureScreens, setPageLanguage, type ScreenLanguage } from './harness/screens';
import { nodeFlag } from './harness/nodeFlag';
import { readPng, solidPng } from './harness/png';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';
import { dropFile } from './harness/drop';

let browser: TestBrowser;
const hosts: TestHost[] = [];
const standinUrl = inject('standinUrl');

keepFailureScreenshots();

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await Promise.all(hosts.splice(0).map((h) => h.stop()));
});

afterAll(async () => {
  await browser?.close();
});

async function freshHost(prepare?: (dataDir: string) => Promise<void>): Promise<TestHost> {
  const host = await startTestHost({ args: ['--cloud', standinUrl], prepare });
  hosts.push(host);
  return host;
}

const SIGN_IN = { 'zh-CN': '登录或注册', 'zh-TW': '登入或註冊', en: 'Sign in or sign up' } as const;
const WAITING = { 'zh-CN': '请在浏览器中完成登录…', 'zh-TW': '請在瀏覽器中完成登入…', en: 'Finish signing in in your browser…' } as const;
const CANCEL = { 'zh-CN': '取消', 'zh-TW': '取消', en: 'Cancel' } as const;

/** A script that stores the interface language before the page's first start (once per window). */
function startLanguage(language: ScreenLanguage): string {
  const record = JSON.stringify({ language, autoCheckUpdates: false });
  return `sessionStorage.getItem('kd-seeded') || (localStorage.setItem('orvel-preferences-v1', ${JSON.stringify(record)}), sessionStorage.setItem('kd-seeded', '1'));`;
}

/** The address the page asked the shell to open for a browser sign-in. */
async function openedSignIn(host: TestHost, seen = 0): Promise<string> {
  return waitFor('the sign-in address', async () => {
    const opened = (await host.state()).opened.filter((url) => url.includes('/auth?desktop='));
    return opened.length > seen ? opened.at(-1) : undefined;
  });
}

/** Follows the sign-in address in a browser of its own and approves it on the stand-in's page. */
async function approveInBrowser(url: string, email: string): Promise<void> {
  const context = await browser.browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load' });
    await page.fill('input[name="email"]', email);
    await Promise.all([page.waitForURL((address) => address.pathname.includes('callback') || address.searchParams.has('code'), { timeout: bound(15_000) }).catch(() => undefined), page.click('button[type="submit"]')]);
  } finally {
    await context.close();
  }
}

/** The product page signed in through the stand-in with the account of `email` (a new one by default). */
async function signIn(host: TestHost, email = `user-${randomUUID()}@example.test`): Promise<{ w: BrowserWindow; email: string }> {
  const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
  await w.page.getByRole('button', { name: SIGN_IN['zh-CN'] }).click();
  await approveInBrowser(await openedSignIn(host), email);
  return { w, email };
}

/** A fresh host signed in to a new account holding canvases of these names, its main view showing one. */
async function signedInWithCanvases(names: string[], extraItems: Record<string, unknown>[] = []): Promise<{ host: TestHost; w: BrowserWindow; page: Page }> {
  const host = await freshHost();
  const email = `user-${randomUUID()}@example.test`;
  await accountWithCanvases(email, names, extraItems);
  const { w } = await signIn(host, email);
  await screenOf(w.page, 'full');
  return { host, w, page: w.page };
}

async function screenOf(page: Page, screen: 'full' | 'empty'): Promise<void> {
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

async function standinControl<T = unknown>(path: string, body: unknown): Promise<T> {
  const reply = await fetch(`${standinUrl}/__standin/${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body), signal: AbortSignal.timeout(bound(20_000)) });
  if (!reply.ok) throw new Error(`stand-in ${path}: ${reply.status} ${await reply.text()}`);
  return reply.json() as Promise<T>;
}

const SEEDED_AT = '2026-01-01T00:00:00.000Z';

/**
 * A cloud canvas of the account (created when new) holding the items; `pictures` are the bytes of
 * the asset ids its items name. Returns the canvas id.
 */
async function canvasWithItems(email: string, name: string, items: Record<string, unknown>[], pictures: Record<string, Buffer> = {}): Promise<string> {
  const assets = [];
  for (const [localAssetId, bytes] of Object.entries(pictures)) {
    const asset = await standinControl<{ assetId: string; bytes: number }>('assets', { email, base64: bytes.toString('base64') });
    assets.push({ localAssetId, assetId: asset.assetId, bytes: asset.bytes });
  }
  const canvasId = randomUUID();
  const project = { id: canvasId, name, createdAt: SEEDED_AT, updatedAt: SEEDED_AT, viewport: { x: 0, y: 0, zoom: 1 }, items: items.map((item) => ({ createdAt: SEEDED_AT, ...item })) };
  await standinControl('canvases', { email, canvasId, project, assets });
  return canvasId;
}

/** A new account on the stand-in with cloud canvases of the given names (a note each, and the given items). */
async function accountWithCanvases(email: string, names: string[], extraItems: Record<string, unknown>[] = []): Promise<string[]> {
  await standinControl('accounts', { email });
  const ids: string[] = [];
  for (const name of names) {
    ids.push(await canvasWithItems(email, name, [{ id: randomUUID(), type: 'text', title: 'Note', content: `Notes about ${name}`, x: 40, y: 40, width: 280, height: 120 }, ...extraItems]));
  }
  return ids;
}

describe.concurrent('the sign-in page', () => {
  it('screens: idle, signing in, and each failure, in every language', { timeout: bound(180_000) }, async ({ expect }) => {
    const host = await freshHost();
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
    const { page } = w;
    await captureScreens(page, 'sign-in', async (language) => {
      await setPageLanguage(page, language);
      await page.getByRole('button', { name: SIGN_IN[language] }).waitFor();
    });

    // Signing in: nobody approves in the browser; each language's sign-in is cancelled before the next.
    let current: ScreenLanguage | null = null;
    await captureScreens(page, 'sign-in-waiting', async (language: ScreenLanguage) => {
      if (current !== null) {
        await page.getByRole('button', { name: CANCEL[current] }).click();
        await page.getByRole('button', { name: SIGN_IN[current] }).waitFor();
        expect(await page.getByRole('alert').count()).toBe(0);
      }
      current = language;
      await setPageLanguage(page, language);
      await page.getByRole('button', { name: SIGN_IN[language] }).click();
      await page.getByRole('button', { name: WAITING[language] }).waitFor();
    });
    await page.getByRole('button', { name: CANCEL.en }).click();
    await page.getByRole('button', { name: SIGN_IN.en }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    expect((await host.calls()).filter((call) => call.name === 'cloud_auth_browser_cancel').length).toBeGreaterThanOrEqual(3);

    // The sign-in stored nothing on this computer: the keyring's help names what to remove.
    await host.control('commands', { name: 'cloud_auth_browser_finish', fail: 'cloud_credential_save_failed' });
    await captureScreens(page, 'sign-in-keyring-failure', async (language) => {
      await setPageLanguage(page, language);
      await page.getByRole('button', { name: SIGN_IN[language] }).click();
      await page.getByRole('alert').waitFor();
      await page.locator('.sign-in-error summary').click();
    });

    // The session cannot be checked: the generic failure with a retry.
    await host.control('commands', { name: 'cloud_auth_browser_finish', fail: null });
    await host.control('commands', { name: 'cloud_auth_metadata', fail: 'cloud_network_unavailable' });
    await captureScreens(page, 'sign-in-network-failure', async (language) => {
      await setPageLanguage(page, language);
      await page.getByRole('alert').waitFor();
    });
    await host.control('commands', { name: 'cloud_auth_metadata', fail: null });
    await page.locator('.sign-in-error button').click();
    await page.getByRole('button', { name: SIGN_IN.en }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
  });
});

describe('signing in without a browser', () => {
  it('shows the sign-in address with a copy button, and the sign-in goes on when it is opened by hand', { timeout: bound(150_000) }, async () => {
    const host = await freshHost();
    // No browser is registered: the shell's opener fails as the desktop's would.
    await host.control('commands', { name: 'shell:opener:open_url', fail: 'No application is registered as handling this file' });
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
    const { page } = w;
    const address = page.locator('.sign-in-address input');
    let current: ScreenLanguage | null = null;
    for (const theme of ['light', 'dark']) {
      await captureScreens(page, `sign-in-no-browser-${theme}`, async (language) => {
        if (current !== null) {
          await page.getByRole('button', { name: CANCEL[current] }).click();
          await page.getByRole('button', { name: SIGN_IN[current] }).waitFor();
        }
        current = language;
        await setPageLanguage(page, language, { theme });
        await page.getByRole('button', { name: SIGN_IN[language] }).click();
        await address.waitFor();
        // Still waiting for the browser: no failure, the cancel button stays.
        await page.getByRole('button', { name: WAITING[language] }).waitFor();
        expect(await page.getByRole('alert').count()).toBe(0);
      });
    }
    await page.getByRole('button', { name: CANCEL.en }).click();
    await page.getByRole('button', { name: SIGN_IN.en }).waitFor();
    expect(await address.count()).toBe(0);

    await setPageLanguage(page, 'zh-CN', { theme: 'light' });
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).click();
    await address.waitFor();
    const url = await address.inputValue();
    expect(url).toMatch(/\/auth\?desktop=[0-9a-f-]{36}$/);
    await page.locator('.sign-in-address').getByRole('button', { name: '复制' }).click();
    await page.locator('.sign-in-address').getByRole('button', { name: '已复制' }).waitFor();
    expect((await host.state()).pageClipboard).toBe(url);
    await approveInBrowser(url, `user-${randomUUID()}@example.test`);
    await page.locator('.main-view').waitFor({ timeout: bound(30_000) });
    expect(await page.locator('.sign-in-page').count()).toBe(0);
  });
});

describe.concurrent('the main view', () => {
  it('first start: sign in, the welcome canvas, a new canvas with a dropped picture, kept after a reload', { timeout: bound(180_000) }, async ({ expect }) => {
    const host = await freshHost();
    const { w } = await signIn(host);
    const { page } = w;
    await screenOf(page, 'empty');
    await page.getByRole('button', { name: /打开欢迎画布/ }).click();
    await page.locator('.sb-row[aria-current="true"]').waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    expect(await page.locator('.sb-row').count()).toBe(1);
    // Its three pictures were stored with the account's media: the board shows them and the canvas
    // is in the cloud (no "not yet uploaded" banner).
    await waitFor('the welcome pictures shown', async () => {
      const shown = await page.locator('.board-item-image img').evaluateAll((images) => images.filter((image) => (image as HTMLImageElement).complete && (image as HTMLImageElement).naturalWidth > 0).length);
      return shown === 3 ? true : undefined;
    }, 20_000);
    expect(await page.getByText('这张画布还没有保存到云端。').count()).toBe(0);

    await page.getByRole('button', { name: '新建画布' }).first().click();
    await page.getByLabel('画布名称').fill('Moodboard');
    await page.getByRole('button', { name: '创建画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Moodboard' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    expect(await page.locator('.board-item').count()).toBe(0);

    await dropFile(page, 'swatch.png', solidPng(64, 48, [30, 120, 200]), 'image/png');
    await page.locator('.board-item').first().waitFor();
    await waitFor('the picture saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 15_000);

    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    // The canvas and its one picture are listed again after the reload.
    await page.locator('.sb-row', { hasText: 'Moodboard' }).locator('.sb-row-count', { hasText: '1' }).waitFor({ timeout: bound(30_000) });

    // A click on a row opens that canvas: the board shows its items.
    const welcomeCount = Number(await page.locator('.sb-row', { hasText: '欢迎来到岚苇' }).locator('.sb-row-count').textContent());
    expect(welcomeCount).toBeGreaterThan(3);
    for (const [name, count] of [['欢迎来到岚苇', welcomeCount], ['Moodboard', 1]] as const) {
      await page.locator('.sb-row', { hasText: name }).click();
      await page.locator('.sb-row[aria-current="true"]', { hasText: name }).waitFor({ timeout: bound(30_000) });
      await waitFor(`the items of ${name} on the board`, async () => ((await page.locator('.board-item').count()) === count ? true : undefined), 20_000);
    }
    await page.locator('.sb-row', { hasText: '欢迎来到岚苇' }).click();
    await page.locator('.board-item', { hasText: '收集灵感，摆在一张画布上' }).waitFor({ timeout: bound(20_000) });
    expect(w.errors).toEqual([]);
    expect(await w.violations()).toEqual([]);
  });

  it('opens a deep link that arrived before the canvas list once the list holds it, and only once', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    const [, linked] = await accountWithCanvases(email, ['First board', 'Linked board']);
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
    const { page } = w;
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).click();
    await host.control('deep-links', { links: [`kelpdawn://open?canvas=${linked}`] });
    await approveInBrowser(await openedSignIn(host), email);
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Linked board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    expect((await host.calls()).filter((c) => c.name === 'desktop_take_open_canvas').length).toBeGreaterThanOrEqual(1);
  });

  it('a reload while the account workspace is selected keeps the open canvas without fetching it again', { timeout: bound(150_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['First board', 'Second board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    // The first row opens by itself; which one is first depends on the seconds the two were made in.
    const opened = page.locator('.sb-row[aria-current="true"]');
    await opened.waitFor({ timeout: bound(30_000) });
    const target = (await opened.textContent())?.includes('First board') ? 'Second board' : 'First board';
    const other = target === 'First board' ? 'Second board' : 'First board';
    await page.locator('.sb-row', { hasText: target }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: target }).waitFor({ timeout: bound(30_000) });
    await page.locator('.board-item', { hasText: `Notes about ${target}` }).waitFor({ timeout: bound(20_000) });
    await waitFor('the canvas saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 15_000);
    const before = (await host.calls()).length;
    // Only the reloaded page's own errors count here.
    const errorsBefore = w.errors.length;

    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    await page.locator('.sb-row', { hasText: other }).waitFor({ timeout: bound(30_000) });
    await page.locator('.board-item', { hasText: `Notes about ${target}` }).waitFor({ timeout: bound(20_000) });
    await waitFor('the canvas saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 15_000);
    expect(await page.locator('.sb-row[aria-current="true"]').textContent()).toContain(target);
    expect(await page.getByText(/张旧画布/).count()).toBe(0);
    const after = (await host.calls()).slice(before).map((call) => call.name);
    expect(after).toContain('load_workspace');
    expect(after.filter((name) => name === 'cloud_outbox_adopt' || name === 'cloud_workspace_select')).toEqual([]);
    expect(w.errors.slice(errorsBefore)).toEqual([]);
  });

  it('types the immersive shortcut in the search field; on the board it toggles immersive mode', async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Search board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    const search = page.getByLabel('搜索当前画布').first();
    await search.click();
    await search.pressSequentially('Search');
    await page.keyboard.press('Control+Shift+KeyF');
    expect(await page.locator('.main-view.immersive').count()).toBe(0);
    expect(await search.inputValue()).toBe('Search');
    await page.getByRole('option').first().waitFor();
    await page.keyboard.press('Escape');
    await search.fill('');
    await page.locator('.board-canvas').click({ position: { x: 600, y: 400 } });
    await page.keyboard.press('Control+Shift+KeyF');
    await page.locator('.main-view.immersive').waitFor();
    expect(await page.locator('.sb-topbar').count()).toBe(0);
    await page.keyboard.press('Control+Shift+KeyF');
    await page.locator('.sb-topbar').waitFor();
  });

  it('handles two quick collector drops one at a time: one busy and one done status', async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Collector board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    await page.locator('.board-item').first().waitFor();
    const before = await page.locator('.board-item').count();
    const collector = nodeFlag((await host.openWindow('collector', '/index.html?collector=1')).host);
    await Promise.all([
      collector.emitTo('main', 'collector-drop', { content: [{ kind: 'text', text: 'first drop' }] }),
      collector.emitTo('main', 'collector-drop', { content: [{ kind: 'text', text: 'second drop' }] }),
    ]);
    const statuses = await waitFor('the done status', async () => {
      const events = (await host.state()).events.filter((e) => e.window === 'collector' && e.event === 'collector-status');
      return events.some((e) => (e.payload as { phase: string }).phase === 'done') ? events : undefined;
    }, 20_000);
    expect(statuses.map((e) => (e.payload as { phase: string }).phase)).toEqual(['busy', 'done']);
    await waitFor('the note added', async () => ((await page.locator('.board-item').count()) === before + 1 ? true : undefined));
    // Exactly one of the two drops was added; which one arrived first is up to the channel.
    expect((await page.getByText('first drop').count()) + (await page.getByText('second drop').count())).toBe(1);
    // The collector is told the canvas's name and turned on.
    const collectorCalls = (await host.calls()).filter((c) => c.name === 'desktop_collector');
    expect(collectorCalls.at(-1)?.args).toEqual({ enabled: true, canvasName: 'Collector board' });
  });

  it('adds a collector drop as one undo step that leaves its new items selected', async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Undo board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    const existing = page.locator('.board-item', { hasText: 'Notes about Undo board' });
    await existing.waitFor();
    // An earlier edit of the user's own: the drop's undo must stop at it.
    await existing.click();
    await page.keyboard.press('Control+KeyD');
    await waitFor('the copy', async () => ((await page.locator('.board-item').count()) === 2 ? true : undefined));

    const collector = nodeFlag((await host.openWindow('collector', '/index.html?collector=1')).host);
    await collector.emitTo('main', 'collector-drop', {
      content: [
        { kind: 'text', text: 'collected one' },
        { kind: 'text', text: 'collected two' },
        { kind: 'link', url: 'http://127.0.0.1:9/collected', title: 'Collected page' },
        { kind: 'file', name: 'swatch.png', dataUrl: `data:image/png;base64,${solidPng(32, 24, [200, 90, 40]).toString('base64')}` },
      ],
    });
    await waitFor('the done status', async () =>
      (await host.state()).events.some((e) => e.window === 'collector' && (e.payload as { phase?: string }).phase === 'done') ? true : undefined,
    );
    await waitFor('the dropped items', async () => ((await page.locator('.board-item').count()) === 6 ? true : undefined));
    // Exactly the four new items are selected.
    const selected = page.locator('.board-item.is-selected');
    expect(await selected.count()).toBe(4);
    expect(await page.locator('.board-item.is-selected', { hasText: 'Notes about Undo board' }).count()).toBe(0);
    expect(await page.locator('.board-item.is-selected', { hasText: 'collected one' }).count()).toBe(1);

    // One undo takes the whole drop away and nothing else; the next one takes the copy.
    await page.keyboard.press('Control+KeyZ');
    await waitFor('the drop undone', async () => ((await page.locator('.board-item').count()) === 2 ? true : undefined));
    expect(await page.getByText('collected one').count()).toBe(0);
    expect(await page.locator('.board-item', { hasText: 'Notes about Undo board' }).count()).toBe(2);
    await page.keyboard.press('Control+KeyZ');
    await waitFor('the copy undone', async () => ((await page.locator('.board-item').count()) === 1 ? true : undefined));
  });
});

describe.concurrent('the account and sharing dialogs in the main view', () => {
  it('shares the open canvas by link from the top bar, then signs out from the account dialog', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Shared board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Shared board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');

    await page.getByRole('button', { name: '分享画布' }).click();
    const share = page.getByRole('dialog', { name: '分享画布' });
    const visibility = share.getByLabel('谁可以查看');
    await expect.poll(() => visibility.isEnabled(), { timeout: bound(15_000) }).toBe(true);
    expect(await visibility.inputValue()).toBe('private');
    await visibility.selectOption('link');
    await share.getByRole('button', { name: '保存' }).click();
    const link = share.getByLabel('分享链接');
    await link.waitFor({ timeout: bound(15_000) });
    expect(await link.inputValue()).toMatch(/\/s\/[A-Za-z0-9_-]+$/);
    await share.getByRole('button', { name: '关闭' }).first().click();
    await share.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: '个人设置和信息' }).click();
    const account = page.getByRole('dialog', { name: '个人设置和信息' });
    await account.getByText(email).waitFor({ timeout: bound(15_000) });
    await account.getByRole('button', { name: '退出登录' }).click();
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).waitFor({ timeout: bound(30_000) });
    // The sign-in page says why it is shown.
    expect(await page.getByRole('status').filter({ hasText: '已退出账号。' }).count()).toBe(1);
    expect(pageErrors(w)).toEqual([]);
  });

  it('the settings page of canvases renames a canvas that is not open and opens another', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Alpha board', 'Beta board', 'Gamma board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    const open = page.locator('.sb-row[aria-current="true"]');
    await open.waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    const names = ['Alpha board', 'Beta board', 'Gamma board'];
    const shown = (await open.innerText()).split('\n')[0]!.trim();
    const [renamed, opened] = names.filter((name) => name !== shown);

    await page.getByRole('button', { name: '设置', exact: true }).first().click();
    const settings = page.getByRole('dialog', { name: '设置', exact: true });
    await settings.getByRole('tab', { name: '画布管理' }).click();
    await settings.getByRole('button', { name: `重命名「${renamed}」` }).click();
    const field = settings.getByLabel('画布名称');
    await field.fill('Renamed board');
    await field.press('Enter');
    await page.locator('.sb-row', { hasText: 'Renamed board' }).waitFor({ timeout: bound(30_000) });
    await settings.getByRole('button', { name: `打开「${opened}」` }).click();
    await settings.waitFor({ state: 'detached', timeout: bound(30_000) });
    await page.locator('.sb-row[aria-current="true"]', { hasText: opened }).waitFor({ timeout: bound(30_000) });
    expect(pageErrors(w)).toEqual([]);
  });
});

describe('switching the language in the main view', () => {
  // The Chinese faces arrive in pieces by unicode range, fetched when text needs them: text shown
  // before its pieces arrive is drawn in a fallback font, on a machine without one as boxes.
  it('shows Traditional Chinese only once the pieces of its font that the texts need have loaded', { timeout: bound(120_000) }, async () => {
    const host = await freshHost();
    const { w } = await signIn(host);
    const { page } = w;
    await screenOf(page, 'empty');
    await page.getByRole('button', { name: '设置', exact: true }).first().click();
    const settings = page.getByRole('dialog', { name: '设置', exact: true });
    const picker = settings.getByRole('combobox', { name: '语言' });
    await picker.waitFor();
    // The moment the page turns Traditional, before it is painted: are the faces of its Chinese text in?
    await page.evaluate(() => {
      const record = window as unknown as { __kdFontsAtSwitch?: { loaded: boolean; text: string } };
      const observer = new MutationObserver(() => {
        if (document.documentElement.lang !== 'zh-TW') return;
        observer.disconnect();
        // The dialog's own texts (the sidebar beside it shows canvas names as their makers wrote them).
        const dialog = document.querySelector<HTMLElement>('[role="dialog"]');
        const text = [...(dialog?.innerText ?? '')].filter((c) => /[\u3400-\u9fff]/.test(c)).join('');
        record.__kdFontsAtSwitch = { loaded: document.fonts.check('1em "Noto Sans TC Variable"', text), text };
      });
      observer.observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
    });
    await picker.click();
    await page.getByRole('option', { name: '繁體中文' }).click();
    await page.waitForFunction(() => document.documentElement.lang === 'zh-TW');
    const atSwitch = await page.evaluate(() => (window as unknown as { __kdFontsAtSwitch?: { loaded: boolean; text: string } }).__kdFontsAtSwitch);
    expect(atSwitch?.text).toContain('語言');
    expect(atSwitch?.loaded).toBe(true);
    expect(pageErrors(w)).toEqual([]);
  });
});

interface SavedItem {
  id: string;
  type: string;
  shape?: string;
  title: string;
  content?: string;
  width: number;
  points?: number[];
}

/** The items of the latest save the native side took, once the page shows it saved and they pass the check. */
async function savedItems(host: TestHost, page: Page, check: (items: SavedItem[]) => boolean): Promise<SavedItem[]> {
  return waitFor('the save', async () => {
    if ((await page.locator('.sb-save[data-status="saved"]').count()) !== 1) return undefined;
    const saved = (await host.calls()).filter((c) => c.name === 'save_workspace').at(-1)?.args as { workspace?: { projects: { items: SavedItem[] }[] } } | undefined;
    const items = saved?.workspace?.projects.flatMap((canvas) => canvas.items) ?? [];
    return check(items) ? items : undefined;
  }, 20_000);
}

/** A new account whose one cloud canvas, `name`, holds a note, shown in the main view of a fresh host. */
async function onNoteCanvas(name: string): Promise<{ host: TestHost; w: BrowserWindow; page: Page }> {
  const host = await freshHost();
  const email = `user-${randomUUID()}@example.test`;
  await accountWithCanvases(email, [name]);
  const { w } = await signIn(host, email);
  await screenOf(w.page, 'full');
  await w.page.locator('.board-item', { hasText: `Notes about ${name}` }).waitFor({ timeout: bound(20_000) });
  return { host, w, page: w.page };
}

describe('what the board hands to the clipboard and the store', () => {
  it('copies a selection as one picture at its picture\'s resolution, the picture contained, runs and highlights drawn', { timeout: bound(240_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    const photo = `${randomUUID()}.png`;
    await standinControl('accounts', { email });
    await canvasWithItems(email, 'Picture board', [
      { id: 'photo', type: 'image', title: 'Photo', x: 40, y: 40, width: 100, height: 100, assetId: photo, assetName: 'photo.png', mime: 'image/png' },
      { id: 'frame', type: 'shape', shape: 'rectangle', title: 'Frame', x: 60, y: 60, width: 40, height: 40, fill: 'none', stroke: '#000000', strokeWidth: 2 },
    ], { [photo]: solidPng(4000, 3000, [30, 120, 200]) });
    await canvasWithItems(email, 'Notes board', [
      { id: 'note', type: 'text', title: 'Note', x: 40, y: 40, width: 280, height: 160, content: 'plain marked bold', textRuns: [{ text: 'plain ' }, { text: 'marked', highlight: 'yellow' }, { text: ' bold', bold: true }] },
      { id: 'mark', type: 'shape', shape: 'ellipse', title: 'Mark', x: 340, y: 40, width: 60, height: 60 },
    ]);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    const copies = async () => (await host.calls()).filter((c) => c.name === 'copy_selection').map((c) => c.args as { kind: string; png: string });
    /** Opens the canvas, selects all of it with the keyboard and copies it. */
    const copyAll = async (name: string) => {
      await page.locator('.sb-row', { hasText: name }).click();
      await page.locator('.sb-row[aria-current="true"]', { hasText: name }).waitFor({ timeout: bound(30_000) });
      await waitFor(`the items of ${name}`, async () => ((await page.locator('.board-item').count()) === 2 ? true : undefined), 20_000);
      await page.locator('.board-canvas').click({ position: { x: 900, y: 600 } });
      const before = (await copies()).length;
      await page.keyboard.press('Control+KeyA');
      await page.keyboard.press('Control+KeyC');
      await page.locator('.toast', { hasText: '已复制到剪贴板' }).last().waitFor({ timeout: bound(30_000) });
      return waitFor('the copy', async () => (await copies())[before]);
    };

    // The picture (downloaded from the account) is shown before it is copied.
    await page.locator('.sb-row', { hasText: 'Picture board' }).click();
    await waitFor('the picture shown', async () => {
      const width = await page.locator('.board-item-image img').evaluateAll((images) => images.map((image) => (image as HTMLImageElement).naturalWidth));
      // The board shows a copy reduced to what the screen needs; the copy to the clipboard reads the original.
      return width[0] > 0 ? true : undefined;
    }, 30_000);
    // A 100 x 100 image item holding a 4000 x 3000 picture, with a shape inside its box: 30 pixels a unit.
    const pictured = await copyAll('Picture board');
    expect(pictured.kind).toBe('image');
    const sheet = readPng(Buffer.from(pictured.png, 'base64'));
    expect([sheet.width, sheet.height]).toEqual([3000, 3000]);
    // The 4:3 picture is contained in its square box, not stretched: the bands above and below stay
    // empty. The frame's left edge is drawn over it.
    expect(sheet.pixel(1500, 100)[3]).toBe(0);
    expect(sheet.pixel(1500, 2900)[3]).toBe(0);
    expect(sheet.pixel(300, 1500)).toEqual([30, 120, 200, 255]);
    expect(sheet.pixel(660, 1500)).toEqual([0, 0, 0, 255]);

    // A note with a highlighted run and a shape: one unit a pixel, the highlight's box drawn.
    const noted = await copyAll('Notes board');
    expect(noted.kind).toBe('image');
    const notes = readPng(Buffer.from(noted.png, 'base64'));
    expect([notes.width, notes.height]).toEqual([360, 160]);
    let highlighted = 0;
    for (let y = 0; y < notes.height; y++) {
      for (let x = 0; x < notes.width; x++) if (notes.pixel(x, y).join() === '255,236,138,255') highlighted += 1;
    }
    expect(highlighted).toBeGreaterThan(200);
    expect(pageErrors(w)).toEqual([]);
  });

  it('saves a plain text whose 60-character title ends in an emoji, and a dropped text holding half of one', { timeout: bound(120_000) }, async () => {
    const { host, w, page } = await onNoteCanvas('Text board');

    // The title's cut at 60 characters falls between the two halves of the emoji's surrogate pair.
    const text = `${'a'.repeat(59)}\u{1F600} and more`;
    await page.getByRole('button', { name: '绘制文字' }).click();
    await page.locator('.board-canvas').click({ position: { x: 700, y: 450 } });
    const editor = page.getByRole('textbox', { name: '编辑画布文字' });
    await editor.fill(text);
    await editor.press('Enter');
    const items = await savedItems(host, page, (list) => list.some((item) => item.content === text));
    expect(items.find((item) => item.content === text)?.title).toBe(`${'a'.repeat(59)}\u{1F600}`);

    // Text holding a lone half of a pair is stored with the replacement character in its place,
    // and the edits after it are saved too.
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.setData('text/plain', 'half \uD83D pair');
      const board = document.querySelector('.board-canvas')!;
      const rect = board.getBoundingClientRect();
      const at = { clientX: rect.x + 300, clientY: rect.y + 450 };
      for (const kind of ['dragenter', 'dragover', 'drop']) board.dispatchEvent(new DragEvent(kind, { dataTransfer: transfer, bubbles: true, cancelable: true, ...at }));
    });
    await savedItems(host, page, (list) => list.some((item) => item.content === 'half \uFFFD pair'));
    await page.locator('.board-item', { hasText: 'Notes about Text board' }).click();
    await page.keyboard.press('Control+KeyD');
    await savedItems(host, page, (list) => list.filter((item) => item.content === 'Notes about Text board').length === 2);
    expect(pageErrors(w)).toEqual([]);
  });

  it('a pen stroke that stays within the drag threshold is drawn as a line, not a dot', { timeout: bound(120_000) }, async () => {
    const { host, w, page } = await onNoteCanvas('Sketch board');
    await page.getByRole('button', { name: '画笔', exact: true }).click();
    const board = (await page.locator('.board-canvas').boundingBox())!;
    const start = { x: board.x + 700, y: board.y + 450 };
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    // Every position lies less than 3 px from the press.
    for (const [dx, dy] of [[1, 0], [2, 0.5], [2.5, 1.5], [2, 2], [1, 2.5]]) await page.mouse.move(start.x + dx, start.y + dy);
    await page.mouse.up();
    const items = await savedItems(host, page, (list) => list.some((item) => item.shape === 'path'));
    const path = items.find((item) => item.shape === 'path')!;
    // A dot is one point in a square of the pen's width + 2 (5 units): this stroke keeps its turns.
    expect(path.points!.length).toBeGreaterThanOrEqual(6);
    expect(path.width).toBeGreaterThan(5);
    expect(pageErrors(w)).toEqual([]);
  });
});

describe('what the main view wires to the board, the banners and the sign-in page', () => {
  it('downloads a picture from its menu: the original file lands where the user saves it', { timeout: bound(120_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await standinControl('accounts', { email });
    const png = solidPng(40, 30, [200, 40, 40]);
    const localAssetId = `${randomUUID()}.png`;
    await canvasWithItems(email, 'Pictures', [{ id: 'pic', type: 'image', title: 'Red', assetId: localAssetId, assetName: 'red.png', mime: 'image/png', x: 40, y: 40, width: 200, height: 150 }], { [localAssetId]: png });
    const { w } = await signIn(host, email);
    const { page } = w;
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Pictures' }).waitFor({ timeout: bound(30_000) });
    const picture = page.locator('[data-item-id="pic"]');
    await waitFor('the picture shown', async () => ((await picture.locator('img').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0).catch(() => false)) ? true : undefined), bound(30_000));
    const scratch = await mkdtemp(join(tmpdir(), 'kd-download-'));
    try {
      await picture.click({ button: 'right', position: { x: 20, y: 12 } });
      await page.getByRole('menuitem', { name: '下载' }).click();
      await waitFor('the save dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'save'));
      const target = join(scratch, 'red.png');
      await host.control('dialog', { kind: 'save', path: target });
      await page.locator('.toast', { hasText: '已保存原图' }).waitFor({ timeout: bound(30_000) });
      expect(await readFile(target)).toEqual(png);
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
    expect(pageErrors(w)).toEqual([]);
  });

  it('signing out waits for a paste still reading the clipboard before it leaves the account workspace', { timeout: bound(180_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    const selects = async () => (await host.calls()).filter((call) => call.name === 'cloud_workspace_select').length;
    await host.control('commands', { name: 'read_clipboard_selection', hold: true });
    await page.locator('.board-canvas').click({ position: { x: 30, y: 30 } });
    await page.keyboard.press('Control+KeyV');
    await waitFor('the paste reading the clipboard', async () => ((await host.calls()).some((call) => call.name === 'read_clipboard_selection') ? true : undefined));
    const selectsBefore = await selects();
    await page.getByRole('button', { name: '个人设置和信息' }).click();
    await page.getByRole('dialog', { name: '个人设置和信息' }).getByRole('button', { name: '退出登录' }).click();
    // The switch to this device's workspace has begun (the board is held still), but the account
    // workspace stays selected while the paste reads.
    await page.locator('.main-area[inert]').waitFor({ state: 'attached', timeout: bound(30_000) });
    expect(await selects()).toBe(selectsBefore);
    await host.control('commands', { name: 'read_clipboard_selection', hold: false });
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).waitFor({ timeout: bound(60_000) });
    expect(await selects()).toBeGreaterThan(selectsBefore);
  });

  it('a failed save shows the store\'s reason in the banner, without a bare "Error: "', { timeout: bound(120_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Kept board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Kept board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    await host.control('commands', { name: 'save_workspace', fail: 'Background storage failed: disk full' });
    // An edit: a duplicate of the note.
    await page.locator('.board-item', { hasText: 'Notes about Kept board' }).click({ button: 'right', position: { x: 20, y: 12 } });
    await page.getByRole('menuitem', { name: '创建副本', exact: true }).click();
    const banner = page.locator('.banner-error');
    await banner.waitFor({ timeout: bound(30_000) });
    await setPageLanguage(page, 'en');
    await expect.poll(() => banner.locator('span').first().innerText(), { timeout: bound(15_000) }).toBe('Saving failed. Keep the window open and try again. Background storage failed: disk full');
    await host.control('commands', { name: 'save_workspace', fail: null });
  });

  it('the sign-in page offers the canvases kept on this device as packages', { timeout: bound(120_000) }, async () => {
    const at = '2026-02-01T10:00:00.000Z';
    const host = await freshHost(async (data) => {
      const workspace = {
        schemaVersion: 3,
        activeProjectId: 'a0000000-0000-4000-8000-000000000001',
        projects: [{ id: 'a0000000-0000-4000-8000-000000000001', name: 'Moodboard', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [{ id: 'n0', type: 'text', title: 'Note', content: 'kept here', x: 40, y: 40, width: 280, height: 120, createdAt: at }] }],
      };
      await kdcall(data, [['save_workspace', { workspace }]]);
    });
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
    const { page } = w;
    await page.getByRole('button', { name: '导出本机画布（1）' }).click();
    const dialog = page.getByRole('dialog', { name: '导出本机画布' });
    await dialog.locator('.legacy-row', { hasText: 'Moodboard' }).getByRole('button', { name: '导出画布包' }).click();
    await waitFor('the save dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'save'));
    const scratch = await mkdtemp(join(tmpdir(), 'kd-local-export-'));
    try {
      const target = join(scratch, 'Moodboard.kdawn');
      await host.control('dialog', { kind: 'save', path: target });
      await waitFor('the package written', async () => ((await readFile(target).catch(() => Buffer.alloc(0))).length > 0 ? true : undefined), bound(30_000));
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
    expect(pageErrors(w)).toEqual([]);
  });

  it('a session ended on another device: the sign-in page says so', { timeout: bound(120_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    const account = await standinControl<{ accountId: string }>('accounts', { email });
    await canvasWithItems(email, 'Board', [{ id: 'n', type: 'text', title: 'Note', content: 'A note', x: 40, y: 40, width: 280, height: 120 }]);
    const { w } = await signIn(host, email);
    const { page } = w;
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    await standinControl('sessions/revoke', { accountId: account.accountId, code: 'session_signed_out_remotely' });
    // The next request of this device meets the ended session.
    await page.getByRole('button', { name: '新建画布' }).click();
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).waitFor({ timeout: bound(60_000) });
    await page.getByRole('alert').filter({ hasText: '这台设备已被你在其他设备上退出登录，未同步的修改已保留。' }).waitFor({ timeout: bound(15_000) });
  });
});

describe.concurrent('packages and older canvases in the main view', () => {
  it('exports the open canvas from the title menu and imports the package back as a new cloud canvas', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-mainview-'));
    try {
      const email = `user-${randomUUID()}@example.test`;
      await accountWithCanvases(email, ['Poster refs']);
      const { w } = await signIn(host, email);
      const { page } = w;
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Poster refs' }).waitFor({ timeout: bound(30_000) });
      await screenOf(page, 'full');

      await page.locator('.sb-title-button').click();
      await page.getByRole('menuitem', { name: '导出画布包' }).click();
      const save = await waitFor('the save dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'save'));
      expect((save as { defaultPath?: string }).defaultPath).toBe('Poster refs.kdawn');
      expect(await page.getByRole('menu').count()).toBe(0);
      const target = join(scratch, 'poster');
      await host.control('dialog', { kind: 'save', path: target });
      await page.locator('.toast', { hasText: '画布已导出' }).waitFor({ timeout: bound(15_000) });
      expect((await readFile(`${target}.kdawn`)).subarray(0, 2).toString('latin1')).toBe('PK');

      await page.getByRole('button', { name: '导入画布' }).click();
      await waitFor('the open dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'open'));
      await host.control('dialog', { kind: 'open', paths: [`${target}.kdawn`] });
      await page.locator('.toast', { hasText: '画布已导入' }).waitFor({ timeout: bound(30_000) });
      // Two rows of that name now, the imported one open, in the cloud and holding the note.
      await expect.poll(() => page.locator('.sb-row', { hasText: 'Poster refs' }).count(), { timeout: bound(15_000) }).toBe(2);
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Poster refs' }).waitFor();
      await page.locator('.board-item', { hasText: 'Notes about Poster refs' }).waitFor({ timeout: bound(15_000) });
      expect(await page.getByText('这张画布还没有保存到云端。').count()).toBe(0);
      // Once uploaded the canvas is synced: its status leaves the account entry.
      await page.locator('.sb-account-status').waitFor({ state: 'detached', timeout: bound(20_000) });
      expect(pageErrors(w)).toEqual([]);
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  });

  it('a package that cannot be read shows its failure and keeps every canvas shown', { timeout: bound(120_000) }, async ({ expect }) => {
    const scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-mainview-'));
    try {
      const { host, page } = await signedInWithCanvases(['Kept board']);
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Kept board' }).waitFor({ timeout: bound(30_000) });
      await page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(15_000) });
      const broken = join(scratch, 'broken.kdawn');
      await writeFile(broken, 'this is not a canvas package');

      await page.getByRole('button', { name: '导入画布' }).click();
      await waitFor('the open dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'open'));
      await host.control('dialog', { kind: 'open', paths: [broken] });
      const failure = page.locator('.toast-error');
      await failure.waitFor({ timeout: bound(30_000) });
      expect(await failure.innerText()).toContain('画布文件不是有效的岚苇压缩包');
      // The workspace stays loaded: the canvas list and the open canvas, and no "cannot open" screen.
      expect(await page.locator('.main-view[data-screen="fatal"]').count()).toBe(0);
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Kept board' }).waitFor({ timeout: bound(15_000) });
      await page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(15_000) });
      expect(await page.locator('.sb-row').count()).toBe(1);
      // And it can still be edited: a double click opens the new-note dialog.
      await page.locator('.board-canvas').dblclick({ position: { x: 900, y: 600 } });
      await page.getByRole('dialog').waitFor();
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  });

  it('offers older canvases of this device once and shows one read-only from the settings page', { timeout: bound(120_000) }, async ({ expect }) => {
    const at = '2026-02-01T10:00:00.000Z';
    const canvas = (id: string, name: string, notes: string[]) => ({
      id,
      name,
      createdAt: at,
      updatedAt: at,
      viewport: { x: 0, y: 0, zoom: 1 },
      items: notes.map((text, i) => ({ id: `n${i}`, type: 'text', title: 'Note', content: text, x: 40 + i * 320, y: 40, width: 280, height: 120, createdAt: at })),
    });
    const host = await freshHost(async (data) => {
      const workspace = {
        schemaVersion: 3,
        activeProjectId: 'a0000000-0000-4000-8000-000000000001',
        projects: [canvas('a0000000-0000-4000-8000-000000000001', 'Old moodboard', ['kept from the old version', 'second note']), canvas('b0000000-0000-4000-8000-000000000002', 'Old sketches', ['a sketch note'])],
      };
      await kdcall(data, [['save_workspace', { workspace }]]);
    });
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Cloud board']);
    const { w } = await signIn(host, email);
    const { page } = w;

    // The one-time prompt lists both unconverted canvases; "以后自行选择" closes it for good.
    const prompt = page.locator('.migration-prompt');
    await prompt.waitFor({ timeout: bound(30_000) });
    expect(await prompt.getByRole('checkbox').count()).toBe(2);
    await prompt.getByRole('button', { name: '以后自行选择' }).click();
    await prompt.waitFor({ state: 'detached' });
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Cloud board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');

    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('tab', { name: '本机旧画布' }).click();
    const row = page.locator('.legacy-row', { hasText: 'Old moodboard' });
    await row.waitFor();
    expect(await page.locator('.legacy-row').count()).toBe(2);
    await row.getByRole('button', { name: '查看' }).click();

    const viewer = page.locator('.legacy-viewer');
    await viewer.waitFor({ timeout: bound(30_000) });
    expect(await page.locator('.main-view').getAttribute('data-screen')).toBe('legacy');
    expect(await viewer.getByText('本机旧画布 · 只读').count()).toBe(1);
    await viewer.locator('.board-item', { hasText: 'kept from the old version' }).waitFor({ timeout: bound(15_000) });
    expect(await viewer.locator('.board-item').count()).toBe(2);

    // Back: the cloud canvas that was open is shown again.
    await viewer.getByRole('button', { name: '返回云画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Cloud board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    await page.locator('.board-item', { hasText: 'Notes about Cloud board' }).waitFor({ timeout: bound(15_000) });
    // Deleting the canvas being viewed asks first, then returns to the cloud canvas; one row is left.
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('tab', { name: '本机旧画布' }).click();
    await page.locator('.legacy-row', { hasText: 'Old sketches' }).getByRole('button', { name: '查看' }).click();
    await viewer.locator('.board-item', { hasText: 'a sketch note' }).waitFor({ timeout: bound(30_000) });
    await viewer.getByRole('button', { name: '删除', exact: true }).click();
    // Titled like every other delete confirmation.
    const confirm = page.getByRole('dialog', { name: '删除画布' });
    await confirm.getByText('删除本机旧画布「Old sketches」？', { exact: false }).waitFor();
    await confirm.getByRole('button', { name: '删除画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Cloud board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('tab', { name: '本机旧画布' }).click();
    await expect.poll(() => page.locator('.legacy-row').count(), { timeout: bound(15_000) }).toBe(1);
    expect(await page.locator('.legacy-row', { hasText: 'Old moodboard' }).count()).toBe(1);
    await page.keyboard.press('Escape');

    // Offered once: a reload brings no prompt back.
    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    expect(await page.locator('.migration-prompt').count()).toBe(0);
    expect(pageErrors(w)).toEqual([]);
  });
});

describe.concurrent('screens of the main view', () => {
  it('light, dark, immersive, search, banner, toast with detail, in every language', { timeout: bound(480_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Reference board', 'Colour studies']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    let theme = 'light';
    const ready = async (language: ScreenLanguage) => {
      await setPageLanguage(page, language, { theme });
      await screenOf(page, 'full');
      await page.locator('.board-item').first().waitFor();
    };
    await captureScreens(page, 'main-light', ready);
    theme = 'dark';
    await captureScreens(page, 'main-dark', ready);
    theme = 'light';
    await captureScreens(page, 'main-immersive', async (language) => {
      await ready(language);
      await page.locator('.board-canvas').click({ position: { x: 700, y: 500 } });
      await page.keyboard.press('Control+Shift+KeyF');
      await page.locator('.main-view.immersive').waitFor();
    });
    await captureScreens(page, 'main-search', async (language) => {
      await ready(language);
      await page.locator('.sb-search input, input[type="search"]').first().fill('Notes');
      await page.getByRole('option').first().waitFor();
    });
    // A failed save shows its banner; the save comes through once the command works again.
    await captureScreens(page, 'main-save-failed', async (language) => {
      await ready(language);
      await host.control('commands', { name: 'save_workspace', fail: 'disk full' });
      await page.locator('.board-canvas').dblclick({ position: { x: 900, y: 600 } });
      await page.getByRole('dialog').waitFor();
      await page.keyboard.type('x');
      await page.getByRole('dialog').locator('button.primary').click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await page.locator('.banner-error').waitFor({ timeout: bound(15_000) });
    });
    await host.control('commands', { name: 'save_workspace', fail: null });
    // An internal failure: the fallback message with the failure as technical detail.
    await host.control('commands', { name: 'desktop_collector', fail: 'collector window unavailable' });
    await captureScreens(page, 'main-toast-detail', async (language) => {
      await ready(language);
      await page.locator('.sb-topbar button[aria-pressed]').last().click();
      const alert = page.getByRole('alert').filter({ has: page.locator('details') });
      await alert.waitFor();
      await alert.locator('summary').click();
      expect(await alert.locator('code').innerText()).toBe('collector window unavailable');
    });
    await host.control('commands', { name: 'desktop_collector', fail: null });
  });

  it('preparing, its failure, the rendering failure and the banners, in every language', { timeout: bound(240_000) }, async () => {
    const host = await startTestHost({ pages: testPagesDir });
    hosts.push(host);
    const w = await browser.open(host, 'main', '/screens.html?screen=preparing');
    const { page } = w;
    for (const screen of ['preparing', 'preparing-failed', 'render-error', 'banners', 'banner-recovered']) {
      await page.goto(new URL(`/screens.html?screen=${screen}`, page.url()).toString());
      await captureScreens(page, screen === 'render-error' ? 'fatal-render-error' : screen, async (language) => {
        await setPageLanguage(page, language);
      });
    }
  });

  it('a workspace that cannot be loaded shows the fatal screen and creates nothing', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Kept board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    await host.control('commands', { name: 'cloud_workspace_select', fail: 'Outbox database is corrupt' });
    await host.control('commands', { name: 'load_workspace', fail: 'Outbox database is corrupt' });
    const savesBefore = (await host.calls()).filter((c) => c.name === 'save_workspace').length;
    await captureScreens(page, 'fatal-load-error', async (language) => {
      await setPageLanguage(page, language);
      await page.locator('.main-view[data-screen="fatal"]').waitFor({ timeout: bound(30_000) });
    });
    // Nothing was written in place of the workspace that could not be read.
    expect((await host.calls()).filter((c) => c.name === 'save_workspace')).toHaveLength(savesBefore);
    await page.locator('.fatal-card summary').click();
    expect(await page.locator('.fatal-card code').innerText()).toContain('Outbox database is corrupt');
  });
});

/**
 * The WCAG contrast of each entry's text against what is behind it: its own background (the
 * focused entry's) or the menu's. At least 1, at most 21.
 */
async function menuContrasts(page: Page): Promise<{ label: string; contrast: number }[]> {
  return page.locator('.context-menu').evaluate((menu) => {
    const parts = (colour: string) => (colour.match(/[\d.]+/g) ?? []).map(Number);
    const rgb = (colour: string) => parts(colour).slice(0, 3);
    const luminance = ([r, g, b]: number[]) => {
      const channel = (c: number) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const menuBack = getComputedStyle(menu).backgroundColor;
    return [...menu.querySelectorAll('button:not(:disabled)')].map((entry) => {
      const own = getComputedStyle(entry).backgroundColor;
      const opaque = parts(own).length === 3 || (parts(own)[3] ?? 0) > 0;
      const back = luminance(rgb(opaque ? own : menuBack));
      const text = luminance(rgb(getComputedStyle(entry).color));
      const [light, dark] = text > back ? [text, back] : [back, text];
      return { label: (entry as HTMLElement).innerText, contrast: Math.round(((light + 0.05) / (dark + 0.05)) * 10) / 10 };
    });
  });
}

describe('the main view in both themes and every language', () => {
  it('draws the board, item and sidebar menus readable in the dark theme', { timeout: bound(240_000) }, async () => {
    const { page } = await signedInWithCanvases(['Menu board']);
    const note = page.locator('.board-item', { hasText: 'Notes about Menu board' });
    const menus = [
      ['board', () => page.locator('.board-canvas').click({ button: 'right', position: { x: 900, y: 600 } })],
      ['item', () => note.click({ button: 'right' })],
      ['sidebar', () => page.locator('.sb-row', { hasText: 'Menu board' }).click({ button: 'right' })],
    ] as const;
    for (const theme of ['dark', 'light']) {
      for (const [name, open] of menus) {
        await captureScreens(page, `menu-${name}-${theme}`, async (language) => {
          await setPageLanguage(page, language, { theme });
          await screenOf(page, 'full');
          await note.waitFor();
          await open();
          const menu = page.locator('.context-menu');
          await menu.waitFor();
          const contrasts = await menuContrasts(page);
          expect(contrasts.length).toBeGreaterThan(0);
          expect(contrasts.filter((entry) => entry.contrast < 4.5), `${name} menu, ${theme}, ${language}`).toEqual([]);
          return menu;
        });
        await page.keyboard.press('Escape');
      }
    }
  });
});

describe('a change of language while the main view is open', () => {
  it('turns the notices on show and the link cards into the new language', { timeout: bound(180_000) }, async () => {
    const link = { id: randomUUID(), type: 'link', title: 'Reference page', url: 'http://127.0.0.1:9/page', x: 400, y: 40, width: 320, height: 200, createdAt: '2026-01-01T00:00:00.000Z' };
    const { w, page } = await signedInWithCanvases(['First board', 'Second board'], [link]);
    const openButton = page.locator('.board-item-link .link-open');
    await openButton.waitFor({ timeout: bound(15_000) });
    expect(await openButton.innerText()).toBe('打开');

    const chooseLanguage = async (settingsName: string, languageName: string, option: string) => {
      await page.getByRole('button', { name: settingsName, exact: true }).first().click();
      const settings = page.getByRole('dialog', { name: settingsName, exact: true });
      await settings.getByRole('combobox', { name: languageName }).click();
      await settings.getByRole('option', { name: option }).click();
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
    };
    // A language is taken on once its font has loaded: the card follows then.
    const cardSays = (text: string) => page.locator('.board-item-link .link-open', { hasText: text }).waitFor({ timeout: bound(15_000) });
    await chooseLanguage('设置', '语言', 'English');
    await cardSays('Open');
    await chooseLanguage('Settings', 'Language', '繁體中文');
    await cardSays('打開');
    await chooseLanguage('設定', '語言', 'English');

    // A notice made in English (a new canvas is opened live)...
    await page.getByRole('button', { name: 'New canvas' }).first().click();
    await page.getByLabel('Canvas name').fill('Third board');
    await page.getByRole('button', { name: 'Create canvas' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Third board' }).waitFor({ timeout: bound(30_000) });
    const toast = page.locator('.toast', { hasText: 'Cloud canvas opened.' });
    await toast.waitFor({ timeout: bound(15_000) });
    // ...is shown in Chinese once the user switches: the account dialog keeps it on show.
    await chooseLanguage('Settings', 'Language', '简体中文');
    await page.getByRole('button', { name: '个人设置和信息' }).click();
    const account = page.getByRole('dialog', { name: '个人设置和信息' });
    await account.getByText('云画布已打开。').waitFor({ timeout: bound(15_000) });
    expect(await account.getByText('Cloud canvas opened.').count()).toBe(0);
    expect(pageErrors(w)).toEqual([]);
  });
});

describe('adding to the board', () => {
  it('offsets each pasted item from the one before and hides the text placeholder while typing', { timeout: bound(120_000) }, async () => {
    const { host, w, page } = await signedInWithCanvases(['Paste board']);
    await page.locator('.board-item').first().waitFor();
    await host.control('page-clipboard', { text: 'pasted twice' });
    const pasted = page.locator('.board-item', { hasText: 'pasted twice' });
    for (const count of [1, 2, 3]) {
      await page.locator('.board-canvas').click({ position: { x: 1000, y: 650 } });
      await page.keyboard.press('Control+KeyV');
      await expect.poll(() => pasted.count(), { timeout: bound(15_000) }).toBe(count);
    }
    const corners = await pasted.evaluateAll((items) => items.map((item) => [parseFloat((item as HTMLElement).style.left), parseFloat((item as HTMLElement).style.top)]));
    expect(new Set(corners.map(([x, y]) => `${x},${y}`)).size).toBe(3);
    const [first, second, third] = corners;
    expect(second[0] - first[0]).toBeGreaterThan(0);
    expect(second[1] - first[1]).toBeGreaterThan(0);
    expect([third[0] - second[0], third[1] - second[1]]).toEqual([second[0] - first[0], second[1] - first[1]]);

    // The text tool: while typing in the new text, its placeholder is not drawn beneath.
    await page.getByRole('button', { name: '绘制文字' }).click();
    await page.locator('.board-canvas').click({ position: { x: 300, y: 500 } });
    const editor = page.getByLabel('编辑画布文字');
    await editor.waitFor();
    const placeholder = page.locator('.board-item .text-fallback', { hasText: '文字' });
    await page.keyboard.type('Typed');
    expect(await editor.inputValue()).toBe('Typed');
    expect(await placeholder.isVisible()).toBe(false);
    await page.keyboard.press('Enter');
    await page.locator('.board-item', { hasText: 'Typed' }).waitFor();
    expect(pageErrors(w)).toEqual([]);
  });

  it('refuses a file whose content is not the picture its name says, naming it; one picture is "1 media file"', { timeout: bound(120_000) }, async () => {
    const { page } = await signedInWithCanvases(['Import board']);
    await setPageLanguage(page, 'en');
    await screenOf(page, 'full');
    await page.locator('.board-item').first().waitFor();
    const before = await page.locator('.board-item').count();

    await dropFile(page, 'notes.png', Buffer.from('a text file, renamed'), 'image/png');
    const refused = page.locator('.toast-error');
    await refused.waitFor({ timeout: bound(15_000) });
    expect(await refused.innerText()).toContain('Picture content does not match its file extension: notes.png');
    expect(await page.locator('.board-item').count()).toBe(before);

    await dropFile(page, 'swatch.png', solidPng(40, 30, [90, 160, 60]), 'image/png');
    await page.locator('.toast', { hasText: 'Added 1 media file' }).waitFor({ timeout: bound(15_000) });
    expect(await page.locator('.toast', { hasText: 'media files' }).count()).toBe(0);
    await expect.poll(() => page.locator('.board-item').count(), { timeout: bound(15_000) }).toBe(before + 1);
  });

  it('keeps the settings dialog in one place and size on every page', { timeout: bound(120_000) }, async () => {
    const { page } = await signedInWithCanvases(['Settings board']);
    for (const language of ['en', 'zh-CN'] as const) {
      await setPageLanguage(page, language);
      await screenOf(page, 'full');
      await page.getByRole('button', { name: language === 'en' ? 'Settings' : '设置', exact: true }).first().click();
      const dialog = page.locator('.settings-dialog');
      await dialog.waitFor();
      const tabs = dialog.getByRole('tab');
      const places: string[] = [];
      for (let index = 0; index < (await tabs.count()); index += 1) {
        await tabs.nth(index).click();
        await expect.poll(() => tabs.nth(index).getAttribute('aria-selected')).toBe('true');
        const box = await dialog.boundingBox();
        const tab = await tabs.first().boundingBox();
        places.push(`${await tabs.nth(index).innerText()}: ${JSON.stringify([box, tab])}`);
      }
      expect(new Set(places.map((place) => place.slice(place.indexOf(': ')))).size, `${language}\n${places.join('\n')}`).toBe(1);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
  });
});

describe('a second device', () => {
  it('never says the cloud canvas allowance is full or unreachable while its first sign-in opens the canvases', { timeout: bound(240_000) }, async () => {
    const email = `user-${randomUUID()}@example.test`;
    const first = await signIn(await freshHost(), email);
    await screenOf(first.w.page, 'empty');
    await first.w.page.getByRole('button', { name: '新建画布' }).first().click();
    await first.w.page.getByLabel('画布名称').fill('From the first device');
    await first.w.page.getByRole('button', { name: '创建画布' }).click();
    await first.w.page.locator('.sb-row[aria-current="true"]', { hasText: 'From the first device' }).waitFor({ timeout: bound(30_000) });
    await waitFor('the canvas saved', async () => ((await first.w.page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 30_000);

    // Everything the second window shows from its first paint on is watched for the false claim.
    const watch = `(() => {
      const seen = (window.__kdClaims = []);
      const look = () => {
        const text = document.body ? document.body.innerText : '';
        for (const claim of ['云画布名额已满或暂时无法连接', '云画布名额已用完']) if (text.includes(claim) && !seen.includes(claim)) seen.push(claim);
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
    })();`;
    const host = await freshHost();
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') + watch });
    const { page } = w;
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).click();
    await approveInBrowser(await openedSignIn(host), email);
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'From the first device' }).waitFor({ timeout: bound(60_000) });
    await screenOf(page, 'full');
    const create = page.getByRole('button', { name: '新建画布' }).first();
    await expect.poll(() => create.isEnabled(), { timeout: bound(60_000) }).toBe(true);
    await page.getByRole('button', { name: '新建画布' }).first().click();
    await expect.poll(() => page.getByRole('button', { name: '创建画布' }).isEnabled(), { timeout: bound(60_000) }).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __kdClaims: string[] }).__kdClaims)).toEqual([]);
  });
});
