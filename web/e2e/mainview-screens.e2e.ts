// Screens of the main window in every language: light, dark, immersive, search, banners, toasts,
// preparing and its failures, and the fatal screen of a workspace that cannot be loaded.
import { randomUUID } from 'node:crypto';
import { describe, it } from 'vitest';
import { mainViewSuite, screenOf } from './harness/mainView';
import { captureScreens, setPageLanguage, type ScreenLanguage } from './harness/screens';
import { testPagesDir } from './harness/paths';
import { startTestHost } from './harness/testHost';
import { bound } from './harness/time';

const { browser, hosts, freshHost, signIn, accountWithCanvases } = mainViewSuite();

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
