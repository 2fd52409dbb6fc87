// The main window in both themes and every language: readable menus in the dark theme, and a change
// of language while the main view is open.
import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { productPageErrors as pageErrors } from './harness/browser';
import { mainViewSuite, screenOf } from './harness/mainView';
import { captureScreens, setPageLanguage } from './harness/screens';
import { bound } from './harness/time';

const { signedInWithCanvases } = mainViewSuite();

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
    // The notice is on show for a few seconds of the page's time: watched from before the click,
    // so a slow machine cannot let it pass unseen while the test waits for the row.
    const toast = page.locator('.toast', { hasText: 'Cloud canvas opened.' });
    const toastShown = toast.waitFor({ timeout: bound(45_000) });
    await page.getByRole('button', { name: 'Create canvas' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Third board' }).waitFor({ timeout: bound(30_000) });
    await toastShown;
    // ...is shown in Chinese once the user switches: the account dialog keeps it on show.
    await chooseLanguage('Settings', 'Language', '简体中文');
    await page.getByRole('button', { name: '个人设置和信息' }).click();
    const account = page.getByRole('dialog', { name: '个人设置和信息' });
    await account.getByText('云画布已打开。').waitFor({ timeout: bound(15_000) });
    expect(await account.getByText('Cloud canvas opened.').count()).toBe(0);
    expect(pageErrors(w)).toEqual([]);
  });
});
