// What comes onto the board while the workspace would change under it: a paste still reading holds
// a new canvas and the sync's download of a canvas made elsewhere, and lands on the canvas it was
// pasted on; an import the workspace switch refused says so in the interface's language.
import { randomUUID } from 'node:crypto';
import { mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { productPageErrors as pageErrors } from './harness/browser';
import { mainViewSuite, openCanvasRow, screenOf } from './harness/mainView';
import { solidPng } from './harness/png';
import { captureScreens, type ScreenLanguage } from './harness/screens';
import type { TestHost } from './harness/testHost';
import { bound } from './harness/time';
import { waitFor } from './harness/wait';

const { canvasWithItems, signedInWithCanvases } = mainViewSuite();

interface SavedItem {
  type: string;
  content?: string;
  assetId?: string;
}
interface SavedWorkspace {
  activeProjectId: string;
  projects: { id: string; name: string; items: SavedItem[] }[];
}

/** The workspace of the last save, once the page shows everything saved. */
async function lastSaved(host: TestHost, page: Page): Promise<SavedWorkspace> {
  return waitFor('the workspace saved', async () => {
    if ((await page.locator('.sb-save[data-status="saved"]').count()) !== 1) return undefined;
    const saved = (await host.calls()).filter((call) => call.name === 'save_workspace').at(-1)?.args as { workspace?: SavedWorkspace } | undefined;
    return saved?.workspace;
  }, 20_000);
}

/** The files of the account's media folders (the device's own folder of older canvases left out). */
async function accountMediaFiles(dataDir: string): Promise<string[]> {
  const files: string[] = [];
  const visit = async (dir: string): Promise<void> => {
    for (const entry of await readdir(dir, { withFileTypes: true }).catch(() => [])) {
      const path = join(dir, entry.name);
      if (!entry.isDirectory()) continue;
      if (entry.name === 'assets' && dir !== dataDir) {
        for (const file of await readdir(path, { withFileTypes: true })) if (file.isFile()) files.push(file.name);
      } else {
        await visit(path);
      }
    }
  };
  await visit(dataDir);
  return files;
}

const pollCanvasList = (page: Page) => page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));

async function canvasListRequests(host: TestHost): Promise<number> {
  return (await host.calls()).filter((call) => call.name === 'cloud_api_request' && ((call.args as { path?: string } | undefined)?.path ?? '').startsWith('/canvases?')).length;
}

/** A fresh program signed in to a new account whose one canvas, "Board", is open on the main view. */
async function signedInOnBoard() {
  const opened = await signedInWithCanvases(['Board']);
  await opened.page.locator('.sb-row[aria-current="true"]', { hasText: 'Board' }).waitFor({ timeout: bound(30_000) });
  return opened;
}

describe('a paste while the workspace would change', () => {
  it('a picture still importing holds "新建画布"; it lands on the canvas it was pasted on and its file is the only medium kept', { timeout: bound(180_000) }, async () => {
    const { host, w, page } = await signedInOnBoard();
    await lastSaved(host, page);

    // Another program's picture on the clipboard; its import is held in the native side.
    await host.control('pasteboard', {});
    await host.control('page-clipboard', { text: null, image: { width: 60, height: 20, rgba: Buffer.alloc(60 * 20 * 4, 0x7f).toString('base64') } });
    await host.control('commands', { name: 'import_rgba', hold: true });
    const selects = async () => (await host.calls()).filter((call) => call.name === 'cloud_workspace_select').length;
    const selectsBefore = await selects();
    await page.locator('.board-canvas').click({ position: { x: 300, y: 300 } });
    await page.keyboard.press('Control+KeyV');
    await waitFor('the picture importing', async () => ((await host.calls()).some((call) => call.name === 'import_rgba') ? true : undefined));
    await page.locator('.busy-indicator', { hasText: '正在导入素材…' }).waitFor({ timeout: bound(10_000) });

    // A new canvas cannot be made meanwhile: the dialog waits, and pressing Enter does nothing.
    await page.getByRole('button', { name: '新建画布' }).click();
    const dialog = page.getByRole('dialog', { name: '新建画布' });
    await dialog.getByRole('textbox').fill('Second');
    const create = dialog.locator('button[type="submit"]');
    expect(await create.isDisabled()).toBe(true);
    await dialog.getByRole('textbox').press('Enter');
    expect(await page.locator('.main-area[inert]').count()).toBe(0);
    expect(await selects()).toBe(selectsBefore);

    await host.control('commands', { name: 'import_rgba', hold: false });
    const picture = page.locator('.board-item-image');
    await picture.waitFor({ timeout: bound(30_000) });
    await expect.poll(() => create.isDisabled(), { timeout: bound(15_000) }).toBe(false);
    await create.click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Second' }).waitFor({ timeout: bound(60_000) });

    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    await openCanvasRow(page, 'Board');
    await page.locator('.board-item-image').waitFor({ timeout: bound(30_000) });
    const saved = await lastSaved(host, page);
    const board = saved.projects.find((canvas) => canvas.name === 'Board');
    const pictures = board?.items.filter((item) => item.type === 'image') ?? [];
    expect(pictures).toHaveLength(1);
    expect(await accountMediaFiles(host.dataDir)).toEqual([pictures[0].assetId]);
    expect(pageErrors(w)).toEqual([]);
  });

  it('copied items still being read hold the download of a canvas made on another device; they land on the canvas they were pasted on', { timeout: bound(180_000) }, async () => {
    const { host, email, w, page } = await signedInOnBoard();
    const note = page.locator('.board-item', { hasText: 'Notes about Board' });
    await note.waitFor({ timeout: bound(20_000) });
    await lastSaved(host, page);
    // The sync watch runs (its first look at the account's canvases is done).
    await waitFor('the sync watch', async () => ((await canvasListRequests(host)) > 0 ? true : undefined), 30_000);

    await note.click({ position: { x: 20, y: 12 } });
    await page.keyboard.press('Control+KeyC');
    await page.locator('.toast', { hasText: '已复制到剪贴板' }).waitFor({ timeout: bound(15_000) });
    await host.control('commands', { name: 'read_clipboard_selection', hold: true });
    await page.locator('.board-canvas').click({ position: { x: 600, y: 400 } });
    await page.keyboard.press('Control+KeyV');
    await waitFor('the paste reading the clipboard', async () => ((await host.calls()).some((call) => call.name === 'read_clipboard_selection') ? true : undefined));

    // Another device makes a canvas; the watch sees it, and looks again, without downloading it.
    const madeElsewhere = await canvasWithItems(email, 'Made elsewhere', [{ id: randomUUID(), type: 'text', title: 'Note', content: 'From the other device', x: 40, y: 40, width: 280, height: 120 }]);
    await pollCanvasList(page);
    await page.locator('.sb-row', { hasText: 'Made elsewhere' }).waitFor({ timeout: bound(30_000) });
    const looked = await canvasListRequests(host);
    await pollCanvasList(page);
    const inert = page.locator('.main-area[inert]');
    await waitFor('the watch looking again, or a workspace transition', async () => ((await inert.count()) > 0 || (await canvasListRequests(host)) > looked ? true : undefined), 30_000);
    expect(await inert.count()).toBe(0);
    const adoptions = async () => (await host.calls()).filter((call) => call.name === 'cloud_outbox_adopt').map((call) => (call.args as { canvasId?: string }).canvasId);
    expect(await adoptions()).not.toContain(madeElsewhere);

    await host.control('commands', { name: 'read_clipboard_selection', hold: false });
    await expect.poll(() => page.locator('.board-item', { hasText: 'Notes about Board' }).count(), { timeout: bound(30_000) }).toBe(2);
    await lastSaved(host, page);
    // Once the paste is in, the next look downloads the other device's canvas; this one stays open.
    await pollCanvasList(page);
    await waitFor('the canvas made elsewhere downloaded', async () => ((await adoptions()).includes(madeElsewhere) ? true : undefined), 30_000);
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Board' }).waitFor({ timeout: bound(30_000) });

    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    await openCanvasRow(page, 'Board');
    await expect.poll(() => page.locator('.board-item', { hasText: 'Notes about Board' }).count(), { timeout: bound(30_000) }).toBe(2);
    const saved = await lastSaved(host, page);
    const referenced = saved.projects.flatMap((canvas) => canvas.items.map((item) => item.assetId)).filter((id) => id !== undefined);
    expect((await accountMediaFiles(host.dataDir)).filter((file) => !referenced.includes(file))).toEqual([]);
    expect(pageErrors(w)).toEqual([]);
  });
});

describe('an import the workspace switch refused', () => {
  it('shows the fallback message with the guard\'s text as detail, in every language', { timeout: bound(240_000) }, async () => {
    const { host, email, w, page } = await signedInOnBoard();
    await lastSaved(host, page);
    await waitFor('the sync watch', async () => ((await canvasListRequests(host)) > 0 ? true : undefined), 30_000);
    const scratch = await mkdtemp(join(tmpdir(), 'kd-import-'));
    try {
      const picture = join(scratch, 'red.png');
      await writeFile(picture, solidPng(40, 30, [200, 40, 40]));
      // While the system file dialog is open, the sync downloads a canvas made on another device;
      // its switch is held.
      await page.getByRole('button', { name: '添加素材' }).click();
      await page.getByRole('dialog', { name: '添加素材' }).locator('.media-drop-zone').click();
      await waitFor('the file dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'open'));
      const madeElsewhere = await canvasWithItems(email, 'Made elsewhere', [{ id: randomUUID(), type: 'text', title: 'Note', content: 'From the other device', x: 40, y: 40, width: 280, height: 120 }]);
      const selects = async () => (await host.calls()).filter((call) => call.name === 'cloud_workspace_select').length;
      const selectsBefore = await selects();
      await host.control('commands', { name: 'cloud_workspace_select', hold: true });
      await pollCanvasList(page);
      await waitFor('the switch held', async () => ((await selects()) > selectsBefore ? true : undefined), 30_000);
      await host.control('dialog', { kind: 'open', paths: [picture] });

      const alert = page.getByRole('alert').filter({ has: page.locator('details') });
      await alert.waitFor({ timeout: bound(15_000) });
      // Opened, the detail keeps the notice up while the language changes.
      await alert.locator('summary').click();
      expect(await alert.locator('code').innerText()).toBe('Workspace is changing');
      expect(await alert.innerText()).toContain('操作未完成，请重试。');
      expect((await host.calls()).filter((call) => call.name === 'import_files')).toEqual([]);
      await host.control('commands', { name: 'cloud_workspace_select', hold: false });
      await waitFor('the download', async () => ((await host.calls()).some((call) => call.name === 'cloud_outbox_adopt' && (call.args as { canvasId?: string }).canvasId === madeElsewhere) ? true : undefined), 30_000);
      await page.locator('.main-area:not([inert])').waitFor({ timeout: bound(30_000) });

      const labels = {
        'zh-CN': { settings: '设置', picker: '语言', option: '简体中文', message: '操作未完成，请重试。' },
        'zh-TW': { settings: '設定', picker: '語言', option: '繁體中文', message: '操作未完成，請重試。' },
        en: { settings: 'Settings', picker: 'Language', option: 'English', message: 'The operation did not finish. Please try again.' },
      } as const;
      let shown: ScreenLanguage = 'zh-CN';
      await captureScreens(page, 'import-refused-while-switching', async (language) => {
        if (language !== shown) {
          await page.getByRole('button', { name: labels[shown].settings, exact: true }).first().click();
          const settings = page.getByRole('dialog', { name: labels[shown].settings, exact: true });
          await settings.getByRole('combobox', { name: labels[shown].picker }).click();
          await page.getByRole('option', { name: labels[language].option }).click();
          await page.waitForFunction((expected) => document.documentElement.lang === expected, language);
          await page.keyboard.press('Escape');
          await settings.waitFor({ state: 'detached' });
          shown = language;
        }
        await alert.filter({ hasText: labels[language].message }).waitFor({ timeout: bound(10_000) });
        expect(await alert.locator('code').innerText()).toBe('Workspace is changing');
      });
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
    expect(pageErrors(w)).toEqual([]);
  });
});
