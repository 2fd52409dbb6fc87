// A walk of the product's main window in one language: every button, menu entry and dialog the
// main view shows is pressed, and each must do something the user can see (a dialog, a menu, a
// native call in the test host's log, a change of the board, the sidebar, the theme…). In English
// no Chinese may show. The walk ends by signing out: the sign-in page says so. Each language's walk
// is a suite file of its own (e2e/mainview-walk-*.e2e.ts), so the three run side by side.
import { randomUUID } from 'node:crypto';
import type { Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from 'vitest';
import { EN } from '../../src/base/i18n/tables/en';
import { ZH_TW } from '../../src/base/i18n/tables/zhTW';
import { keepFailureScreenshots, launchBrowser, productPageErrors, type BrowserWindow, type TestBrowser } from './browser';
import { seedSession, signedInHost, standinControl } from './cloudAccount';
import { solidPng } from './png';
import { captureScreen, type ScreenLanguage } from './screens';
import { openCanvasRow } from './mainView';
import type { TestHost } from './testHost';
import { bound } from './time';
import { waitFor } from './wait';

/** A source text as the interface shows it in the language. */
function shownText(language: ScreenLanguage, source: string): string {
  if (language === 'en') return EN[source] ?? source;
  if (language === 'zh-TW') return ZH_TW[source] ?? source;
  return source;
}

// What the walk presses: buttons, menu entries, tabs, switches and the search field.
const CONTROLS = 'button, [role="menuitem"], [role="menuitemradio"], [role="tab"], [role="switch"], input[type="search"]';

// The entries of a menu.
const ENTRIES = '[role="menuitem"], [role="menuitemradio"]';

// Labels shown unchanged in every language (the language picker's).
const UNTRANSLATED = ['简体中文', '繁體中文'];

/** A signed-in device whose account has a board with a note, a picture and a link, and a second board. */
async function signedInWindow(browser: TestBrowser, standin: string, hosts: TestHost[], language: ScreenLanguage): Promise<{ w: BrowserWindow; host: TestHost }> {
  const email = `walk-${randomUUID()}@example.test`;
  const session = await seedSession(standin, email);
  const host = await signedInHost(standin, session);
  hosts.push(host);
  const at = '2026-01-01T00:00:00.000Z';
  const png = solidPng(64, 48, [30, 120, 200]);
  const asset = await standinControl<{ assetId: string }>(standin, 'assets', { email, base64: png.toString('base64') });
  const localAssetId = `${randomUUID()}.png`;
  const board = {
    id: randomUUID(),
    name: 'Walk board',
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: [
      { id: 'note', type: 'text', title: 'Note', content: 'A note', x: 40, y: 40, width: 280, height: 160, createdAt: at },
      { id: 'img', type: 'image', title: 'Picture', assetId: localAssetId, assetName: 'picture.png', mime: 'image/png', x: 200, y: 120, width: 200, height: 150, createdAt: at },
      { id: 'lnk', type: 'link', title: 'Page', url: 'http://127.0.0.1:9/page', x: 600, y: 60, width: 320, height: 300, createdAt: at },
    ],
  };
  await standinControl(standin, 'canvases', { email, canvasId: board.id, project: board, assets: [{ localAssetId, assetId: asset.assetId, bytes: png.length }] });
  await standinControl(standin, 'canvases', { email, name: 'Second board' });
  const record = JSON.stringify({ language, autoCheckUpdates: false });
  const w = await browser.open(host, 'main', '/index.html', { initScript: `localStorage.setItem('orvel-preferences-v1', ${JSON.stringify(record)});` });
  await w.page.waitForSelector('.main-view[data-screen="full"]', { timeout: bound(60_000) });
  // The first canvas in the list opens by itself; the walk is on "Walk board".
  await w.page.locator('.sb-row[aria-current="true"]').waitFor({ timeout: bound(30_000) });
  await openCanvasRow(w.page, 'Walk board');
  await w.page.locator('[data-item-id="lnk"]').waitFor({ timeout: bound(30_000) });
  return { w, host };
}

// Native calls that only the user's actions make (the rest are the sync engine's and the store's).
const BACKGROUND = /^(cloud_|save_workspace$|load_workspace$|checkpoint_workspace$|desktop_channel$|set_mac_window_presentation$)/;

/** Everything a control may change that the user sees, as one text. */
async function fingerprint(page: Page, host: TestHost, menus: boolean): Promise<string> {
  const shown = await page.evaluate((withMenus) => {
    const label = (element: Element) => (element.getAttribute('aria-label') || element.textContent || '').trim().slice(0, 60);
    const all = (selector: string) => [...document.querySelectorAll(selector)];
    const view = document.querySelector('.main-view');
    return {
      dialogs: all('[role="dialog"]').map(label),
      menus: withMenus ? all('[role="menu"], [role="listbox"], [aria-expanded="true"], .pen-options, [role="group"][aria-label]').map(label) : [],
      toasts: all('.toast').map((toast) => toast.textContent),
      view: `${view?.className} ${view?.getAttribute('data-screen')}`,
      theme: document.documentElement.dataset.theme,
      sidebar: all('.sb-sidebar').length,
      rows: all('.sb-row').map((row) => `${label(row)}:${row.getAttribute('aria-current')}`),
      items: all('.board-item').map((item) => [(item as HTMLElement).dataset.itemId, (item as HTMLElement).style.cssText, item.className, item.getAttribute('aria-label')].join(',')),
      world: (document.querySelector('.board-world') as HTMLElement | null)?.style.transform,
      board: document.querySelector('.board-canvas')?.className,
      pressed: all('[aria-pressed="true"]').map(label),
      results: all('[role="option"]').length,
      search: (document.querySelector('input[type="search"]') as HTMLInputElement | null)?.value,
      selected: all('[aria-selected="true"]').map(label),
      // What the selection offers (a group offers to ungroup) and what can be undone.
      offered: all('.selection-toolbar button').map((button) => `${label(button)}:${(button as HTMLButtonElement).disabled}`),
      history: all('.sb-tools-row button').map((button) => `${label(button)}:${(button as HTMLButtonElement).disabled}`),
    };
  }, menus);
  const state = await host.state();
  const calls = (await host.calls()).filter((call) => !BACKGROUND.test(call.name)).map((call) => call.name);
  return JSON.stringify({ shown, calls, dialogs: state.dialogs.length, opened: state.opened.length, events: state.events.length });
}

interface Walker {
  page: Page;
  language: ScreenLanguage;
  /** Presses a control and waits for an effect; `menus` false ignores menus opening or closing. */
  press(name: string, act: () => Promise<void>, menus?: boolean): Promise<void>;
  /** Closes dialogs, menus, native dialogs and toasts; back to the board of "Walk board". */
  settle(): Promise<void>;
  /** Closes dialogs, menus, native dialogs and toasts. */
  closeLayers(): Promise<void>;
  /** The enabled, visible controls under `root`, by their accessible names. */
  controls(root: Locator, selector?: string): Promise<string[]>;
  /** Clicks the first enabled, visible control under `root` of that name (as `controls` names it). */
  click(root: Locator, name: string, selector?: string): Promise<void>;
  /** Fails on Chinese shown in English. */
  checkText(where: string): Promise<void>;
  t(source: string): string;
}

function walker(w: BrowserWindow, host: TestHost, language: ScreenLanguage): Walker {
  const { page } = w;
  const t = (source: string) => shownText(language, source);
  const self: Walker = {
    page,
    language,
    t,
    async press(name, act, menus = true) {
      const before = await fingerprint(page, host, menus);
      await act();
      await waitFor(`an effect of "${name}" (${language})`, async () => ((await fingerprint(page, host, menus)) !== before ? true : undefined), 15_000);
      await self.checkText(name);
    },
    async settle() {
      await self.closeLayers();
      if ((await page.locator('.main-view[data-screen="fatal"]').count()) > 0) {
        throw new Error(`the canvas cannot be opened: ${await page.locator('.fatal-card').innerText()} ${await page.locator('.fatal-card code').textContent().catch(() => '')}`);
      }
      if ((await page.locator('.main-view.immersive').count()) > 0) await page.keyboard.press('Control+Shift+KeyF');
      if ((await page.locator('.sb-sidebar').count()) === 0) await page.getByRole('button', { name: t('展开画布栏') }).click();
      await openCanvasRow(page, 'Walk board');
      await page.locator('.main-view[data-screen="full"]').waitFor({ timeout: bound(30_000) });
      await page.locator('[data-item-id="lnk"]').waitFor({ timeout: bound(30_000) });
      await waitFor('the view idle', async () => {
        // A control's native dialog can open only after the layers were closed (an export flushes
        // the canvas first, which takes long on a loaded machine): answer it, or the view stays busy.
        if ((await host.state()).openDialogs > 0) {
          await self.closeLayers();
          return undefined;
        }
        const fatal = await page.evaluate(() => (document.querySelector('.fatal-card') ? [...document.querySelectorAll('.fatal-card details, .toast')].map((e) => e.textContent).join(' / ') : null));
        if (fatal !== null) throw new Error(`the canvas cannot be opened: ${fatal}`);
        const busy = await page.evaluate(() => [...document.querySelectorAll('[inert], .busy-indicator, .settling-cover')].map((e) => `${e.className}: ${(e as HTMLElement).innerText.slice(0, 80)}`));
        if (busy.length > 0) throw new Error(`busy: ${busy.join(' / ')} ${await page.locator('.main-view').getAttribute('data-screen')}`);
        return true;
      }, 30_000);
      await waitFor('the canvas saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 20_000);
    },
    async closeLayers() {
      for (let round = 0; round < 12; round += 1) {
        const state = await host.state();
        if (state.openDialogs > 0) {
          const kind = state.dialogs.at(-1)?.kind ?? 'save';
          await host.control('dialog', kind === 'message' ? { kind } : { kind, cancel: true });
          continue;
        }
        const open = await page.evaluate(() => document.querySelectorAll('[role="dialog"], [role="menu"], [role="listbox"], .pen-options').length);
        if (open === 0) break;
        await page.keyboard.press('Escape');
        await waitFor('a layer to close', async () => ((await page.evaluate(() => document.querySelectorAll('[role="dialog"], [role="menu"], [role="listbox"], .pen-options').length)) < open ? true : undefined), 5_000).catch(() => undefined);
      }
      for (const close of await page.locator('.toast-close').all()) await close.click().catch(() => undefined);
      await waitFor('no toast', async () => ((await page.locator('.toast').count()) === 0 ? true : undefined));
    },
    async controls(root, selector = CONTROLS) {
      return root.locator(selector).evaluateAll((elements) =>
        elements
          .filter((element) => {
            const rect = element.getBoundingClientRect();
            return rect.width > 0 && rect.height > 0 && !(element as HTMLButtonElement).disabled && element.getAttribute('aria-disabled') !== 'true';
          })
          .map((element) => (element.getAttribute('aria-label') || (element as HTMLElement).innerText || element.getAttribute('title') || '').replace(/\s+/g, ' ').trim()),
      );
    },
    async click(root, name, selector = CONTROLS) {
      const mark = () =>
        root.locator(selector).evaluateAll((elements, wanted) => {
          const target = elements.find((element) => {
            const rect = element.getBoundingClientRect();
            const shown = rect.width > 0 && rect.height > 0 && !(element as HTMLButtonElement).disabled && element.getAttribute('aria-disabled') !== 'true';
            const label = (element.getAttribute('aria-label') || (element as HTMLElement).innerText || element.getAttribute('title') || '').replace(/\s+/g, ' ').trim();
            return shown && label === wanted;
          });
          target?.setAttribute('data-walk-target', '');
          return target !== undefined ? true : undefined;
        }, name);
      await waitFor(`the control "${name}" (${language}) among ${JSON.stringify(await self.controls(root, selector).catch(() => []))}`, mark, 5_000);
      await page.locator('[data-walk-target]').click();
      await page.evaluate(() => document.querySelectorAll('[data-walk-target]').forEach((element) => element.removeAttribute('data-walk-target')));
    },
    async checkText(where) {
      if (language !== 'en') return;
      const chinese = await page.evaluate((allowed) => {
        const found: string[] = [];
        const texts = [document.body.innerText, ...[...document.querySelectorAll('[aria-label], [title], [placeholder]')].flatMap((e) => [e.getAttribute('aria-label') ?? '', e.getAttribute('title') ?? '', e.getAttribute('placeholder') ?? ''])];
        for (const text of texts) {
          for (const line of text.split('\n')) {
            let rest = line;
            for (const word of allowed) rest = rest.split(word).join('');
            if (/[\u3400-\u9fff]/.test(rest)) found.push(line.trim());
          }
        }
        return [...new Set(found)];
      }, UNTRANSLATED);
      if (chinese.length > 0) throw new Error(`Chinese on the English screen after "${where}": ${JSON.stringify(chinese)}`);
    },
  };
  return self;
}

/**
 * The board's items as shown, and what the selection offers (a group offers to ungroup), to tell
 * whether a control changed the canvas.
 */
function itemsOf(page: Page): Promise<string> {
  return page.evaluate(() =>
    [
      ...[...document.querySelectorAll('.board-item')].map((item) => `${(item as HTMLElement).dataset.itemId}:${(item as HTMLElement).style.cssText}:${item.className}`),
      ...[...document.querySelectorAll('.selection-toolbar button')].filter((button) => !button.closest('[role="menu"], .alignment-tools')).map((button) => button.getAttribute('aria-label')),
    ].join('|'),
  );
}

/** A point of the board (relative to it) where no item, toolbar or overlay is. */
async function emptySpot(page: Page): Promise<{ x: number; y: number }> {
  const spot = await page.evaluate(() => {
    const board = document.querySelector('.board-canvas')!;
    const rect = board.getBoundingClientRect();
    for (let y = rect.height - 140; y > 40; y -= 37) {
      for (let x = 40; x < rect.width - 40; x += 53) {
        const hit = document.elementFromPoint(rect.left + x, rect.top + y);
        if (hit === board || hit?.classList.contains('board-world')) return { x, y };
      }
    }
    return null;
  });
  if (!spot) throw new Error('no empty spot on the board');
  return spot;
}

/** Clicks an empty spot of the board (with `button`). */
async function clickBoard(page: Page, button: 'left' | 'right' = 'left'): Promise<void> {
  await page.locator('.board-canvas').click({ button, position: await emptySpot(page) });
}

/** Undoes the last step on the board (after a control that changed the canvas). */
async function undoOnBoard(walk: Walker): Promise<void> {
  await walk.closeLayers();
  await walk.press('undo', async () => {
    await clickBoard(walk.page);
    await walk.page.keyboard.press('Control+KeyZ');
  });
}

/** Presses a control; when it changed the canvas (and opened no dialog), undoes that. */
async function pressAndRestore(walk: Walker, name: string, act: () => Promise<void>, menus = true): Promise<void> {
  const before = await itemsOf(walk.page);
  await walk.press(name, act, menus);
  if ((await walk.page.getByRole('dialog').count()) === 0 && (await itemsOf(walk.page)) !== before) await undoOnBoard(walk);
}

/**
 * Opens a menu with `open`, then presses each of its enabled entries (re-opening it each time),
 * but those in `idle`: entries that by design change nothing in this state (the top item moved up).
 */
async function walkMenu(walk: Walker, name: string, open: () => Promise<void>, idle: string[] = []): Promise<string[]> {
  const { page } = walk;
  await walk.settle();
  await walk.press(name, open);
  const entries = await walk.controls(page.getByRole('menu').last(), ENTRIES);
  expect(entries.length, `the entries of ${name}`).toBeGreaterThan(0);
  for (const entry of entries) {
    if (idle.includes(entry)) continue;
    await walk.settle();
    await open();
    await pressAndRestore(walk, `${name} › ${entry}`, () => walk.click(page.getByRole('menu').last(), entry, ENTRIES), false);
  }
  await walk.settle();
  return entries;
}

async function rightClickItem(page: Page, id: string): Promise<void> {
  await page.locator(`[data-item-id="${id}"]`).click({ button: 'right', position: { x: 20, y: 12 } });
}

/** The suite of the walk in `language`: its own browser connection, test host and account. */
export function walkTheMainWindow(language: ScreenLanguage): void {
  let browser: TestBrowser;
  let standin: string;
  const hosts: TestHost[] = [];

  keepFailureScreenshots();

  beforeAll(async () => {
    standin = inject('standinUrl');
    browser = await launchBrowser();
  });

  afterEach(async () => {
    await Promise.all(hosts.splice(0).map((host) => host.stop()));
  });

  afterAll(async () => {
    await browser?.close();
  });

  describe('a walk of the main window', () => {
    it(`every control does something (${language})`, { timeout: bound(900_000) }, async () => {
      const { w, host } = await signedInWindow(browser, standin, hosts, language);
      const walk = walker(w, host, language);
      const { page, t } = walk;
      await walk.settle();
      await walk.checkText('the first screen');
      await captureScreen(page, language, 'main-walk');

      // The sidebar: new canvas, the row menu, opening the other canvas, import, help, account.
      const sidebar = page.locator('.sb-sidebar');
      await walk.press('new canvas', () => sidebar.getByRole('button', { name: t('新建画布') }).click());
      await walk.settle();
      await walkMenu(walk, 'the row menu', () => sidebar.locator('.sb-row', { hasText: 'Walk board' }).click({ button: 'right' }));
      await walk.press('the second canvas', () => sidebar.locator('.sb-row', { hasText: 'Second board' }).click());
      await walk.settle();
      await walk.press('import canvas', () => sidebar.getByRole('button', { name: t('导入画布') }).click());
      // The open dialog comes once the account workspace is selected again; the walk cancels it.
      await waitFor('the open dialog of the import', async () => ((await host.state()).openDialogs > 0 ? true : undefined), 30_000);
      await walk.settle();
      await walk.press('help', () => sidebar.getByRole('button', { name: t('使用帮助') }).click());
      for (const button of await walk.controls(page.getByRole('dialog'))) {
        await walk.settle();
        await sidebar.getByRole('button', { name: t('使用帮助') }).click();
        await walk.press(`help › ${button}`, () => walk.click(page.getByRole('dialog'), button));
      }
      await walk.settle();
      // The account dialog's preferences are the preferences' own; the view wires its way to the
      // settings (and signing out, at the end).
      await walk.press('account', () => sidebar.getByRole('button', { name: t('个人设置和信息') }).click());
      await walk.press('account › more settings', () => page.getByRole('dialog').getByRole('button', { name: t('更多设置') }).click());
      await walk.settle();

      // The top bar.
      const topbar = page.locator('.sb-topbar');
      await walk.press('collapse the sidebar', () => topbar.getByRole('button', { name: t('收起画布栏') }).click());
      await walk.press('expand the sidebar', () => topbar.getByRole('button', { name: t('展开画布栏') }).click());
      await walkMenu(walk, 'the title menu', () => topbar.locator('.sb-title-button').click());
      await walk.press('save', () => topbar.locator('.sb-save').click());
      await walk.settle();
      await walk.press('add media', () => topbar.getByRole('button', { name: t('添加素材') }).click());
      for (const button of await walk.controls(page.getByRole('dialog'))) {
        await walk.settle();
        await topbar.getByRole('button', { name: t('添加素材') }).click();
        await walk.press(`add media › ${button}`, () => walk.click(page.getByRole('dialog'), button));
      }
      await walk.settle();
      await walk.press('theme', () => topbar.getByRole('button', { name: t('切换黑暗模式') }).click());
      await walk.press('theme back', () => topbar.getByRole('button', { name: t('切换白天模式') }).click());
      await walk.press('settings', () => topbar.getByRole('button', { name: t('设置'), exact: true }).click());
      const tabs = await walk.controls(page.getByRole('dialog'), '[role="tab"]');
      expect(tabs.length).toBeGreaterThan(2);
      for (const tab of [...tabs.slice(1), tabs[0]]) {
        await walk.press(`settings › ${tab}`, () => walk.click(page.getByRole('dialog'), tab, '[role="tab"]'));
      }
      await walk.settle();
      await walk.press('immersive mode', () => topbar.getByRole('button', { name: t('沉浸模式') }).click());
      await walk.press('leave immersive mode', () => page.getByRole('button', { name: t('退出沉浸模式') }).click());
      await walk.press('pin', () => topbar.getByRole('button', { name: t('置顶窗口') }).click());
      await walk.press('unpin', () => topbar.getByRole('button', { name: t('取消置顶') }).click());
      await walk.press('floating window', () => topbar.getByRole('button', { name: t('悬浮窗') }).click());
      await walk.settle();

      // The tools row: search and pick, share; undo and redo after an edit.
      const search = page.getByLabel(t('搜索当前画布')).first();
      await walk.press('search', () => search.fill('note'));
      await walk.press('search › pick', () => page.getByRole('option').first().click());
      await walk.settle();
      await walk.press('share', () => page.getByRole('button', { name: t('分享画布') }).click());
      await walk.settle();

      // The board's context menus: on an empty spot, on the picture, on the link, on two items;
      // first the whole canvas in view (the search's pick moved the view).
      await walk.settle();
      await clickBoard(page);
      await page.locator('.board-toolbar').getByRole('button', { name: t('适应画布') }).click();
      await waitFor('the canvas fitted', async () => ((await page.locator('[data-item-id="lnk"]').evaluate((item) => item.getBoundingClientRect().right < window.innerWidth)) ? true : undefined));
      await walkMenu(walk, 'the empty board\'s menu', () => clickBoard(page, 'right'));
      const pictureMenu = await walkMenu(walk, 'the picture\'s menu', () => rightClickItem(page, 'img'));
      expect(pictureMenu).toContain(t('下载'));
      // The link is the top item: it cannot move up.
      const linkMenu = await walkMenu(walk, 'the link\'s menu', () => rightClickItem(page, 'lnk'), [t('置于顶层'), t('上移一层')]);
      expect(linkMenu).toContain(t('刷新网页预览'));
      const selectTwo = async () => {
        await clickBoard(page);
        await page.locator('[data-item-id="note"]').click({ position: { x: 20, y: 12 } });
        await page.locator('[data-item-id="lnk"]').click({ position: { x: 20, y: 12 }, modifiers: ['Shift'] });
      };
      const twoMenu = await walkMenu(walk, 'the menu of two items', async () => {
        await selectTwo();
        await rightClickItem(page, 'lnk');
      });
      expect(twoMenu).toContain(t('编组'));

      // The selection toolbar of one item and of two.
      for (const [what, select] of [
        ['one item', () => page.locator('[data-item-id="note"]').click({ position: { x: 20, y: 12 } })],
        ['two items', selectTwo],
      ] as const) {
        await walk.settle();
        await select();
        const buttons = await walk.controls(page.locator('.selection-toolbar'));
        expect(buttons.length).toBeGreaterThan(3);
        for (const button of buttons) {
          await walk.settle();
          await select();
          const opener = () => walk.click(page.locator('.selection-toolbar'), button);
          await pressAndRestore(walk, `the toolbar of ${what} › ${button}`, opener);
          // A menu or a group of choices: each of its entries.
          const choices = page.locator('.selection-toolbar [role="menu"], .selection-toolbar .alignment-tools');
          if ((await choices.count()) === 0) continue;
          for (const entry of await walk.controls(choices.last(), 'button, [role="menuitem"]')) {
            await walk.settle();
            await select();
            if ((await choices.count()) === 0) await opener();
            await choices.last().waitFor();
            await pressAndRestore(walk, `the toolbar of ${what} › ${button} › ${entry}`, () => walk.click(choices.last(), entry, 'button, [role="menuitem"]'), false);
          }
        }
      }
      await walk.settle();

      // Undo and redo from the tools row after an edit.
      await rightClickItem(page, 'note');
      await walk.press('duplicate', () => page.getByRole('menuitem', { name: t('创建副本'), exact: true }).click(), false);
      await walk.press('undo', () => page.getByRole('button', { name: t('撤销'), exact: true }).click());
      await walk.press('redo', () => page.getByRole('button', { name: t('重做'), exact: true }).click());
      await undoOnBoard(walk);

      // The board's toolbar: every tool, the shapes menu and the zoom (in its order: out, reset, in, fit).
      const toolbar = page.locator('.board-toolbar');
      await walk.settle();
      await clickBoard(page);
      const selectTool = toolbar.getByRole('button', { name: t('选择工具'), exact: true });
      for (const tool of await walk.controls(toolbar)) {
        if (tool === t('选择工具')) continue;
        await walk.settle();
        await selectTool.click();
        await walk.press(`the board's toolbar › ${tool}`, () => walk.click(toolbar, tool));
      }
      await walkMenu(walk, 'the shapes menu', async () => {
        await selectTool.click();
        await toolbar.getByRole('button', { name: t('更多图形') }).click();
      });
      await walk.settle();
      await walk.press('the hand tool', () => toolbar.getByRole('button', { name: t('平移工具'), exact: true }).click());
      await walk.press('the select tool', () => selectTool.click());

      // Signing out from the account dialog: the sign-in page says so.
      await walk.settle();
      await sidebar.getByRole('button', { name: t('个人设置和信息') }).click();
      await page.getByRole('dialog').getByRole('button', { name: t('退出登录') }).click();
      await page.getByRole('button', { name: t('登录或注册') }).waitFor({ timeout: bound(60_000) });
      expect(await page.getByRole('status').filter({ hasText: t('已退出账号。') }).count()).toBe(1);
      await walk.checkText('signing out');
      await captureScreen(page, language, 'sign-in-signed-out');
      // The walk's link points to a closed port: refreshing its preview fails, as it should.
      expect(productPageErrors(w).filter((line) => !line.endsWith('/ipc/fetch_web_page)'))).toEqual([]);
    });
  });
}
