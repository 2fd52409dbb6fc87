// Canvas packages and older canvases of this device in the main window: export and import from the
// title menu, a package that cannot be read, and the one-time offer of the older canvases.
import { randomUUID } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'vitest';
import { productPageErrors as pageErrors } from './harness/browser';
import { standinControl } from './harness/cloudAccount';
import { kdcall } from './harness/kdcall';
import { mainViewSuite, screenOf } from './harness/mainView';
import { writePackage } from './harness/package';
import { solidPng } from './harness/png';
import { captureScreens, setPageLanguage, type ScreenLanguage } from './harness/screens';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

const { freshHost, signIn, signedInWithCanvases, accountWithCanvases, standinUrl } = mainViewSuite();

/** The 44-byte header of a WAV file of `bytes` bytes of 8-bit mono silence. */
function wavHeader(bytes: number): Buffer {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(bytes - 8, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(8000, 24);
  header.writeUInt32LE(8000, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(bytes - 44, 40);
  return header;
}

describe.concurrent('packages and older canvases in the main view', () => {
  it('exports the open canvas from the title menu and imports the package back as a new cloud canvas', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-mainview-'));
    try {
      const email = `user-${randomUUID()}@example.test`;
      await accountWithCanvases(email, ['Poster refs']);
      const { w } = await signIn(host, email);
      const { page } = w;
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Poster refs' }).waitFor({ timeout: bound(30_000) });
      await screenOf(page, 'full');

      await page.locator('.sb-title-button').click();
      await page.getByRole('menuitem', { name: '导出画布包' }).click();
      const save = await waitFor('the save dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'save'));
      expect((save as { defaultPath?: string }).defaultPath).toBe('Poster refs.kdawn');
      expect(await page.getByRole('menu').count()).toBe(0);
      const target = join(scratch, 'poster');
      await host.control('dialog', { kind: 'save', path: target });
      await page.locator('.toast', { hasText: '画布已导出' }).waitFor({ timeout: bound(15_000) });
      expect((await readFile(`${target}.kdawn`)).subarray(0, 2).toString('latin1')).toBe('PK');

      await page.getByRole('button', { name: '导入画布' }).click();
      await waitFor('the open dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'open'));
      await host.control('dialog', { kind: 'open', paths: [`${target}.kdawn`] });
      await page.locator('.toast', { hasText: '画布已导入' }).waitFor({ timeout: bound(30_000) });
      // Two rows of that name now, the imported one open, in the cloud and holding the note.
      await expect.poll(() => page.locator('.sb-row', { hasText: 'Poster refs' }).count(), { timeout: bound(15_000) }).toBe(2);
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Poster refs' }).waitFor();
      await page.locator('.board-item', { hasText: 'Notes about Poster refs' }).waitFor({ timeout: bound(15_000) });
      expect(await page.getByText('这张画布还没有保存到云端。').count()).toBe(0);
      // Once uploaded the canvas is synced: its status leaves the account entry.
      await page.locator('.sb-account-status').waitFor({ state: 'detached', timeout: bound(20_000) });
      expect(pageErrors(w)).toEqual([]);
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  });

  it('a package that cannot be read shows its failure and keeps every canvas shown', { timeout: bound(120_000) }, async ({ expect }) => {
    const scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-mainview-'));
    try {
      const { host, page } = await signedInWithCanvases(['Kept board']);
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Kept board' }).waitFor({ timeout: bound(30_000) });
      await page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(15_000) });
      const broken = join(scratch, 'broken.kdawn');
      await writeFile(broken, 'this is not a canvas package');

      await page.getByRole('button', { name: '导入画布' }).click();
      await waitFor('the open dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'open'));
      await host.control('dialog', { kind: 'open', paths: [broken] });
      const failure = page.locator('.toast-error');
      await failure.waitFor({ timeout: bound(30_000) });
      expect(await failure.innerText()).toContain('画布文件不是有效的岚苇压缩包');
      // The workspace stays loaded: the canvas list and the open canvas, and no "cannot open" screen.
      expect(await page.locator('.main-view[data-screen="fatal"]').count()).toBe(0);
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Kept board' }).waitFor({ timeout: bound(15_000) });
      await page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(15_000) });
      expect(await page.locator('.sb-row').count()).toBe(1);
      // And it can still be edited: a double click opens the new-note dialog.
      await page.locator('.board-canvas').dblclick({ position: { x: 900, y: 600 } });
      await page.getByRole('dialog').waitFor();
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  });

  it('a package holding a file over 50 MB is imported without it, says why, and the rest reaches the cloud', { timeout: bound(240_000) }, async ({ expect }) => {
    const scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-mainview-'));
    try {
      const { host, w, page } = await signedInWithCanvases(['Kept board']);
      await page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(30_000) });
      // A package with a note, a small picture and a sound of 50,000,001 bytes (zeros the file
      // system does not store).
      const at = '2026-01-01T00:00:00.000Z';
      const big = `${randomUUID()}.wav`;
      const small = `${randomUUID()}.png`;
      const name = `Package board ${randomUUID().slice(0, 8)}`;
      const project = {
        id: randomUUID(),
        name,
        createdAt: at,
        updatedAt: at,
        viewport: { x: 0, y: 0, zoom: 1 },
        items: [
          { id: randomUUID(), type: 'text', title: 'Packed note', content: 'Packed note', x: 40, y: 40, width: 280, height: 120, createdAt: at },
          { id: randomUUID(), type: 'image', title: 'Packed picture', x: 360, y: 40, width: 200, height: 150, assetId: small, assetName: 'picture.png', mime: 'image/png', createdAt: at },
          { id: randomUUID(), type: 'audio', title: 'Packed sound', x: 40, y: 220, width: 360, height: 104, assetId: big, assetName: 'sound.wav', mime: 'audio/wav', createdAt: at },
        ],
      };
      const packagePath = join(scratch, 'big-file.kdawn');
      await writePackage(packagePath, project, 3, [
        { name: small, head: solidPng(40, 30) },
        { name: big, head: wavHeader(50_000_001), size: 50_000_001 },
      ]);
      const OVER = {
        'zh-CN': { over: '单个文件超过 50 MB，无法上传到云端。原文件仍保留在本机。', imported: '画布已导入', button: '导入画布' },
        'zh-TW': { over: '單一檔案超過 50 MB，無法上傳到雲端。原檔案仍保留在本機。', imported: '畫布已匯入', button: '匯入畫布' },
        en: { over: 'A file is larger than 50 MB and cannot be uploaded. The original stays on this device.', imported: 'Canvas imported', button: 'Import canvas' },
      } as const;
      let opened = 0;
      const importPackage = async (language: ScreenLanguage) => {
        await page.getByRole('button', { name: OVER[language].button }).click();
        await waitFor('the open dialog', async () => ((await host.state()).dialogs.filter((d) => d.kind === 'open').length > opened ? true : undefined));
        opened += 1;
        await host.control('dialog', { kind: 'open', paths: [packagePath] });
        const toast = page.locator('.toast-error', { hasText: OVER[language].over });
        await toast.waitFor({ timeout: bound(60_000) });
        expect(await toast.innerText()).toContain(OVER[language].imported);
        return toast;
      };

      await importPackage('zh-CN');
      // The imported canvas is open with the note and the picture, in the cloud.
      await page.locator('.sb-row[aria-current="true"]', { hasText: name }).waitFor({ timeout: bound(30_000) });
      await expect.poll(() => page.locator('.board-item').count(), { timeout: bound(15_000) }).toBe(2);
      expect(await page.locator('.board-item', { hasText: 'Packed note' }).count()).toBe(1);
      expect(await page.getByText('这张画布还没有保存到云端。').count()).toBe(0);
      await page.locator('.sb-account-status').waitFor({ state: 'detached', timeout: bound(30_000) });
      const stored = (await standinControl<{ name: string; assets: unknown[] }[]>(standinUrl, 'canvases')).filter((canvas) => canvas.name === name);
      expect(stored.map((canvas) => canvas.assets.length)).toEqual([1]);

      await captureScreens(page, 'package-upload-too-large-toast', async (language) => {
        if (language === 'zh-CN') return page.locator('.toast-error');
        await setPageLanguage(page, language);
        await screenOf(page, 'full');
        return importPackage(language);
      });
      expect(pageErrors(w)).toEqual([]);
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  });

  it('offers older canvases of this device once and shows one read-only from the settings page', { timeout: bound(120_000) }, async ({ expect }) => {
    const at = '2026-02-01T10:00:00.000Z';
    const canvas = (id: string, name: string, notes: string[]) => ({
      id,
      name,
      createdAt: at,
      updatedAt: at,
      viewport: { x: 0, y: 0, zoom: 1 },
      items: notes.map((text, i) => ({ id: `n${i}`, type: 'text', title: 'Note', content: text, x: 40 + i * 320, y: 40, width: 280, height: 120, createdAt: at })),
    });
    const host = await freshHost(async (data) => {
      const workspace = {
        schemaVersion: 3,
        activeProjectId: 'a0000000-0000-4000-8000-000000000001',
        projects: [canvas('a0000000-0000-4000-8000-000000000001', 'Old moodboard', ['kept from the old version', 'second note']), canvas('b0000000-0000-4000-8000-000000000002', 'Old sketches', ['a sketch note'])],
      };
      await kdcall(data, [['save_workspace', { workspace }]]);
    });
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Cloud board']);
    const { w } = await signIn(host, email);
    const { page } = w;

    // The one-time prompt lists both unconverted canvases; "以后自行选择" closes it for good.
    const prompt = page.locator('.migration-prompt');
    await prompt.waitFor({ timeout: bound(30_000) });
    expect(await prompt.getByRole('checkbox').count()).toBe(2);
    await prompt.getByRole('button', { name: '以后自行选择' }).click();
    await prompt.waitFor({ state: 'detached' });
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Cloud board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');

    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('tab', { name: '本机旧画布' }).click();
    const row = page.locator('.legacy-row', { hasText: 'Old moodboard' });
    await row.waitFor();
    expect(await page.locator('.legacy-row').count()).toBe(2);
    await row.getByRole('button', { name: '查看' }).click();

    const viewer = page.locator('.legacy-viewer');
    await viewer.waitFor({ timeout: bound(30_000) });
    expect(await page.locator('.main-view').getAttribute('data-screen')).toBe('legacy');
    expect(await viewer.getByText('本机旧画布 · 只读').count()).toBe(1);
    await viewer.locator('.board-item', { hasText: 'kept from the old version' }).waitFor({ timeout: bound(15_000) });
    expect(await viewer.locator('.board-item').count()).toBe(2);

    // Back: the cloud canvas that was open is shown again.
    await viewer.getByRole('button', { name: '返回云画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Cloud board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    await page.locator('.board-item', { hasText: 'Notes about Cloud board' }).waitFor({ timeout: bound(15_000) });
    // Deleting the canvas being viewed asks first, then returns to the cloud canvas; one row is left.
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('tab', { name: '本机旧画布' }).click();
    await page.locator('.legacy-row', { hasText: 'Old sketches' }).getByRole('button', { name: '查看' }).click();
    await viewer.locator('.board-item', { hasText: 'a sketch note' }).waitFor({ timeout: bound(30_000) });
    await viewer.getByRole('button', { name: '删除', exact: true }).click();
    // Titled like every other delete confirmation.
    const confirm = page.getByRole('dialog', { name: '删除画布' });
    await confirm.getByText('删除本机旧画布「Old sketches」？', { exact: false }).waitFor();
    await confirm.getByRole('button', { name: '删除画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Cloud board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('tab', { name: '本机旧画布' }).click();
    await expect.poll(() => page.locator('.legacy-row').count(), { timeout: bound(15_000) }).toBe(1);
    expect(await page.locator('.legacy-row', { hasText: 'Old moodboard' }).count()).toBe(1);
    await page.keyboard.press('Escape');

    // Offered once: a reload brings no prompt back.
    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    expect(await page.locator('.migration-prompt').count()).toBe(0);
    expect(pageErrors(w)).toEqual([]);
  });
});
