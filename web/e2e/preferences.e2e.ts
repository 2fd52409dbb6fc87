// The preferences block mounted on a test page: the language picker worked with the keyboard, the
// theme buttons, and what they change on the page and the window.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type TestBrowser } from './harness/browser';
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

describe('preferences', () => {
  it('picks English with the keyboard and the dark theme with the pointer', async () => {
    const w = await browser.open(host, 'main', '/preferences.html');
    const { page } = w;
    // Written as the page goes away, after anything the page itself still writes.
    await page.evaluate(() =>
      window.addEventListener('pagehide', () => localStorage.setItem('orvel-preferences-v1', '{"language":"zh-CN"}')),
    );
    await page.reload({ waitUntil: 'load' });
    const picker = page.getByRole('combobox', { name: '语言' });
    await picker.focus();
    await page.keyboard.press('End');
    expect(await page.getByRole('option', { name: 'English' }).getAttribute('class')).toBe('highlighted');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.title === 'KelpDawn · Reference canvas');
    expect(await page.getAttribute('html', 'lang')).toBe('en');
    await waitFor('the window title', async () =>
      (await host.state()).titles.some((t) => t.window === 'main' && t.title === 'KelpDawn') ? true : undefined,
    );
    await page.getByRole('button', { name: 'Dark' }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('orvel-preferences-v1'))) ?? 'null')).toMatchObject({
      language: 'en',
      theme: 'dark',
    });
    expect(w.errors).toEqual([]);
    expect(await w.violations()).toEqual([]);
    await w.close();
  });
});
