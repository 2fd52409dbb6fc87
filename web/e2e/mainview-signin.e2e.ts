// The main window's sign-in: its page and failures in every language, signing in without a browser,
// the language switch waiting for its font, and the first sign-in of a second device.
import { randomUUID } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { productPageErrors as pageErrors } from './harness/browser';
import { CANCEL, mainViewSuite, openedSignIn, screenOf, SIGN_IN, startLanguage, WAITING } from './harness/mainView';
import { captureScreens, setPageLanguage, type ScreenLanguage } from './harness/screens';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

const { browser, freshHost, approveInBrowser, signIn, accountWithCanvases } = mainViewSuite();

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

describe('the first start', () => {
  // Nothing is stored yet; the system says one language and the web view another (WebKitGTK
  // reports English under a Chinese system locale).
  const englishWebView = "Object.defineProperty(navigator, 'languages', { get: () => ['en-US'] }); Object.defineProperty(navigator, 'language', { get: () => 'en-US' });";
  it.concurrent.each<[string, string, ScreenLanguage]>([
    ['zh-CN', 'zh-CN', 'zh-CN'],
    ['zh-TW', 'zh-Hant-TW', 'zh-TW'],
    ['en-US', 'en-US', 'en'],
  ])('a system in %s shows the sign-in page in its language', { timeout: bound(90_000) }, async (_name, system, language) => {
    const host = await freshHost();
    await host.control('commands', { name: 'get_system_language', reply: system });
    const w = await browser.open(host, 'main', '/index.html', { initScript: englishWebView });
    const { page } = w;
    await page.waitForFunction((expected) => document.documentElement.lang === expected, language, { timeout: bound(30_000) });
    await page.getByRole('button', { name: SIGN_IN[language] }).waitFor({ timeout: bound(30_000) });
    expect(await page.getByRole('heading', { level: 1 }).innerText()).toBe({ 'zh-CN': '欢迎来到岚苇', 'zh-TW': '歡迎來到岚苇', en: 'Welcome to KelpDawn' }[language]);
    expect(pageErrors(w)).toEqual([]);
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

describe('dates after a language switch', () => {
  it('the canvas management page writes the canvases\' times in the language switched to', { timeout: bound(120_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Dated board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    // Each language's labels, and how its medium date begins.
    const labels = {
      'zh-CN': { settings: '设置', canvases: '画布管理', general: '通用', picker: '语言', option: '简体中文', date: /^\d{4}年\d{1,2}月\d{1,2}日/ },
      en: { settings: 'Settings', canvases: 'Canvas management', general: 'General', picker: 'Language', option: 'English', date: /^[A-Z][a-z]{2} \d{1,2}, \d{4}/ },
      'zh-TW': { settings: '設定', canvases: '畫布管理', general: '一般', picker: '語言', option: '繁體中文', date: /^\d{4}年\d{1,2}月\d{1,2}日/ },
    } as const;
    const time = page.locator('.manager-time').first();
    await page.getByRole('button', { name: labels['zh-CN'].settings, exact: true }).first().click();
    let shown: keyof typeof labels = 'zh-CN';
    let settings = page.getByRole('dialog', { name: labels[shown].settings, exact: true });
    await settings.getByRole('tab', { name: labels[shown].canvases }).click();
    expect(await time.innerText()).toMatch(labels[shown].date);
    for (const next of ['en', 'zh-TW', 'en'] as const) {
      await settings.getByRole('tab', { name: labels[shown].general }).click();
      await settings.getByRole('combobox', { name: labels[shown].picker }).click();
      await page.getByRole('option', { name: labels[next].option }).click();
      await page.waitForFunction((expected) => document.documentElement.lang === expected, next);
      shown = next;
      settings = page.getByRole('dialog', { name: labels[shown].settings, exact: true });
      await settings.getByRole('tab', { name: labels[shown].canvases }).click();
      expect(await time.innerText(), shown).toMatch(labels[shown].date);
    }
    expect(pageErrors(w)).toEqual([]);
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
