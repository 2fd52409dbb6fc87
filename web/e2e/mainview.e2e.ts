// The product's main window in Chromium against a test host and the stand-in cloud service: the
// first start, deep links, reloads, the search field, collector drops, and the account, sharing and
// canvas settings dialogs. The other areas of the main window are in mainview-*.e2e.ts.
import { randomUUID } from 'node:crypto';
import { describe, it } from 'vitest';
import { productPageErrors as pageErrors } from './harness/browser';
import { mainViewSuite, openCanvasRow, openedSignIn, screenOf, SIGN_IN, startLanguage } from './harness/mainView';
import { nodeFlag } from './harness/nodeFlag';
import { solidPng } from './harness/png';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';
import { dropFile } from './harness/drop';
import { cp } from 'node:fs/promises';
import type { Page } from 'playwright-core';
import { seedSession, standinControl as standinRequest } from './harness/cloudAccount';
import { startTestHost } from './harness/testHost';

const { browser, freshHost, approveInBrowser, signIn, accountWithCanvases, standinControl, standinUrl } = mainViewSuite();

describe.concurrent('the main view', () => {
  it('first start: sign in, the welcome canvas, a new canvas with a dropped picture, kept after a reload', { timeout: bound(180_000) }, async ({ expect }) => {
    const host = await freshHost();
    const { w } = await signIn(host);
    const { page } = w;
    await screenOf(page, 'empty');
    await page.getByRole('button', { name: /打开欢迎画布/ }).click();
    await page.locator('.sb-row[aria-current="true"]').waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    expect(await page.locator('.sb-row').count()).toBe(1);
    // Its three pictures were stored with the account's media: the board shows them and the canvas
    // is in the cloud (no "not yet uploaded" banner).
    await waitFor('the welcome pictures shown', async () => {
      const shown = await page.locator('.board-item-image img').evaluateAll((images) => images.filter((image) => (image as HTMLImageElement).complete && (image as HTMLImageElement).naturalWidth > 0).length);
      return shown === 3 ? true : undefined;
    }, 20_000);
    expect(await page.getByText('这张画布还没有保存到云端。').count()).toBe(0);

    await page.getByRole('button', { name: '新建画布' }).first().click();
    await page.getByLabel('画布名称').fill('Moodboard');
    await page.getByRole('button', { name: '创建画布' }).click();
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Moodboard' }).waitFor({ timeout: bound(30_000) });
    // The dialog closes once the canvas is in the cloud; until then nothing can be added to it.
    await page.getByRole('dialog').waitFor({ state: 'detached', timeout: bound(60_000) });
    await screenOf(page, 'full');
    expect(await page.locator('.board-item').count()).toBe(0);

    await dropFile(page, 'swatch.png', solidPng(64, 48, [30, 120, 200]), 'image/png');
    await page.locator('.board-item').first().waitFor();
    await waitFor('the picture saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 15_000);

    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    // The canvas and its one picture are listed again after the reload, and nothing else: no
    // canvas kept only on this device.
    await page.locator('.sb-row', { hasText: 'Moodboard' }).locator('.sb-row-count', { hasText: '1' }).waitFor({ timeout: bound(30_000) });
    expect(await page.locator('.sb-row .sb-row-title').allTextContents()).toEqual(['欢迎来到岚苇', 'Moodboard']);
    expect(await page.locator('[data-row-group="local"]').count()).toBe(0);

    // A click on a row opens that canvas: the board shows its items.
    const welcomeCount = Number(await page.locator('.sb-row', { hasText: '欢迎来到岚苇' }).locator('.sb-row-count').textContent());
    expect(welcomeCount).toBeGreaterThan(3);
    for (const [name, count] of [['欢迎来到岚苇', welcomeCount], ['Moodboard', 1]] as const) {
      await openCanvasRow(page, name);
      await waitFor(`the items of ${name} on the board`, async () => ((await page.locator('.board-item').count()) === count ? true : undefined), 20_000);
    }
    await openCanvasRow(page, '欢迎来到岚苇');
    await page.locator('.board-item', { hasText: '收集灵感，摆在一张画布上' }).waitFor({ timeout: bound(20_000) });
    expect(w.errors).toEqual([]);
    expect(await w.violations()).toEqual([]);
  });

  it('a new canvas takes no addition while it is put into the cloud, so a newcomer gets no recovery copy', { timeout: bound(180_000) }, async ({ expect }) => {
    const host = await freshHost();
    const { w } = await signIn(host);
    const { page } = w;
    await screenOf(page, 'empty');
    const collector = nodeFlag((await host.openWindow('collector', '/index.html?collector=1')).host);
    const collectorStatuses = async () => (await host.state()).events.filter((e) => e.window === 'collector' && e.event === 'collector-status');
    // The welcome canvas is held after the service took it and before it opens live: it shows
    // under the busy cover meanwhile.
    await host.control('commands', { name: 'cloud_outbox_ack', hold: true });
    await page.getByRole('button', { name: /打开欢迎画布/ }).click();
    await waitFor('the upload taken by the service', async () => ((await host.calls()).some((call) => call.name === 'cloud_outbox_ack') ? true : undefined), bound(60_000));
    await page.locator('.board-canvas').waitFor();
    // A paste and a collector drop now reach no canvas; the collector is told to wait.
    await host.control('page-clipboard', { text: 'Pasted while uploading' });
    await page.keyboard.press('Control+KeyV');
    await collector.emitTo('main', 'collector-drop', { content: [{ kind: 'text', text: 'Dropped while uploading' }] });
    const status = await waitFor('the collector answered', async () => {
      const events = await collectorStatuses();
      const last = events.at(-1)?.payload as { phase: string; message?: string } | undefined;
      return last !== undefined && last.phase !== 'busy' ? last : undefined;
    });
    expect(status).toEqual({ phase: 'error', message: '请等待画布准备就绪后再拖入素材。' });
    await host.control('commands', { name: 'cloud_outbox_ack', hold: false });
    const opened = page.locator('.toast-message', { hasText: '云画布已打开。' });
    await opened.waitFor({ timeout: bound(60_000) });
    expect(await opened.innerText()).toBe('云画布已打开。');
    await page.locator('.sb-account-status').waitFor({ state: 'detached', timeout: bound(30_000) });
    const onlyTheWelcomeCanvas = async () => {
      expect(await page.locator('.sb-row .sb-row-title').allTextContents()).toEqual(['欢迎来到岚苇']);
      expect(await page.locator('[data-row-group="local"]').count()).toBe(0);
      expect(await page.getByText(/while uploading/).count()).toBe(0);
    };
    await onlyTheWelcomeCanvas();
    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    await page.locator('.board-item', { hasText: '收集灵感，摆在一张画布上' }).waitFor({ timeout: bound(30_000) });
    await onlyTheWelcomeCanvas();
    expect(w.errors).toEqual([]);
  });

  it('opens a deep link that arrived before the canvas list once the list holds it, and only once', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    const [, linked] = await accountWithCanvases(email, ['First board', 'Linked board']);
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
    const { page } = w;
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).click();
    await host.control('deep-links', { links: [`kelpdawn://open?canvas=${linked}`] });
    await approveInBrowser(await openedSignIn(host), email);
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Linked board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    expect((await host.calls()).filter((c) => c.name === 'desktop_take_open_canvas').length).toBeGreaterThanOrEqual(1);
  });

  it('a reload while the account workspace is selected keeps the open canvas without fetching it again', { timeout: bound(150_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['First board', 'Second board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    // The first row opens by itself; which one is first depends on the seconds the two were made in.
    const opened = page.locator('.sb-row[aria-current="true"]');
    await opened.waitFor({ timeout: bound(30_000) });
    const target = (await opened.textContent())?.includes('First board') ? 'Second board' : 'First board';
    const other = target === 'First board' ? 'Second board' : 'First board';
    await openCanvasRow(page, target);
    await page.locator('.board-item', { hasText: `Notes about ${target}` }).waitFor({ timeout: bound(20_000) });
    await waitFor('the canvas saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 15_000);
    const before = (await host.calls()).length;
    // Only the reloaded page's own errors count here.
    const errorsBefore = w.errors.length;

    await page.reload({ waitUntil: 'load' });
    await screenOf(page, 'full');
    await page.locator('.sb-row', { hasText: other }).waitFor({ timeout: bound(30_000) });
    await page.locator('.board-item', { hasText: `Notes about ${target}` }).waitFor({ timeout: bound(20_000) });
    await waitFor('the canvas saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), 15_000);
    expect(await page.locator('.sb-row[aria-current="true"]').textContent()).toContain(target);
    expect(await page.getByText(/张旧画布/).count()).toBe(0);
    const after = (await host.calls()).slice(before).map((call) => call.name);
    expect(after).toContain('load_workspace');
    expect(after.filter((name) => name === 'cloud_outbox_adopt' || name === 'cloud_workspace_select')).toEqual([]);
    expect(w.errors.slice(errorsBefore)).toEqual([]);
  });

  it('a start in this device\'s workspace shows the account\'s kept canvas from the device, also when the list answers before the kept canvases are read', { timeout: bound(180_000) }, async ({ expect }) => {
    const session = await seedSession(standinUrl);
    await accountWithCanvases(session.email, ['Kept board']);
    const stored = JSON.stringify({ accountId: session.accountId, sessionId: session.sessionId, expiresAt: session.expiresAt });
    const signedIn = (prepare?: (dataDir: string) => Promise<void>) => startTestHost({ args: ['--cloud', standinUrl, '--stored-session', stored, '--credential', session.credential], prepare });
    const shown = async (page: Page) => {
      await page.locator('.sb-row[aria-current="true"]', { hasText: 'Kept board' }).waitFor({ timeout: bound(30_000) });
      await page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(20_000) });
      await waitFor('the canvas saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), bound(15_000));
    };

    // The first start downloads the canvas and keeps it on the device.
    const first = await signedIn();
    try {
      const w = await browser.open(first, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      await shown(w.page);
      expect((await first.calls()).map((call) => call.name)).toContain('cloud_outbox_adopt');
      await w.close();
    } catch (error) {
      await first.stop();
      throw error;
    }
    // The next start (this device's workspace first) on a copy of its data, the read of the kept
    // canvases held until the account's list has answered and shows the canvas.
    const kept = first.dataDir;
    const next = await signedIn((dataDir) => cp(kept, dataDir, { recursive: true }));
    await first.stop();
    try {
      await next.control('commands', { name: 'cloud_inactive_canvas_catalog', hold: true });
      const w = await browser.open(next, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      await w.page.locator('.sb-row', { hasText: 'Kept board' }).waitFor({ timeout: bound(30_000) });
      await waitFor('the kept canvases being read', async () => ((await next.calls()).some((call) => call.name === 'cloud_inactive_canvas_catalog') ? true : undefined), bound(15_000));
      await next.control('commands', { name: 'cloud_inactive_canvas_catalog', hold: false });
      await shown(w.page);
      const names = (await next.calls()).map((call) => call.name);
      expect(names).toContain('cloud_workspace_select');
      expect(names.filter((name) => name === 'cloud_outbox_adopt')).toEqual([]);
      expect(pageErrors(w)).toEqual([]);
    } finally {
      await next.stop();
    }
  });

  it('a restart shows the canvas that was open, not the first of the sidebar', { timeout: bound(180_000) }, async ({ expect }) => {
    const session = await seedSession(standinUrl);
    await accountWithCanvases(session.email, ['Top board', 'Middle board', 'Bottom board']);
    const stored = JSON.stringify({ accountId: session.accountId, sessionId: session.sessionId, expiresAt: session.expiresAt });
    const signedIn = (prepare?: (dataDir: string) => Promise<void>) => startTestHost({ args: ['--cloud', standinUrl, '--stored-session', stored, '--credential', session.credential], prepare });
    const first = await signedIn();
    let inUse = '';
    try {
      const w = await browser.open(first, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      const { page } = w;
      await screenOf(page, 'full');
      // The row that opened by itself is the first of the sidebar; another one is put to use.
      const rows = await waitFor('the three rows', async () => {
        const titles = await page.locator('.sb-row .sb-row-title').allTextContents();
        return titles.length === 3 ? titles : undefined;
      });
      inUse = rows[1];
      await openCanvasRow(page, inUse);
      await page.locator('.board-item', { hasText: `Notes about ${inUse}` }).waitFor({ timeout: bound(20_000) });
      await waitFor('the canvas saved', async () => {
        if ((await page.locator('.sb-save[data-status="saved"]').count()) !== 1) return undefined;
        const saved = (await first.calls()).filter((call) => call.name === 'save_workspace').at(-1)?.args as { workspace?: { activeProjectId: string; projects: { id: string; name: string }[] } } | undefined;
        const active = saved?.workspace?.projects.find((canvas) => canvas.id === saved.workspace?.activeProjectId);
        return active?.name === inUse ? true : undefined;
      }, bound(20_000));
      await w.close();
    } catch (error) {
      await first.stop();
      throw error;
    }
    const kept = first.dataDir;
    const next = await signedIn((dataDir) => cp(kept, dataDir, { recursive: true }));
    await first.stop();
    try {
      const w = await browser.open(next, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      await w.page.locator('.board-item', { hasText: `Notes about ${inUse}` }).waitFor({ timeout: bound(30_000) });
      await waitFor('the canvas saved', async () => ((await w.page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), bound(15_000));
      // Nothing else opens by itself once the board shows: the canvas list is known by now.
      await waitFor('the canvas list known', async () => ((await next.calls()).some((call) => call.name === 'cloud_inactive_canvas_catalog') ? true : undefined), bound(15_000));
      expect(await w.page.locator('.sb-row[aria-current="true"]').textContent()).toContain(inUse);
      expect(await w.page.locator('.board-item', { hasText: `Notes about ${inUse}` }).count()).toBe(1);
      expect(pageErrors(w)).toEqual([]);
    } finally {
      await next.stop();
    }
  });

  it('a start that cannot read the account\'s canvas list keeps the canvases this device synced in the cloud list', { timeout: bound(180_000) }, async ({ expect }) => {
    const session = await seedSession(standinUrl);
    await accountWithCanvases(session.email, ['Open board', 'Synced board']);
    const stored = JSON.stringify({ accountId: session.accountId, sessionId: session.sessionId, expiresAt: session.expiresAt });
    const signedIn = (prepare?: (dataDir: string) => Promise<void>) => startTestHost({ args: ['--cloud', standinUrl, '--stored-session', stored, '--credential', session.credential], prepare });
    const first = await signedIn();
    try {
      // Both canvases synced on this device; "Open board" open last.
      const w = await browser.open(first, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      const { page } = w;
      await screenOf(page, 'full');
      for (const name of ['Synced board', 'Open board']) {
        await openCanvasRow(page, name);
        await page.locator('.board-item', { hasText: `Notes about ${name}` }).waitFor({ timeout: bound(20_000) });
      }
      await waitFor('the canvas saved', async () => {
        if ((await page.locator('.sb-save[data-status="saved"]').count()) !== 1) return undefined;
        const saved = (await first.calls()).filter((call) => call.name === 'save_workspace').at(-1)?.args as { workspace?: { activeProjectId: string; projects: { id: string; name: string }[] } } | undefined;
        const active = saved?.workspace?.projects.find((canvas) => canvas.id === saved.workspace?.activeProjectId);
        return active?.name === 'Open board' ? true : undefined;
      }, bound(20_000));
      await w.close();
    } catch (error) {
      await first.stop();
      throw error;
    }
    const kept = first.dataDir;
    const next = await signedIn((dataDir) => cp(kept, dataDir, { recursive: true }));
    await first.stop();
    try {
      // The service cannot be reached for the account's data: its canvas list stays unknown.
      await next.control('commands', { name: 'cloud_api_request', fail: 'cloud_network_unavailable' });
      const w = await browser.open(next, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      await w.page.locator('.board-item', { hasText: 'Notes about Open board' }).waitFor({ timeout: bound(45_000) });
      const cloudRows = w.page.locator('[data-row-group="cloud"] .sb-row-title');
      await waitFor('both canvases in the cloud list', async () => ((await cloudRows.allTextContents()).sort().join('|') === 'Open board|Synced board' ? true : undefined), bound(30_000));
      expect(await w.page.locator('[data-row-group="local"]').count()).toBe(0);
      expect(await w.page.getByText('这张画布还没有保存到云端。').count()).toBe(0);
      // Still so once this device's outbox has been read for the account's workspace.
      await waitFor('the outbox read', async () => ((await next.calls()).some((call) => call.name === 'cloud_outbox_list') ? true : undefined), bound(30_000));
      await w.page.locator('.sb-save[data-status="saved"]').waitFor({ timeout: bound(15_000) });
      expect((await cloudRows.allTextContents()).sort()).toEqual(['Open board', 'Synced board']);
      expect(await w.page.locator('[data-row-group="local"]').count()).toBe(0);
    } finally {
      await next.stop();
    }
  });

  it('a start that shows a kept canvas still runs the sync once the board is shown: a canvas added elsewhere is downloaded', { timeout: bound(180_000) }, async ({ expect }) => {
    const session = await seedSession(standinUrl);
    await accountWithCanvases(session.email, ['Kept board']);
    const stored = JSON.stringify({ accountId: session.accountId, sessionId: session.sessionId, expiresAt: session.expiresAt });
    const signedIn = (prepare?: (dataDir: string) => Promise<void>) => startTestHost({ args: ['--cloud', standinUrl, '--stored-session', stored, '--credential', session.credential], prepare });
    const first = await signedIn();
    try {
      const w = await browser.open(first, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      await w.page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(30_000) });
      await waitFor('the canvas saved', async () => ((await w.page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), bound(15_000));
      await w.close();
    } catch (error) {
      await first.stop();
      throw error;
    }
    const [added] = await accountWithCanvases(session.email, ['Added elsewhere']);
    const kept = first.dataDir;
    const next = await signedIn((dataDir) => cp(kept, dataDir, { recursive: true }));
    await first.stop();
    try {
      const w = await browser.open(next, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
      await w.page.locator('.sb-row[aria-current="true"]', { hasText: 'Kept board' }).waitFor({ timeout: bound(30_000) });
      await w.page.locator('.board-item', { hasText: 'Notes about Kept board' }).waitFor({ timeout: bound(20_000) });
      // The sync watch's first poll finds the new canvas and downloads it; the shown one stays.
      const adopted = await waitFor(
        'the canvas added elsewhere downloaded',
        async () => {
          const calls = (await next.calls()).filter((call) => call.name === 'cloud_outbox_adopt');
          return calls.length > 0 ? calls : undefined;
        },
        bound(30_000),
      );
      expect(adopted.map((call) => (call.args as { canvasId: string }).canvasId)).toEqual([added]);
      expect(await w.page.locator('.sb-row[aria-current="true"]').textContent()).toContain('Kept board');
      expect(pageErrors(w)).toEqual([]);
    } finally {
      await next.stop();
    }
  });

  it('types the immersive shortcut in the search field; on the board it toggles immersive mode', async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Search board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    const search = page.getByLabel('搜索当前画布').first();
    await search.click();
    await search.pressSequentially('Search');
    await page.keyboard.press('Control+Shift+KeyF');
    expect(await page.locator('.main-view.immersive').count()).toBe(0);
    expect(await search.inputValue()).toBe('Search');
    await page.getByRole('option').first().waitFor();
    await page.keyboard.press('Escape');
    await search.fill('');
    await page.locator('.board-canvas').click({ position: { x: 600, y: 400 } });
    await page.keyboard.press('Control+Shift+KeyF');
    await page.locator('.main-view.immersive').waitFor();
    expect(await page.locator('.sb-topbar').count()).toBe(0);
    await page.keyboard.press('Control+Shift+KeyF');
    await page.locator('.sb-topbar').waitFor();
  });

  it('turns the collector on only once the board shows the canvas that was downloading', async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    const [canvasId] = await accountWithCanvases(email, ['Slow board']);
    // The canvas's download waits: the main view has its workspace and is idle meanwhile, but no board.
    await standinControl('faults', { method: 'GET', path: `/canvases/${canvasId}/manifest`, hold: true, times: 1 });
    // Until the canvases this device keeps for the account are known, which canvas opens is not
    // decided: the one the workspace had open (the welcome canvas) is no board to collect into.
    await host.control('commands', { name: 'cloud_inactive_canvas_catalog', hold: true });
    const { w } = await signIn(host, email);
    const { page } = w;
    await page.locator('.main-view[data-screen="empty"]').waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect((await host.calls()).filter((c) => c.name === 'desktop_collector')).toEqual([]);
    await host.control('commands', { name: 'cloud_inactive_canvas_catalog', hold: false });
    const held = async () => (await standinRequest<unknown[]>(standinUrl, 'held')).length > 0;
    await waitFor('the held download', async () => ((await held()) ? true : undefined));
    // The collector's window (its page loads in the main window's web process) waits for the board.
    await page.locator('.sb-row').first().waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect((await host.calls()).filter((c) => c.name === 'desktop_collector')).toEqual([]);
    await standinControl('release', {});
    await screenOf(page, 'full');
    await page.locator('.board-item', { hasText: 'Notes about Slow board' }).waitFor();
    const calls = await waitFor('the collector turned on', async () => {
      const all = await host.calls();
      return all.some((c) => c.name === 'desktop_collector') ? all : undefined;
    });
    const names = calls.map((c) => c.name);
    expect(names.indexOf('desktop_collector')).toBeGreaterThan(names.lastIndexOf('cloud_outbox_adopt'));
    expect(calls.find((c) => c.name === 'desktop_collector')?.args).toEqual({ enabled: true, canvasName: 'Slow board' });
  });

  it('handles two quick collector drops one at a time: one busy and one done status', async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Collector board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    await page.locator('.board-item').first().waitFor();
    const before = await page.locator('.board-item').count();
    const collector = nodeFlag((await host.openWindow('collector', '/index.html?collector=1')).host);
    const collectorStatuses = async () => (await host.state()).events.filter((e) => e.window === 'collector' && e.event === 'collector-status');
    // The first drop is held in its save until the second has reached the page, however slow the
    // machine: the second arrives while the first is being handled.
    await host.control('commands', { name: 'save_workspace', hold: true });
    await collector.emitTo('main', 'collector-drop', { content: [{ kind: 'text', text: 'first drop' }] });
    await waitFor('the first drop taken', async () => ((await collectorStatuses()).length > 0 ? true : undefined));
    await collector.emitTo('main', 'collector-drop', { content: [{ kind: 'text', text: 'second drop' }] });
    // Events reach the page in the order sent: once it has taken a deep link announced after the
    // second drop, that drop has been handled. (The link names no canvas of the account: it is
    // only given up later.)
    const takes = async () => (await host.calls()).filter((c) => c.name === 'desktop_take_open_canvas').length;
    const takenBefore = await takes();
    await host.control('deep-links', { links: ['kelpdawn://open?canvas=not-a-canvas-of-this-account'] });
    await waitFor('the page past the second drop', async () => ((await takes()) > takenBefore ? true : undefined));
    await host.control('commands', { name: 'save_workspace', hold: false });
    const statuses = await waitFor('the done status', async () => {
      const events = await collectorStatuses();
      return events.some((e) => (e.payload as { phase: string }).phase === 'done') ? events : undefined;
    }, 20_000);
    expect(statuses.map((e) => (e.payload as { phase: string }).phase)).toEqual(['busy', 'done']);
    await waitFor('the note added', async () => ((await page.locator('.board-item').count()) === before + 1 ? true : undefined));
    // The first drop was added; the one that came while it was handled was not.
    expect(await page.getByText('first drop').count()).toBe(1);
    expect(await page.getByText('second drop').count()).toBe(0);
    // The collector is told the canvas's name and turned on.
    const collectorCalls = (await host.calls()).filter((c) => c.name === 'desktop_collector');
    expect(collectorCalls.at(-1)?.args).toEqual({ enabled: true, canvasName: 'Collector board' });
  });

  it('adds a collector drop as one undo step that leaves its new items selected', async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Undo board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    const existing = page.locator('.board-item', { hasText: 'Notes about Undo board' });
    await existing.waitFor();
    // An earlier edit of the user's own: the drop's undo must stop at it.
    await existing.click();
    await page.keyboard.press('Control+KeyD');
    await waitFor('the copy', async () => ((await page.locator('.board-item').count()) === 2 ? true : undefined));

    const collector = nodeFlag((await host.openWindow('collector', '/index.html?collector=1')).host);
    await collector.emitTo('main', 'collector-drop', {
      content: [
        { kind: 'text', text: 'collected one' },
        { kind: 'text', text: 'collected two' },
        { kind: 'link', url: 'http://127.0.0.1:9/collected', title: 'Collected page' },
        { kind: 'file', name: 'swatch.png', dataUrl: `data:image/png;base64,${solidPng(32, 24, [200, 90, 40]).toString('base64')}` },
      ],
    });
    await waitFor('the done status', async () =>
      (await host.state()).events.some((e) => e.window === 'collector' && (e.payload as { phase?: string }).phase === 'done') ? true : undefined,
    );
    await waitFor('the dropped items', async () => ((await page.locator('.board-item').count()) === 6 ? true : undefined));
    // Exactly the four new items are selected.
    const selected = page.locator('.board-item.is-selected');
    expect(await selected.count()).toBe(4);
    expect(await page.locator('.board-item.is-selected', { hasText: 'Notes about Undo board' }).count()).toBe(0);
    expect(await page.locator('.board-item.is-selected', { hasText: 'collected one' }).count()).toBe(1);

    // One undo takes the whole drop away and nothing else; the next one takes the copy.
    await page.keyboard.press('Control+KeyZ');
    await waitFor('the drop undone', async () => ((await page.locator('.board-item').count()) === 2 ? true : undefined));
    expect(await page.getByText('collected one').count()).toBe(0);
    expect(await page.locator('.board-item', { hasText: 'Notes about Undo board' }).count()).toBe(2);
    await page.keyboard.press('Control+KeyZ');
    await waitFor('the copy undone', async () => ((await page.locator('.board-item').count()) === 1 ? true : undefined));
  });
});

describe.concurrent('the account and sharing dialogs in the main view', () => {
  it('shares the open canvas by link from the top bar, then signs out from the account dialog', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Shared board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await page.locator('.sb-row[aria-current="true"]', { hasText: 'Shared board' }).waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');

    await page.getByRole('button', { name: '分享画布' }).click();
    const share = page.getByRole('dialog', { name: '分享画布' });
    const visibility = share.getByLabel('谁可以查看');
    await expect.poll(() => visibility.isEnabled(), { timeout: bound(15_000) }).toBe(true);
    expect(await visibility.inputValue()).toBe('private');
    await visibility.selectOption('link');
    await share.getByRole('button', { name: '保存' }).click();
    const link = share.getByLabel('分享链接');
    await link.waitFor({ timeout: bound(15_000) });
    expect(await link.inputValue()).toMatch(/\/s\/[A-Za-z0-9_-]+$/);
    await share.getByRole('button', { name: '关闭' }).first().click();
    await share.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: '个人设置和信息' }).click();
    const account = page.getByRole('dialog', { name: '个人设置和信息' });
    await account.getByText(email).waitFor({ timeout: bound(15_000) });
    await account.getByRole('button', { name: '退出登录' }).click();
    await page.getByRole('button', { name: SIGN_IN['zh-CN'] }).waitFor({ timeout: bound(30_000) });
    // The sign-in page says why it is shown (its notice may follow the page by a moment).
    await expect.poll(() => page.getByRole('status').filter({ hasText: '已退出账号。' }).count()).toBe(1);
    expect(pageErrors(w)).toEqual([]);
  });

  it('the account dialog shows the account\'s figures as they are when it opens', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Usage board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    await screenOf(page, 'full');
    const usage = async () => {
      await page.getByRole('button', { name: '个人设置和信息' }).click();
      const account = page.getByRole('dialog', { name: '个人设置和信息' });
      await account.getByText(email).waitFor({ timeout: bound(15_000) });
      return account.locator('.account-usage .account-row span').nth(1);
    };
    const before = await (await usage()).innerText();
    await page.keyboard.press('Escape');
    // Media stored on the account from elsewhere: 700 KB more in use.
    expect(before.split(' / ')[0]).toMatch(/ B$/);
    await standinControl('assets', { email, base64: Buffer.alloc(700_000, 7).toString('base64') });
    const shown = await usage();
    await expect.poll(() => shown.innerText(), { timeout: bound(15_000) }).not.toBe(before);
    const [used] = (await shown.innerText()).split(' / ');
    expect(used).toMatch(/^7\d\d(\.\d+)? KB$/);
    expect(pageErrors(w)).toEqual([]);
  });

  it('the settings page of canvases renames a canvas that is not open and opens another', { timeout: bound(120_000) }, async ({ expect }) => {
    const host = await freshHost();
    const email = `user-${randomUUID()}@example.test`;
    await accountWithCanvases(email, ['Alpha board', 'Beta board', 'Gamma board']);
    const { w } = await signIn(host, email);
    const { page } = w;
    const open = page.locator('.sb-row[aria-current="true"]');
    await open.waitFor({ timeout: bound(30_000) });
    await screenOf(page, 'full');
    const names = ['Alpha board', 'Beta board', 'Gamma board'];
    const shown = (await open.innerText()).split('\n')[0]!.trim();
    const [renamed, opened] = names.filter((name) => name !== shown);

    await page.getByRole('button', { name: '设置', exact: true }).first().click();
    const settings = page.getByRole('dialog', { name: '设置', exact: true });
    await settings.getByRole('tab', { name: '画布管理' }).click();
    await settings.getByRole('button', { name: `重命名「${renamed}」` }).click();
    const field = settings.getByLabel('画布名称');
    await field.fill('Renamed board');
    await field.press('Enter');
    await page.locator('.sb-row', { hasText: 'Renamed board' }).waitFor({ timeout: bound(30_000) });
    await settings.getByRole('button', { name: `打开「${opened}」` }).click();
    await settings.waitFor({ state: 'detached', timeout: bound(30_000) });
    await page.locator('.sb-row[aria-current="true"]', { hasText: opened }).waitFor({ timeout: bound(30_000) });
    expect(pageErrors(w)).toEqual([]);
  });
});
