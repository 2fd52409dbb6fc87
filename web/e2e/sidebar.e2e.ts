// The canvas sidebar in Chromium (e2e/pages/sidebar.html) over a test host's workspace store:
// reordering rows by dragging them with the pointer, the row and title menus, the canvas dialogs,
// the empty canvas area and the welcome canvas with its pictures, and screenshots of each screen
// in every language.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { captureScreens, setPageLanguage } from './harness/screens';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

let browser: TestBrowser;
let rowsHost: TestHost;
let emptyHost: TestHost;

keepFailureScreenshots();

beforeAll(async () => {
  [browser, rowsHost, emptyHost] = await Promise.all([launchBrowser(), startTestHost({ pages: testPagesDir }), startTestHost({ pages: testPagesDir })]);
});

afterAll(async () => {
  await browser?.close();
  await rowsHost?.stop();
  await emptyHost?.stop();
});

interface PageState {
  listed: string[];
  active: string | null;
  opened: string[];
  notices: { message: string; error: boolean }[];
}

const state = (page: Page): Promise<PageState> =>
  page.evaluate(() => {
    const api = (window as unknown as { __sidebar: { listed(): string[]; opened: string[]; notices: { message: string; error: boolean }[]; workspace(): { activeProjectId: string } | null } }).__sidebar;
    return { listed: api.listed(), active: api.workspace()?.activeProjectId ?? null, opened: [...api.opened], notices: [...api.notices] };
  });

async function open(host: TestHost, query = ''): Promise<BrowserWindow> {
  const w = await browser.open(host, 'main', `/sidebar.html${query}`);
  await w.page.waitForFunction(() => (window as unknown as { __sidebar?: { ready: boolean } }).__sidebar?.ready === true);
  return w;
}

const row = (page: Page, id: string) => page.locator(`[data-canvas-key="${id}"]`);

/** Drags a row with real pointer events to a point of another row (fraction of its height). */
async function dragRow(page: Page, from: string, to: string, fraction: number, finish: (page: Page) => Promise<void> = (p) => p.mouse.up()) {
  const a = (await row(page, from).boundingBox())!;
  const b = (await row(page, to).boundingBox())!;
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height * fraction, { steps: 8 });
  await finish(page);
}

describe('reordering the canvas rows', () => {
  it('moves rows with the pointer, stores the order per account, and swallows the click that ends a drag', async () => {
    const w = await open(rowsHost, '?shared=1');
    const { page } = w;
    // Signed in, the first canvas of the order opened by itself.
    await waitFor('the first canvas to open', async () => ((await state(page)).active === 'seed-0001' ? true : undefined));
    const before = await state(page);
    expect(before.listed).toEqual(['seed-0001', 'seed-0002', 'seed-0003', 'seed-0004', 'seed-0005', 'seed-0006']);
    expect(before.opened).toEqual(['seed-0001']);

    // The third row onto the upper half of the first.
    await dragRow(page, 'seed-0003', 'seed-0001', 0.25);
    expect((await state(page)).listed).toEqual(['seed-0003', 'seed-0001', 'seed-0002', 'seed-0004', 'seed-0005', 'seed-0006']);
    // The first row onto the lower half of the fifth.
    await dragRow(page, 'seed-0003', 'seed-0005', 0.75);
    const moved = await state(page);
    expect(moved.listed).toEqual(['seed-0001', 'seed-0002', 'seed-0004', 'seed-0005', 'seed-0003', 'seed-0006']);
    expect(moved.opened).toEqual(['seed-0001']);
    expect(moved.active).toBe('seed-0001');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('kelpdawn.canvas-order.v1:acct-e2e:cloud'))) ?? 'null')).toEqual(moved.listed);

    // While dragging the row shows where it lands; Escape ends the drag without moving.
    await dragRow(page, 'seed-0006', 'seed-0002', 0.2, async (p) => {
      expect(await row(p, 'seed-0002').getAttribute('data-drop')).toBe('before');
      expect(await row(p, 'seed-0006').getAttribute('data-dragging')).toBe('true');
      await p.keyboard.press('Escape');
      await p.mouse.up();
    });
    expect((await state(page)).listed).toEqual(moved.listed);

    // Onto the other group (a canvas shared by someone else): blocked, nothing moves.
    await dragRow(page, 'seed-0002', 'shared:tok-1', 0.5, async (p) => {
      expect(await row(p, 'seed-0002').getAttribute('data-blocked')).toBe('true');
      await p.mouse.up();
    });
    expect((await state(page)).listed).toEqual(moved.listed);

    // A drag that leaves a row and comes back to it ends with a click. Chromium sends that click to
    // the row element holding the pointer capture; other engines send it to what lies under the
    // pointer, the row's button. The page sends it there itself, right after the release as an
    // engine would: the click is swallowed (the canvas does not open) and the row stays in place.
    await page.evaluate(() => {
      window.addEventListener(
        'mouseup',
        (event) => (document.elementFromPoint(event.clientX, event.clientY)?.closest('button') as HTMLButtonElement | null)?.click(),
        { once: true },
      );
    });
    const own = (await row(page, 'seed-0004').boundingBox())!;
    await page.mouse.move(own.x + own.width / 2, own.y + own.height / 2);
    await page.mouse.down();
    await page.mouse.move(own.x + own.width / 2, own.y + own.height * 2.5, { steps: 6 });
    await page.mouse.move(own.x + own.width / 2 + 3, own.y + own.height / 2, { steps: 6 });
    await page.mouse.up();
    const clickedBack = await state(page);
    expect(clickedBack.listed).toEqual(moved.listed);
    expect(clickedBack.opened).toEqual(['seed-0001']);
    expect(clickedBack.active).toBe('seed-0001');

    // A plain click still opens the canvas.
    await row(page, 'seed-0004').locator('button').click();
    await waitFor('the clicked canvas to open', async () => ((await state(page)).active === 'seed-0004' ? true : undefined));

    // Alt+ArrowUp with the keyboard, then a reload keeps the order.
    await row(page, 'seed-0006').locator('button').focus();
    await page.keyboard.press('Alt+ArrowUp');
    const keyed = (await state(page)).listed;
    expect(keyed).toEqual(['seed-0001', 'seed-0002', 'seed-0004', 'seed-0005', 'seed-0006', 'seed-0003']);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => (window as unknown as { __sidebar?: { ready: boolean } }).__sidebar?.ready === true);
    await waitFor('the rows after the reload', async () => ((await state(page)).listed.length === 6 ? true : undefined));
    expect((await state(page)).listed).toEqual(keyed);

    await captureScreens(page, 'sidebar-drag', async (language) => {
      await setPageLanguage(page, language);
      const a = (await row(page, 'seed-0005').boundingBox())!;
      const b = (await row(page, 'seed-0002').boundingBox())!;
      await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + b.width / 2, b.y + b.height * 0.2, { steps: 6 });
      return page.locator('.sb-sidebar');
    });
    await page.keyboard.press('Escape');
    await page.mouse.up();
    expect(w.errors).toEqual([]);
    await w.close();
  });
});

describe('dragging in a short list', () => {
  it('scrolls the list while the pointer stays near its lower edge, and drops where it ends', async () => {
    const w = await open(rowsHost);
    const { page } = w;
    await page.setViewportSize({ width: 1000, height: 330 });
    const list = page.locator('.sb-list');
    const box = (await list.boundingBox())!;
    const before = (await state(page)).listed;
    expect(await list.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    const first = (await row(page, before[0]).boundingBox())!;
    await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
    await page.mouse.down();
    const edge = box.y + box.height - 8;
    await page.mouse.move(first.x + first.width / 2, edge, { steps: 5 });
    for (let i = 0; i < 12; i++) await page.mouse.move(first.x + first.width / 2 + (i % 2), edge);
    expect(await list.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await page.mouse.up();
    const after = (await state(page)).listed;
    expect(after).not.toEqual(before);
    expect(after.indexOf(before[0])).toBeGreaterThan(1);
    expect([...after].sort()).toEqual([...before].sort());
    expect(w.errors).toEqual([]);
    await w.close();
  });
});

describe('menus and dialogs', () => {
  it('renames, creates and deletes canvases through the menus and dialogs', async () => {
    const w = await open(rowsHost);
    const { page } = w;
    await waitFor('a canvas to open', async () => ((await state(page)).active ? true : undefined));

    // Title menu → rename.
    await page.getByRole('button', { name: /旅行灵感/ }).first().click();
    await page.locator('.sb-title-button').click();
    await page.getByRole('menuitem', { name: '重命名画布' }).click();
    const field = page.getByRole('textbox', { name: '画布名称' });
    await field.fill('  东京之旅  ');
    await page.getByRole('button', { name: '保存名称' }).click();
    await waitFor('the renamed row', async () => ((await page.locator('.sb-title-name').textContent()) === '东京之旅' ? true : undefined));
    expect(await row(page, 'seed-0001').textContent()).toContain('东京之旅');

    // New canvas from the sidebar heading.
    await page.getByRole('button', { name: '新建画布' }).first().click();
    await page.getByRole('textbox', { name: '画布名称' }).fill('新的想法');
    await page.getByRole('button', { name: '创建画布' }).click();
    await waitFor('the new row', async () => ((await state(page)).listed.length === 7 ? true : undefined));
    const made = (await state(page)).listed[6];
    expect((await state(page)).active).toBe(made);

    // Row menu → delete the new cloud canvas.
    await row(page, made).click({ button: 'right' });
    await page.getByRole('menuitem', { name: '删除画布' }).click();
    const confirm = page.getByRole('dialog', { name: '删除画布' });
    expect(await confirm.textContent()).toContain('删除云画布「新的想法」？云端内容将被删除，其他设备也将无法打开。此操作无法撤销。');
    await confirm.getByRole('button', { name: '删除画布' }).click();
    await waitFor('the row to go', async () => ((await state(page)).listed.includes(made) ? undefined : true));
    expect((await state(page)).notices.map((n) => n.message)).toContain('云画布已删除。');

    // Title menu → delete of the open canvas keeps no backup, as the confirmation says.
    await row(page, 'seed-0006').locator('button').click();
    await waitFor('the canvas to open', async () => ((await state(page)).active === 'seed-0006' ? true : undefined));
    await page.locator('.sb-title-button').click();
    await page.getByRole('menuitem', { name: '删除画布' }).click();
    expect(await page.getByRole('dialog', { name: '删除画布' }).textContent()).toContain('删除「读书笔记」？这台设备上不会保留备份。');
    await page.getByRole('dialog').getByRole('button', { name: '删除画布' }).click();
    await waitFor('the canvas to be deleted', async () => ((await state(page)).notices.some((n) => n.message === '画布已删除') ? true : undefined));
    expect(await page.evaluate(() => (window as unknown as { __sidebar: { workspace(): { projects: { id: string }[] } } }).__sidebar.workspace().projects.some((c) => c.id === 'seed-0006'))).toBe(false);
    expect(w.errors).toEqual([]);
    await w.close();
  });

  it('shows every menu and dialog in each language', { timeout: bound(180_000) }, async () => {
    const w = await open(rowsHost, '?shared=1');
    const { page } = w;
    await waitFor('a canvas to open', async () => ((await state(page)).active ? true : undefined));
    await row(page, 'seed-0001').locator('button').click();
    const closeAll = async () => {
      if (await page.locator('.context-menu-backdrop').count()) await page.locator('.context-menu-backdrop').click({ position: { x: 700, y: 600 } });
      while (await page.locator('.modal-backdrop').count()) await page.keyboard.press('Escape');
      if (await page.locator('.sb-menu').count()) await page.keyboard.press('Escape');
    };
    const screens: [string, () => Promise<void>][] = [
      ['sidebar-main-view', async () => {}],
      ['sidebar-row-menu', async () => {
        await row(page, 'seed-0002').click({ button: 'right' });
      }],
      ['sidebar-shared-menu', async () => {
        await row(page, 'shared:tok-1').click({ button: 'right' });
      }],
      ['sidebar-title-menu', async () => {
        await page.locator('.sb-title-button').click();
      }],
      ['sidebar-new-canvas-dialog', async () => {
        await page.locator('.sb-heading button').click();
        await page.getByRole('textbox').fill('Moodboard');
      }],
      ['sidebar-rename-dialog', async () => {
        await page.locator('.sb-title-button').click();
        await page.locator('.sb-menu [role="menuitem"]').first().click();
      }],
      ['sidebar-delete-canvas-dialog', async () => {
        await row(page, 'seed-0003').click({ button: 'right' });
        await page.locator('.context-menu [role="menuitem"].danger').click();
      }],
      ['sidebar-delete-project-dialog', async () => {
        await page.locator('.sb-title-button').click();
        await page.locator('.sb-menu [role="menuitem"].danger').click();
      }],
      ['sidebar-help-dialog', async () => {
        await page.locator('.sb-bottom .sb-foot-button').nth(1).click();
      }],
      ['sidebar-search-results', async () => {
        await page.locator('.sb-search input').fill('o');
      }],
      ['sidebar-search-empty', async () => {
        await page.locator('.sb-search input').fill('zzzz');
      }],
    ];
    for (const [name, show] of screens) {
      await captureScreens(page, name, async (language) => {
        await setPageLanguage(page, language);
        await closeAll();
        await page.locator('.sb-search input').fill('');
        await show();
      });
      await closeAll();
    }
    await page.evaluate(() => (window as unknown as { __sidebar: { setTheme(dark: boolean): void } }).__sidebar.setTheme(true));
    await captureScreens(page, 'sidebar-main-view-dark', async (language) => {
      await setPageLanguage(page, language);
      await closeAll();
      await page.locator('.sb-search input').fill('');
      await page.locator('.sb-title-button').click();
    });
    expect(w.errors).toEqual([]);
    await w.close();
  });
});

describe('empty canvas area and the welcome canvas', () => {
  it('offers a new or the welcome canvas, and makes the welcome canvas with its three pictures', { timeout: bound(180_000) }, async () => {
    for (const [name, query] of [['sidebar-empty-canvases', '?empty=1&limit=1&legacy=1'], ['sidebar-empty-canvases-offline', '?empty=1&offline=1']]) {
      const w = await open(emptyHost, query);
      if (name === 'sidebar-empty-canvases-offline') {
        expect(await w.page.getByRole('button', { name: /打开欢迎画布/ }).isDisabled()).toBe(true);
        expect(await w.page.getByRole('status').textContent()).toBe('当前离线，联网后才能新建或导入画布。');
      }
      await captureScreens(w.page, name, (language) => setPageLanguage(w.page, language));
      await w.close();
    }

    const w = await open(emptyHost, '?empty=1');
    const { page } = w;
    expect(await page.locator('.sb-empty h2').textContent()).toBe('还没有画布');
    await page.getByRole('button', { name: /打开欢迎画布/ }).click();
    await waitFor('the welcome canvas', async () => ((await page.locator('.sb-title-name').textContent().catch(() => null)) === '欢迎来到岚苇' ? true : undefined), 20_000);
    const pictures = page.locator('.board-canvas img');
    await waitFor('three loaded pictures', async () => {
      const loaded = await pictures.evaluateAll((images) => images.filter((img) => (img as HTMLImageElement).complete && (img as HTMLImageElement).naturalWidth > 0).length);
      return loaded === 3 ? true : undefined;
    }, 20_000);
    expect(await page.evaluate(() => (window as unknown as { __sidebar: { activeIsPristineWelcome(): boolean } }).__sidebar.activeIsPristineWelcome())).toBe(true);
    const names = await page.evaluate(() => {
      const ws = (window as unknown as { __sidebar: { workspace(): { activeProjectId: string; projects: { id: string; items: { type: string; assetName?: string }[] }[] } } }).__sidebar.workspace();
      return ws.projects.find((c) => c.id === ws.activeProjectId)!.items.filter((i) => i.type === 'image').map((i) => i.assetName);
    });
    expect(names).toEqual(['welcome-drag-desktop.gif', 'welcome-devices.webp', 'welcome-together.webp']);

    await captureScreens(page, 'sidebar-welcome-canvas', async (language) => {
      await setPageLanguage(page, language);
      await page.evaluate(() => (window as unknown as { __sidebar: { makeWelcome(): Promise<void> } }).__sidebar.makeWelcome());
      await waitFor('the pictures of the new welcome canvas', async () => {
        const loaded = await pictures.evaluateAll((images) => images.filter((img) => (img as HTMLImageElement).complete && (img as HTMLImageElement).naturalWidth > 0).length);
        return loaded === 3 ? true : undefined;
      }, 20_000);
    });
    expect(w.errors).toEqual([]);
    await w.close();
  });
});
