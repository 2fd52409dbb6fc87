// What the main window wires to the board, the banners and the sign-in page.
import { randomUUID } from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { productPageErrors as pageErrors } from './harness/browser';
import { kdcall } from './harness/kdcall';
import { mainViewSuite, screenOf, SIGN_IN, startLanguage } from './harness/mainView';
import { setPageLanguage } from './harness/screens';
import { solidPng } from './harness/png';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

const { browser, freshHost, signIn, standinControl, canvasWithItems, accountWithCanvases, signedInWithCanvases } = mainViewSuite();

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

  it('signing out waits for a paste still reading the clipboard: the paste lands on the account\'s canvas, then signing out leaves the account workspace', { timeout: bound(180_000) }, async () => {
    const { host, page } = await signedInWithCanvases(['Board']);
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Board' }).waitFor({ timeout: bound(30_000) });
    const selects = async () => (await host.calls()).filter((call) => call.name === 'cloud_workspace_select').length;
    await host.control('page-clipboard', { text: 'Pasted before signing out' });
    await host.control('commands', { name: 'read_clipboard_selection', hold: true });
    await page.locator('.board-canvas').click({ position: { x: 30, y: 30 } });
    await page.keyboard.press('Control+KeyV');
    await waitFor('the paste reading the clipboard', async () => ((await host.calls()).some((call) => call.name === 'read_clipboard_selection') ? true : undefined));
    const selectsBefore = await selects();
    // While the paste reads, the account (and its sign-out) waits, as during any media work; the
    // account workspace stays selected.
    const account = page.getByRole('button', { name: '个人设置和信息' });
    expect(await account.isDisabled()).toBe(true);
    await host.control('commands', { name: 'read_clipboard_selection', hold: false });
    await page.locator('.board-item', { hasText: 'Pasted before signing out' }).waitFor({ timeout: bound(30_000) });
    expect(await selects()).toBe(selectsBefore);
    await account.click();
    await page.getByRole('dialog', { name: '个人设置和信息' }).getByRole('button', { name: '退出登录' }).click();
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
    // The next request of this device meets the ended session: the one a click on "new canvas"
    // makes, or one the page makes by itself first (its timed session check on a slow machine),
    // which takes the main view and the button away before the click.
    const shown = page.getByRole('button', { name: SIGN_IN['zh-CN'] }).waitFor({ timeout: bound(60_000) });
    const clicked = page.getByRole('button', { name: '新建画布' }).click();
    await Promise.race([clicked, shown].map((step) => step.catch(() => undefined)));
    await shown;
    await page.getByRole('alert').filter({ hasText: '这台设备已被你在其他设备上退出登录，未同步的修改已保留。' }).waitFor({ timeout: bound(15_000) });
  });
});
