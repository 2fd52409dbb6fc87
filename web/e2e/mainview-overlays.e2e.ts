// What floats over the board of the main window: the toolbar, whose tools stay in place when a
// selection's actions join it and whose popups are not covered by the tooltip of the button that
// opened them, and the picture preview.
import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { productPageErrors as pageErrors } from './harness/browser';
import { mainViewSuite, screenOf } from './harness/mainView';
import { captureScreens, setPageLanguage } from './harness/screens';
import { bound } from './harness/time';
import { solidPng } from './harness/png';

const { freshHost, signIn, standinControl, canvasWithItems } = mainViewSuite();

/** A fresh host signed in to a new account holding a canvas of this name with a note and the items. */
async function signedInWithCanvases(names: string[], extraItems: Record<string, unknown>[] = [], pictures: Record<string, Buffer> = {}) {
  const host = await freshHost();
  const email = `user-${randomUUID()}@example.test`;
  await standinControl('accounts', { email });
  for (const name of names) {
    await canvasWithItems(email, name, [{ id: randomUUID(), type: 'text', title: 'Note', content: `Notes about ${name}`, x: 40, y: 40, width: 280, height: 120 }, ...extraItems], pictures);
  }
  const { w } = await signIn(host, email);
  await screenOf(w.page, 'full');
  return { host, w, page: w.page };
}

const SECOND_NOTE = { id: randomUUID(), type: 'text', title: 'Second', content: 'Second note', x: 400, y: 40, width: 280, height: 120 };

/** Where each tool button of the toolbar is (by its accessible name; not the selection's actions, zoom or fit) and the toolbar's box, in the page. */
async function toolbarPlaces(page: Page): Promise<{ bar: { left: number; right: number }; board: { left: number; right: number }; tools: Record<string, number> }> {
  return page.locator('.board-toolbar').evaluate((bar) => {
    const box = bar.getBoundingClientRect();
    const board = bar.parentElement!.getBoundingClientRect();
    const tools: Record<string, number> = {};
    for (const button of bar.querySelectorAll('button[aria-label]')) {
      if (button.closest('.selection-toolbar, .board-zoom-group, .board-fit')) continue;
      tools[button.getAttribute('aria-label')!] = Math.round(button.getBoundingClientRect().left);
    }
    return { bar: { left: box.left, right: box.right }, board: { left: board.left, right: board.right }, tools };
  });
}

describe('the board toolbar', () => {
  it('keeps its tools in place when a selection\'s actions join it, on the board in every language', { timeout: bound(240_000) }, async () => {
    const { page } = await signedInWithCanvases(['Toolbar board'], [SECOND_NOTE]);
    const first = page.locator('.board-item', { hasText: 'Notes about Toolbar board' });
    await captureScreens(page, 'toolbar-selection', async (language) => {
      await setPageLanguage(page, language);
      await screenOf(page, 'full');
      await first.waitFor({ timeout: bound(20_000) });
      await page.keyboard.press('Escape');
      await page.locator('.board-toolbar .selection-toolbar').waitFor({ state: 'detached' });
      const before = await toolbarPlaces(page);
      expect(Object.keys(before.tools).length, language).toBeGreaterThanOrEqual(8);
      // One item, then both: more actions join each time.
      await first.click();
      await page.locator('.board-toolbar .selection-toolbar').waitFor();
      const one = await toolbarPlaces(page);
      await page.keyboard.press('Control+KeyA');
      await page.locator('.board-toolbar .selection-toolbar button[aria-expanded]:not([aria-haspopup])').waitFor();
      const both = await toolbarPlaces(page);
      for (const [what, after] of [['one item', one], ['two items', both]] as const) {
        expect(after.tools, `${language}, ${what}`).toEqual(before.tools);
        expect(after.bar.left, `${language}, ${what}`).toBeGreaterThanOrEqual(after.board.left);
        expect(after.bar.right, `${language}, ${what}`).toBeLessThanOrEqual(after.board.right);
      }
      return page.locator('.board-toolbar');
    });
  });

  it('keeps the whole toolbar on a narrow board', { timeout: bound(180_000) }, async () => {
    const { page } = await signedInWithCanvases(['Narrow board'], [SECOND_NOTE]);
    await setPageLanguage(page, 'en');
    await screenOf(page, 'full');
    await page.locator('.board-item', { hasText: 'Notes about Narrow board' }).click();
    await page.keyboard.press('Control+KeyA');
    await page.locator('.board-toolbar .selection-toolbar button[aria-expanded]:not([aria-haspopup])').waitFor();
    const wide = await toolbarPlaces(page);
    // Narrow the board until the toolbar, centred on its tools, would run past its right side.
    await page.setViewportSize({ width: 1020, height: 800 });
    await expect.poll(async () => {
      const narrow = await toolbarPlaces(page);
      return narrow.board.right - narrow.board.left < wide.board.right - wide.board.left && narrow.bar.right <= narrow.board.right && narrow.bar.left >= narrow.board.left;
    }, { timeout: bound(10_000) }).toBe(true);
  });

  it('opens each popup without the tooltip of its button under the pointer', { timeout: bound(180_000) }, async () => {
    const { w, page } = await signedInWithCanvases(['Popup board'], [SECOND_NOTE]);
    await setPageLanguage(page, 'en');
    await screenOf(page, 'full');
    const first = page.locator('.board-item', { hasText: 'Notes about Popup board' });
    await first.waitFor({ timeout: bound(20_000) });
    /** The tooltip the page gives the point under the pointer: the nearest title, if any. */
    const tooltipAt = (x: number, y: number) => page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('[title]')?.getAttribute('title') ?? null, [x, y]);
    const cases = [
      { button: 'Shape tool', popup: '.shape-menu', select: async () => page.keyboard.press('Escape') },
      { button: 'Pen', popup: '[role="group"][aria-label="Pen settings"]', select: async () => page.keyboard.press('Escape') },
      { button: 'Layer order', popup: '.layer-menu', select: async () => first.click() },
      {
        button: 'Alignment options',
        popup: '.alignment-tools',
        select: async () => {
          await first.click();
          await page.keyboard.press('Control+KeyA');
        },
      },
    ];
    for (const { button, popup, select } of cases) {
      await select();
      const trigger = page.locator('.board-toolbar').getByRole('button', { name: button, exact: true });
      const box = (await trigger.boundingBox())!;
      const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await page.mouse.move(at.x, at.y);
      expect(await tooltipAt(at.x, at.y), `${button} before`).not.toBeNull();
      await page.mouse.down();
      await page.mouse.up();
      await page.locator(popup).waitFor();
      // The pointer still rests on the button; nothing there may raise a tooltip over the popup.
      await page.mouse.move(at.x + 1, at.y);
      expect(await tooltipAt(at.x + 1, at.y), button).toBeNull();
      await page.keyboard.press('Escape');
      await page.locator(popup).waitFor({ state: 'detached' });
    }
    expect(pageErrors(w)).toEqual([]);
  });
});

describe('the picture preview', () => {
  it('leads its header with the close button, at the board\'s top left, in every language', { timeout: bound(180_000) }, async () => {
    const photo = `${randomUUID()}.png`;
    const picture = { id: randomUUID(), type: 'image', title: 'A rather long picture title that the header shortens when it has to', x: 400, y: 60, width: 300, height: 200, assetId: photo, assetName: 'photo.png', mime: 'image/png' };
    const { w, page } = await signedInWithCanvases(['Preview board'], [picture], { [photo]: solidPng(600, 400, [200, 40, 160]) });
    const item = page.locator('.board-item-image');
    await captureScreens(page, 'picture-preview', async (language) => {
      if ((await page.locator('.board-preview').count()) > 0) {
        await page.keyboard.press('Escape');
        await page.locator('.board-preview').waitFor({ state: 'detached' });
      }
      await setPageLanguage(page, language);
      await screenOf(page, 'full');
      await item.waitFor({ timeout: bound(20_000) });
      await item.dblclick();
      const close = page.locator('.board-preview-close');
      await close.waitFor();
      const places = await page.locator('.board-preview').evaluate((preview) => {
        const board = preview.getBoundingClientRect();
        const button = preview.querySelector('.board-preview-close')!.getBoundingClientRect();
        const title = preview.querySelector('.board-preview-title')!.getBoundingClientRect();
        return { fromLeft: button.left - board.left, fromTop: button.top - board.top, beforeTitle: button.right <= title.left, titleInside: title.right <= board.right };
      });
      expect(places.fromLeft, language).toBeLessThan(40);
      expect(places.fromTop, language).toBeLessThan(44);
      expect(places.beforeTitle && places.titleInside, language).toBe(true);
      return page.locator('.board-preview');
    });
    await page.keyboard.press('Escape');
    await page.locator('.board-preview').waitFor({ state: 'detached' });
    expect(pageErrors(w)).toEqual([]);
  });
});
