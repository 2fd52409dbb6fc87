// Canvas packages, media export and the older canvases of the local workspace in Chromium
// (e2e/pages/packages.html) over a test host: the real dispatcher writes and reads the files, the
// test answers the file dialogs. The local workspace is seeded with kdcall before the host starts.
import { mkdtemp, readdir, readFile, rm, unlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { kdcall } from './harness/kdcall';
import { testPagesDir } from './harness/paths';
import { solidPng } from './harness/png';
import { captureScreens, setPageLanguage } from './harness/screens';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';

let browser: TestBrowser;
let host: TestHost;
/** A host of its own for the older canvases, whose list must hold only the seeded canvases. */
let legacyHost: TestHost;
let scratch: string;
/** Asset ids of the seeded images of `host`, by colour. */
let assets: Record<string, string> = {};

keepFailureScreenshots();

interface Item {
  id: string;
  type: string;
  title: string;
  assetId?: string;
}
interface Canvas {
  id: string;
  name: string;
  items: Item[];
}
interface Workspace {
  activeProjectId: string;
  projects: Canvas[];
}
interface Toast {
  message: string;
  error: boolean;
}

const when = '2026-03-01T10:00:00.000Z';
const image = (id: string, title: string, assetId: string, x: number) => ({
  id, type: 'image', title, x, y: 40, width: 240, height: 180, createdAt: when, assetId, assetName: `${title}.png`, mime: 'image/png',
});
const note = (id: string, text: string, x: number) => ({
  id, type: 'text', textStyle: 'note', color: 'yellow', title: '便签', content: text, x, y: 260, width: 280, height: 160, createdAt: when,
});

async function seed(data: string): Promise<Record<string, string>> {
  const assets: Record<string, string> = {};
  const files: string[] = [];
  const sources = await mkdtemp(join(scratch, 'sources-'));
  for (const [name, rgb] of [['red', [200, 60, 60]], ['green', [60, 160, 90]], ['blue', [60, 90, 200]]] as const) {
    const path = join(sources, `${name}.png`);
    await writeFile(path, solidPng(120, 90, [...rgb]));
    files.push(path);
  }
  const [records] = (await kdcall(data, [['import_files', { paths: files }]])) as [{ id: string; name: string }[]];
  for (const record of records) assets[record.name.replace('.png', '')] = record.id;
  const canvas = (id: string, name: string, items: unknown[]) => ({ id, name, createdAt: when, updatedAt: when, items, viewport: { x: 0, y: 0, zoom: 1 } });
  const workspace = {
    schemaVersion: 3,
    activeProjectId: 'b0000000-0000-4000-8000-000000000002',
    projects: [
      canvas('a0000000-0000-4000-8000-000000000001', '色卡', [
        image('i1', '红色', assets.red, 40),
        image('i2', '绿色', assets.green, 320),
        image('i3', '蓝色', assets.blue, 600),
      ]),
      canvas('b0000000-0000-4000-8000-000000000002', '海报参考', [image('i4', '红色', assets.red, 40), note('n1', '配色：暖红 + 米白', 320)]),
      canvas('c0000000-0000-4000-8000-000000000003', '空白草稿', []),
    ],
  };
  await kdcall(data, [['save_workspace', { workspace }]]);
  // The green original is not on this device (as media of a canvas not yet downloaded).
  await unlink(join(data, 'assets', assets.green));
  return assets;
}

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-packages-'));
  [browser, host, legacyHost] = await Promise.all([
    launchBrowser(),
    startTestHost({ pages: testPagesDir, prepare: async (data) => void (assets = await seed(data)) }),
    startTestHost({ pages: testPagesDir, prepare: async (data) => void (await seed(data)) }),
  ]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await legacyHost?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

async function openPage(query = '', on: TestHost = host): Promise<BrowserWindow> {
  const w = await browser.open(on, 'main', `/packages.html?${query}`);
  await w.page.waitForFunction(() => (window as unknown as { __packages?: { workspace(): unknown } }).__packages?.workspace() != null);
  return w;
}

const workspace = (page: Page) => page.evaluate(() => (window as unknown as { __packages: { workspace(): Workspace } }).__packages.workspace());
const toasts = (page: Page) => page.evaluate(() => (window as unknown as { __packages: { toasts: Toast[] } }).__packages.toasts);
const setActive = (page: Page, id: string) =>
  page.evaluate((canvasId) => (window as unknown as { __packages: { setActive(id: string): void } }).__packages.setActive(canvasId), id);

async function nextToast(page: Page, count: number): Promise<Toast> {
  return waitFor(`toast ${count}`, async () => (await toasts(page))[count - 1]);
}

async function openDialogs(): Promise<number> {
  return (await host.state()).openDialogs;
}

describe('packages', () => {
  it('exports the active canvas, adds the extension, asks before replacing, and imports it as a new canvas', async () => {
    const { page } = await openPage();
    const target = join(scratch, 'out');

    // A cancelled dialog writes nothing and shows nothing.
    await page.getByRole('button', { name: 'export', exact: true }).click();
    await host.control('dialog', { kind: 'save', cancel: true });
    await waitFor('the busy label cleared', async () => ((await page.evaluate(() => (window as unknown as { __packages: { busy: string[] } }).__packages.busy)).at(-1) === '' ? true : undefined));
    expect(await toasts(page)).toEqual([]);

    await page.getByRole('button', { name: 'export', exact: true }).click();
    const saveDialog = await waitFor('the save dialog', async () => (await host.state()).dialogs.find((d) => d.kind === 'save'));
    expect(saveDialog).toMatchObject({ kind: 'save', parent: 'main' });
    expect((saveDialog as { defaultPath?: string }).defaultPath).toBe('海报参考.kdawn');
    await host.control('dialog', { kind: 'save', path: target });
    expect(await nextToast(page, 1)).toEqual({ message: '画布已导出', error: false });
    const written = await readFile(`${target}.kdawn`);
    expect(written.subarray(0, 2).toString('latin1')).toBe('PK');
    expect(await readdir(scratch)).not.toContain('out');

    // The same name again: the completed path exists, so the shell asks first; refusing writes nothing.
    const before = (await readFile(`${target}.kdawn`)).length;
    await page.getByRole('button', { name: 'export', exact: true }).click();
    await host.control('dialog', { kind: 'save', path: target });
    await waitFor('the replace question', async () => ((await host.state()).dialogs.at(-1)?.kind === 'confirm' ? true : undefined));
    const question = (await host.state()).dialogs.at(-1)!;
    expect(question.message).toBe('「out.kdawn」已存在，要替换它吗？');
    expect(question.okLabel).toBe('替换');
    await host.control('dialog', { kind: 'confirm', ok: false });
    await waitFor('no dialog open', async () => ((await openDialogs()) === 0 ? true : undefined));
    expect(await toasts(page)).toHaveLength(1);
    await page.getByRole('button', { name: 'export', exact: true }).click();
    await host.control('dialog', { kind: 'save', path: target });
    await host.control('dialog', { kind: 'confirm', ok: true });
    expect(await nextToast(page, 2)).toEqual({ message: '画布已导出', error: false });
    expect((await readFile(`${target}.kdawn`)).length).toBe(before);

    const original = (await workspace(page)).projects.find((c) => c.name === '海报参考')!;
    await page.getByRole('button', { name: 'import' }).click();
    const openDialog = await waitFor('the open dialog', async () => (await host.state()).dialogs.filter((d) => d.kind === 'open').at(-1));
    expect(openDialog.parent).toBe('main');
    await host.control('dialog', { kind: 'open', paths: [`${target}.kdawn`] });
    expect(await nextToast(page, 3)).toEqual({ message: '画布已导入', error: false });
    const after = await workspace(page);
    expect(after.projects).toHaveLength(4);
    const imported = after.projects.find((c) => c.id === after.activeProjectId)!;
    expect(imported.name).toBe('海报参考');
    expect(imported.id).not.toBe(original.id);
    expect(imported.items.map((i) => i.type)).toEqual(['image', 'text']);
    const copied = imported.items[0].assetId!;
    expect(copied).not.toBe(assets.red);
    expect(await readFile(join(host.dataDir, 'assets', copied))).toEqual(await readFile(join(host.dataDir, 'assets', assets.red)));

    // A package that cannot be read adds nothing and shows one error.
    const broken = join(scratch, 'broken.kdawn');
    await writeFile(broken, 'not a zip');
    await page.getByRole('button', { name: 'import' }).click();
    await host.control('dialog', { kind: 'open', paths: [broken] });
    const failure = await nextToast(page, 4);
    expect(failure.error).toBe(true);
    expect((await workspace(page)).projects).toHaveLength(4);
  });

  it('saves three originals of which one is missing: two files and one error toast naming the missing one', async () => {
    const { page } = await openPage('board=1');
    await setActive(page, 'a0000000-0000-4000-8000-000000000001');
    await waitFor('the colour canvas active', async () => ((await workspace(page)).activeProjectId.startsWith('a000') ? true : undefined));
    const folder = await mkdtemp(join(scratch, 'originals-'));
    // The board's context menu on a selection of the three images.
    await page.locator('[data-item-id="i1"]').click();
    await page.locator('[data-item-id="i2"]').click({ modifiers: ['Shift'] });
    await page.locator('[data-item-id="i3"]').click({ modifiers: ['Shift'] });
    await page.locator('[data-item-id="i3"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: '下载' }).click();
    await host.control('dialog', { kind: 'open', paths: [folder] });
    expect(await nextToast(page, 1)).toEqual({ message: '已保存 2 个原文件。 1 个还没有下载到这台设备，没有保存：绿色.png', error: true });
    expect((await readdir(folder)).sort()).toEqual(['红色.png', '蓝色.png']);
    expect(await readFile(join(folder, '蓝色.png'))).toEqual(await readFile(join(host.dataDir, 'assets', assets.blue)));
  });
});

describe('older canvases on this device', () => {
  it('shows one read-only, exports it, and offers two slots for three canvases in the prompt', async () => {
    const { page } = await openPage('slots=2', legacyHost);
    const list = page.locator('.legacy-list');
    await list.getByText('这些画布由旧版本保存在这台设备', { exact: false }).waitFor();
    await expect.poll(() => page.locator('.legacy-row').count()).toBeGreaterThanOrEqual(3);
    expect(await page.getByText('剩余云画布名额：2', { exact: false }).count()).toBe(1);

    const row = page.locator('.legacy-row', { hasText: '海报参考' }).first();
    await row.getByRole('button', { name: '查看' }).click();
    const viewer = page.locator('.legacy-viewer');
    await viewer.waitFor();
    expect(await viewer.getByText('本机旧画布 · 只读').count()).toBe(1);
    await page.locator('.legacy-viewer-board [data-item-id]').first().waitFor();
    // Read-only: a drag on the board moves the view, never an item.
    const before = JSON.stringify(await workspace(page));
    const box = (await page.locator('.legacy-viewer-board').boundingBox())!;
    await page.mouse.move(box.x + 150, box.y + 150);
    await page.mouse.down();
    await page.mouse.move(box.x + 260, box.y + 220, { steps: 4 });
    await page.mouse.up();
    expect(JSON.stringify(await workspace(page))).toBe(before);

    await captureScreens(page, 'legacy-viewer', async (language) => {
      await setPageLanguage(page, language);
      return viewer;
    });
    await setPageLanguage(page, 'zh-CN');

    await viewer.getByRole('button', { name: '导出', exact: true }).click();
    await legacyHost.control('dialog', { kind: 'save', path: join(scratch, 'legacy-copy.kdawn') });
    expect(await nextToast(page, 1)).toEqual({ message: '画布已导出', error: false });
    expect((await readFile(join(scratch, 'legacy-copy.kdawn'))).subarray(0, 2).toString('latin1')).toBe('PK');

    await viewer.getByRole('button', { name: '返回云画布' }).click();
    await page.getByRole('button', { name: '转为云画布…' }).click();
    const prompt = page.locator('.migration-prompt');
    await prompt.waitFor();
    const boxes = prompt.getByRole('checkbox');
    expect(await boxes.count()).toBe(3);
    expect(await Promise.all([0, 1, 2].map((i) => boxes.nth(i).isChecked()))).toEqual([false, false, false]);
    await boxes.nth(0).check();
    await boxes.nth(1).check();
    expect(await boxes.nth(2).isDisabled()).toBe(true);
    await captureScreens(page, 'legacy-prompt', async (language) => {
      await setPageLanguage(page, language);
      return prompt;
    });
    await setPageLanguage(page, 'zh-CN');

    await prompt.getByRole('button', { name: '转换所选画布' }).click();
    await expect.poll(() => prompt.getByText('已转为云画布', { exact: true }).count()).toBe(2);
    const converted = await page.evaluate(() => (window as unknown as { __packages: { converted: string[] } }).__packages.converted);
    expect(converted).toEqual(['a0000000-0000-4000-8000-000000000001', 'b0000000-0000-4000-8000-000000000002']);
    await prompt.getByRole('button', { name: '以后自行选择' }).click();
    await prompt.waitFor({ state: 'detached' });
  });

  it('deletes the canvas being viewed after the confirmation and returns to the list', async () => {
    const { page } = await openPage('slots=unlimited', legacyHost);
    const row = page.locator('.legacy-row', { hasText: '空白草稿' }).first();
    await row.getByRole('button', { name: '查看' }).click();
    await page.locator('.legacy-viewer').getByRole('button', { name: '删除', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('删除本机旧画布「空白草稿」？', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: '删除画布' }).click();
    await page.locator('.legacy-list').waitFor();
    await waitFor('the canvas removed', async () => ((await workspace(page)).projects.some((c) => c.name === '空白草稿') ? undefined : true));
  });
});
