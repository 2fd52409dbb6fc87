// What the main window's board hands to the clipboard and the store, and adding to the board.
import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { productPageErrors as pageErrors, type BrowserWindow } from './harness/browser';
import { mainViewSuite, openCanvasRow, screenOf } from './harness/mainView';
import { captureScreen, captureScreens, setPageLanguage, type ScreenLanguage } from './harness/screens';
import { readPng, solidPng } from './harness/png';
import type { TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';
import { dropFile } from './harness/drop';
import { EN } from '../src/base/i18n/tables/en';
import { ZH_TW } from '../src/base/i18n/tables/zhTW';

const { freshHost, signIn, signedInWithCanvases, standinControl, canvasWithItems, accountWithCanvases } = mainViewSuite();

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
      await openCanvasRow(page, name);
      await waitFor(`the items of ${name}`, async () => ((await page.locator('.board-item').count()) === 2 ? true : undefined), 20_000);
      await page.locator('.board-canvas').click({ position: { x: 900, y: 600 } });
      const before = (await copies()).length;
      await page.keyboard.press('Control+KeyA');
      await page.keyboard.press('Control+KeyC');
      await page.locator('.toast', { hasText: '已复制到剪贴板' }).last().waitFor({ timeout: bound(30_000) });
      return waitFor('the copy', async () => (await copies())[before]);
    };

    // The picture (downloaded from the account) is shown before it is copied.
    await openCanvasRow(page, 'Picture board');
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

  it('a new note\'s dialog offers the default title selected, so a typed title replaces it; untouched it stays', { timeout: bound(120_000) }, async () => {
    const { host, w, page } = await onNoteCanvas('Title board');
    const cases = [
      { language: 'en', add: 'Add text', title: 'Note', typed: 'From B', x: 300 },
      { language: 'zh-TW', add: '新增文字', title: '文字筆記', typed: null, x: 700 },
      { language: 'zh-CN', add: '添加文字', title: '文字笔记', typed: '来自乙', x: 1100 },
    ] as const;
    for (const { language, add, title, typed, x } of cases) {
      await setPageLanguage(page, language);
      await screenOf(page, 'full');
      await page.locator('.board-item', { hasText: 'Notes about Title board' }).waitFor({ timeout: bound(20_000) });
      await page.locator('.board-canvas').click({ position: { x, y: 500 }, button: 'right' });
      await page.getByRole('menuitem', { name: add }).click();
      const field = page.locator('.modal input[maxlength="200"]');
      await field.waitFor();
      expect(await field.inputValue(), language).toBe(title);
      // The field has the focus with its whole text selected.
      expect(await field.evaluate((input: HTMLInputElement) => [document.activeElement === input, input.selectionStart, input.selectionEnd]), language).toEqual([true, 0, title.length]);
      await captureScreen(page, language, 'item-dialog-new-note', { element: page.locator('.modal') });
      if (typed) await page.keyboard.type(typed);
      await page.keyboard.press('Enter');
      await field.waitFor({ state: 'detached' });
      const expected = typed ?? title;
      const items = await savedItems(host, page, (list) => list.some((item) => item.type === 'text' && item.title === expected));
      expect(items.filter((item) => item.type === 'text' && item.title.includes(title) && item.title !== title), language).toEqual([]);
    }
    expect(pageErrors(w)).toEqual([]);
  });

  it('imports a picture by its name: a PNG named .jpg shows, a text named .png gets the error panel; one file is "1 media file"', { timeout: bound(120_000) }, async () => {
    const { w, page } = await signedInWithCanvases(['Import board']);
    await setPageLanguage(page, 'en');
    await screenOf(page, 'full');
    await page.locator('.board-item').first().waitFor();
    const before = await page.locator('.board-item').count();
    const added = page.locator('.toast', { hasText: 'Added 1 media file' });

    // A PNG saved under .jpg: imported by its name and drawn from its bytes.
    await dropFile(page, 'swatch.jpg', solidPng(40, 30, [90, 160, 60]), 'image/jpeg');
    await added.waitFor({ timeout: bound(15_000) });
    expect(await page.locator('.toast', { hasText: 'media files' }).count()).toBe(0);
    await expect.poll(() => page.locator('.board-item').count(), { timeout: bound(15_000) }).toBe(before + 1);
    const shown = page.locator('.board-item-image img.board-image');
    await expect
      .poll(() => shown.evaluateAll((images) => images.map((image) => (image as HTMLImageElement).naturalWidth)), { timeout: bound(15_000) })
      .toContain(40);
    await added.waitFor({ state: 'detached', timeout: bound(15_000) });

    // A text file saved under .png: imported all the same; the board shows its error panel for it.
    await dropFile(page, 'notes.png', Buffer.from('a text file, renamed'), 'image/png');
    await added.waitFor({ timeout: bound(15_000) });
    await expect.poll(() => page.locator('.board-item').count(), { timeout: bound(15_000) }).toBe(before + 2);
    expect(await page.locator('.toast-error').count()).toBe(0);
    const panel = page.locator('.board-item-image .media-error');
    await panel.waitFor({ timeout: bound(15_000) });
    expect(await panel.count()).toBe(1);
    for (const [language, text] of [
      ['en', 'Could not display this image'],
      ['zh-TW', '無法顯示這張圖片'],
      ['zh-CN', '无法显示这张图片'],
    ] as const) {
      await setPageLanguage(page, language);
      await expect.poll(() => panel.innerText(), { timeout: bound(15_000) }).toContain(text);
      await captureScreen(page, language, 'board-picture-that-cannot-be-shown');
    }
    expect(pageErrors(w)).toEqual([]);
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

describe('the board\'s menu and selection toolbar', () => {
  it('on a selection of locked items offers the layer order nowhere: the menu\'s four entries are disabled like the toolbar\'s', { timeout: bound(180_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await standinControl('accounts', { email });
    // A locked group of two under a free note that overlaps it: a layer move would have somewhere to go.
    await canvasWithItems(email, 'Locked board', [
      { id: 'low', type: 'text', title: 'Low', content: 'Low', x: 80, y: 80, width: 200, height: 120, locked: true, groupId: 'g' },
      { id: 'high', type: 'text', title: 'High', content: 'High', x: 160, y: 120, width: 200, height: 120, locked: true, groupId: 'g' },
      { id: 'free', type: 'text', title: 'Free', content: 'Free', x: 120, y: 100, width: 200, height: 120 },
    ]);
    const { w } = await signIn(host, email);
    const { page } = w;
    const shown = (language: ScreenLanguage, source: string) => (language === 'en' ? EN[source] : language === 'zh-TW' ? ZH_TW[source] : undefined) ?? source;
    const openOn = async (language: ScreenLanguage) => {
      await setPageLanguage(page, language);
      await screenOf(page, 'full');
      await openCanvasRow(page, 'Locked board');
      const locked = page.locator('[data-item-id="low"]');
      await locked.waitFor({ timeout: bound(30_000) });
      await page.locator('.board-canvas').click({ position: { x: 900, y: 600 } });
      await locked.click({ button: 'right', position: { x: 20, y: 12 } });
      const menu = page.getByRole('menu');
      await menu.waitFor();
      return menu;
    };
    const layers = ['置于顶层', '上移一层', '下移一层', '置于底层'];
    await captureScreens(page, 'board-menu-locked-items', async (language) => {
      const menu = await openOn(language);
      const states = [];
      for (const source of [...layers, '删除', '解锁']) states.push([source, await menu.getByRole('menuitem', { name: shown(language, source), exact: true }).isDisabled()]);
      expect(states, language).toEqual([...layers.map((source) => [source, true]), ['删除', true], ['解锁', false]]);
      return menu;
    });
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    // The toolbar shows the same selection with the same rule.
    await captureScreens(page, 'selection-toolbar-locked-items', async (language) => {
      await openOn(language);
      await page.keyboard.press('Escape');
      const bar = page.locator('.selection-toolbar');
      expect(await bar.getByRole('button', { name: shown(language, '图层顺序'), exact: true }).isDisabled(), language).toBe(true);
      return page.locator('.board-toolbar');
    });
    expect(pageErrors(w)).toEqual([]);
  });
});

describe('the size limit of a live canvas', () => {
  it('refuses the paste that would take a live canvas past 8 MiB and keeps a refused text in its editor; the other canvases keep saving', { timeout: bound(240_000) }, async () => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Other board']);
    const at = '2026-01-01T00:00:00.000Z';
    const liveId = randomUUID();
    const project = { id: liveId, name: 'Live board', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [] };
    await standinControl('canvases', { email, canvasId: liveId, project, live: 'on' });
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    // The account's other canvas is on this device before the pastes: fetching it in the background
    // switches the workspace, and a paste whose clipboard read ends during that switch is dropped.
    await openCanvasRow(page, 'Other board');
    await page.locator('.board-item', { hasText: 'Notes about Other board' }).waitFor({ timeout: bound(30_000) });
    await openCanvasRow(page, 'Live board');
    // The canvas's live session has joined (its wait for the next operations is running).
    const requestPaths = async () =>
      (await host.calls())
        .filter((call) => call.name === 'cloud_api_request')
        .map((call) => (call.args as { path?: string } | undefined)?.path ?? '');
    await waitFor('the live session', async () => ((await requestPaths()).some((path) => path.startsWith(`/canvases/${liveId}/live/wait`)) ? true : undefined), 30_000);

    // Pastes of 2,000,000 characters: four fit in 8 MiB, the fifth would not.
    await host.control('page-clipboard', { text: 'x'.repeat(2_000_000) });
    const pasted = page.locator('.board-item');
    const refused = page.getByRole('alert').filter({ hasText: '画布太大' });
    for (let count = 1; count <= 5; count += 1) {
      await page.locator('.board-canvas').click({ position: { x: 200 + count * 40, y: 200 } });
      await page.keyboard.press('Control+KeyV');
      if (count < 5) await expect.poll(() => pasted.count(), { timeout: bound(30_000) }).toBe(count);
    }
    await refused.waitFor({ timeout: bound(30_000) });
    expect(await pasted.count()).toBe(4);
    // The four went to the live canvas's routes.
    const liveCommits = async () => (await requestPaths()).filter((path) => path === `/canvases/${liveId}/live/ops`).length;
    await waitFor('the live commits', async () => ((await liveCommits()) >= 4 ? true : undefined), 60_000);
    // The refusal in every language, the language switched in the settings.
    const labels = {
      'zh-CN': { settings: '设置', picker: '语言', option: '简体中文', refused: '画布太大' },
      'zh-TW': { settings: '設定', picker: '語言', option: '繁體中文', refused: '畫布太大' },
      en: { settings: 'Settings', picker: 'Language', option: 'English', refused: 'Canvas is too large' },
    } as const;
    let shown: ScreenLanguage = 'zh-CN';
    const switchTo = async (language: ScreenLanguage) => {
      if (language === shown) return;
      await page.getByRole('button', { name: labels[shown].settings, exact: true }).first().click();
      const settings = page.getByRole('dialog', { name: labels[shown].settings, exact: true });
      await settings.getByRole('combobox', { name: labels[shown].picker }).click();
      await page.getByRole('option', { name: labels[language].option }).click();
      await page.waitForFunction((expected) => document.documentElement.lang === expected, language);
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      shown = language;
    };
    // (The notice hides itself after 10 s: each language pastes again just before its picture.)
    await captureScreens(page, 'canvas-too-large', async (language) => {
      await switchTo(language);
      await page.locator('.board-canvas').click({ position: { x: 500, y: 300 } });
      await page.keyboard.press('Control+KeyV');
      await page.getByRole('alert').filter({ hasText: labels[language].refused }).waitFor({ timeout: bound(30_000) });
    });
    expect(await pasted.count()).toBe(4);

    // A text the limit refuses stays in its editor to be shortened, and leaves no empty item, also
    // when the editor is then given up with Escape. (The page is in English now.)
    const editor = page.getByRole('textbox', { name: 'Edit canvas text' });
    const long = 'y'.repeat(400_000);
    for (const [at, kept] of [[{ x: 700, y: 650 }, 'Short enough'], [{ x: 300, y: 650 }, null]] as const) {
      const before = await pasted.count();
      await page.getByRole('button', { name: 'Draw Text' }).click();
      await page.locator('.board-canvas').click({ position: at });
      await expect.poll(() => pasted.count(), { timeout: bound(15_000) }).toBe(before + 1);
      await editor.fill(long);
      await editor.press('Enter');
      await expect.poll(() => pasted.count(), { timeout: bound(30_000) }).toBe(before);
      expect(await editor.inputValue()).toBe(long);
      if (kept !== null) {
        // The refusal beside the text it kept, in every language; Enter tries the text again.
        const textEditor = page.locator('.board-text-editor');
        await captureScreens(page, 'text-too-large-kept', async (language) => {
          await switchTo(language);
          await textEditor.press('Enter');
          await page.getByRole('alert').filter({ hasText: labels[language].refused }).waitFor({ timeout: bound(30_000) });
          expect(await textEditor.inputValue()).toBe(long);
        });
        expect(await pasted.count()).toBe(before);
      }
      if (kept === null) {
        await editor.press('Escape');
      } else {
        await editor.fill(kept);
        await editor.press('Enter');
        await page.locator('.board-item', { hasText: kept }).waitFor({ timeout: bound(30_000) });
        expect(await pasted.count()).toBe(before + 1);
      }
      expect(await editor.count()).toBe(0);
    }
    expect(await pasted.count()).toBe(5);

    // Another canvas of the account takes an edit, which is saved and kept after a reload (the
    // page now in English).
    const SAVE_FAILED = 'Saving failed. Keep the window open and try again.';
    await openCanvasRow(page, 'Other board');
    await page.locator('.board-item', { hasText: 'Notes about Other board' }).waitFor({ timeout: bound(20_000) });
    await host.control('page-clipboard', { text: 'Kept on the other board' });
    await page.locator('.board-canvas').click({ position: { x: 900, y: 500 } });
    await page.keyboard.press('Control+KeyV');
    await page.locator('.board-item', { hasText: 'Kept on the other board' }).waitFor({ timeout: bound(20_000) });
    await savedItems(host, page, (items) => items.some((item) => item.content === 'Kept on the other board'));
    expect(await page.getByText(SAVE_FAILED).count()).toBe(0);

    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    await openCanvasRow(page, 'Other board');
    await page.locator('.board-item', { hasText: 'Kept on the other board' }).waitFor({ timeout: bound(30_000) });
    await openCanvasRow(page, 'Live board');
    await expect.poll(() => page.locator('.board-item').count(), { timeout: bound(60_000) }).toBe(5);
    await page.locator('.board-item', { hasText: 'Short enough' }).waitFor({ timeout: bound(30_000) });
    expect(await page.getByText(SAVE_FAILED).count()).toBe(0);
    expect(pageErrors(w)).toEqual([]);
  });
});
