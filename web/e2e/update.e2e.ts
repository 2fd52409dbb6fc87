// The update flow through the test host's scripted updater: the automatic check, the notice and
// the dialog, the download with its progress, the save step, the reopen marker, the install and
// the restart, each failure and what it leaves behind; the release page fallback; the settings
// dialog with the launch-at-login switch. Screens of every phase in the three languages.
import { existsSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { hostNamesTheScriptReads } from '../src/testing/pageFlagScript';
import { testPagesDir } from './harness/paths';
import { captureScreens, setPageLanguage } from './harness/screens';
import { startTestHost, type CallRecord, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

let browser: TestBrowser;
let host: TestHost;
const windows: BrowserWindow[] = [];

keepFailureScreenshots();

beforeAll(async () => {
  [browser, host] = await Promise.all([launchBrowser(), startTestHost({ pages: testPagesDir })]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

afterEach(async () => {
  for (const w of windows.splice(0)) await w.close();
  await rm(marker(), { force: true });
  for (const name of ['checkpoint_workspace', 'desktop_autostart', 'fetch_update_page', 'shell:updater:download', 'shell:updater:install']) {
    await host.control('commands', { name, fail: null, reply: null, hold: false });
  }
});

const RELEASE = {
  version: '1.2.0',
  notes: 'Faster boards',
  rawJson: { notes_by_language: { 'zh-CN': '画布打开更快，收集更稳定。', 'zh-TW': '畫布開啟更快，收集更穩定。', en: 'Canvases open faster and collecting is steadier.' } },
};
const DOWNLOAD = { contentLength: 3 * 1_048_576, chunks: [1_048_576, 524_288] };

interface UpdaterState {
  steps: string[];
  installs: number;
  held: boolean;
}

// Pages start in Simplified Chinese, the interface's source language, whatever the browser's.
const CHINESE_FIRST = `if (!localStorage.getItem('orvel-preferences-v1')) localStorage.setItem('orvel-preferences-v1', '{"language":"zh-CN"}');`;

async function open(page = '/update.html?auto=1'): Promise<Page> {
  const w = await browser.open(host, 'main', page, { initScript: CHINESE_FIRST });
  windows.push(w);
  return w.page;
}

async function updaterState(): Promise<UpdaterState> {
  return (await host.state()).updater;
}

function phase(page: Page, wanted: string) {
  return page.waitForFunction((p) => document.getElementById('check-state')?.dataset.phase === p, wanted, { timeout: bound(15_000) });
}

/** The calls of the flow after the check, in order: name and arguments. */
async function flowCalls(): Promise<[string, unknown][]> {
  const relevant = new Set(['shell:updater:download', 'checkpoint_workspace', 'desktop_reopen_after_update', 'shell:updater:install', 'shell:process:restart']);
  return (await host.calls())
    .filter((c: CallRecord) => relevant.has(c.name))
    .map((c) => [c.name, c.name === 'desktop_reopen_after_update' ? c.args : undefined]);
}

const marker = () => join(host.dataDir, 'reopen-after-update');

async function startInstall(page: Page, script: Record<string, unknown>): Promise<void> {
  await host.control('updater', { release: RELEASE, ...DOWNLOAD, ...script });
  await page.reload({ waitUntil: 'load' });
  await page.getByRole('status').filter({ hasText: '发现新版本 1.2.000' }).waitFor();
  await host.control('calls/clear', {});
  await page.getByRole('button', { name: '更新', exact: true }).click();
  await page.getByRole('dialog', { name: '更新到 1.2.000' }).waitFor();
  await page.getByRole('button', { name: '下载并安装' }).click();
}

describe('update flow', () => {
  it('checks by itself, then downloads, saves, sets the reopen marker, installs and restarts in that order', async () => {
    const page = await open();
    const before = await host.state();
    await startInstall(page, {});
    await phase(page, 'restarting');
    await page.getByText('正在重启…').waitFor();
    expect(await flowCalls()).toEqual([
      ['shell:updater:download', undefined],
      ['checkpoint_workspace', undefined],
      ['desktop_reopen_after_update', { pending: true }],
      ['shell:updater:install', undefined],
      ['shell:process:restart', undefined],
    ]);
    const state = await host.state();
    expect(state.restarts - before.restarts).toBe(1);
    expect(state.updater.installs - before.updater.installs).toBe(1);
    expect(existsSync(marker())).toBe(true);
    // The lock stays: the dialog cannot be closed and nothing starts again.
    expect(await page.getByRole('button', { name: '下载并安装' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '关闭', exact: true }).isDisabled()).toBe(true);
  });

  it('a failed download saves and installs nothing, and allows a retry', async () => {
    const page = await open();
    await startInstall(page, { downloadFailure: 'signature mismatch' });
    await page.getByText('下载或签名校验失败，未安装更新。').waitFor();
    expect(await flowCalls()).toEqual([['shell:updater:download', undefined]]);
    expect(await page.getByRole('button', { name: '重试' }).isEnabled()).toBe(true);
    expect((await updaterState()).steps.at(-1)).toBe('download');
  });

  it('a failed save stops before the install', async () => {
    const page = await open();
    await host.control('commands', { name: 'checkpoint_workspace', fail: 'disk full' });
    await startInstall(page, {});
    await page.getByText('画布保存失败，已停止安装。请先解决保存问题。').waitFor();
    expect(await flowCalls()).toEqual([
      ['shell:updater:download', undefined],
      ['checkpoint_workspace', undefined],
    ]);
    expect(existsSync(marker())).toBe(false);
  });

  it('a failed install removes the reopen marker again', async () => {
    const page = await open();
    await startInstall(page, { installFailure: 'could not replace the program' });
    await page.getByText('安装或重启失败，请重试或前往官网下载。').waitFor();
    expect(await flowCalls()).toEqual([
      ['shell:updater:download', undefined],
      ['checkpoint_workspace', undefined],
      ['desktop_reopen_after_update', { pending: true }],
      ['shell:updater:install', undefined],
      ['desktop_reopen_after_update', { pending: false }],
    ]);
    expect(existsSync(marker())).toBe(false);
    expect((await updaterState()).steps.at(-1)).toBe('install');
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  it('offers the download page for a release found only on the release page', async () => {
    const html = `<script type="application/ld+json">${JSON.stringify({
      '@type': 'SoftwareApplication',
      name: 'KelpDawn',
      operatingSystem: 'Linux',
      softwareVersion: '1.3.0',
      downloadUrl: 'https://kelpdawn.app/downloads/KelpDawn-1.3.0-x86_64.tar.gz',
    })}</script>`;
    await host.control('updater', { checkFailure: 'feed unreachable' });
    await host.control('commands', { name: 'fetch_update_page', reply: { html, url: 'https://kelpdawn.app/', platform: 'linux-x86_64' } });
    const page = await open();
    await page.getByRole('status').filter({ hasText: '发现新版本 1.3.000' }).waitFor();
    await page.getByRole('button', { name: '前往官网下载' }).click();
    await waitFor('the download page opened', async () => ((await host.state()).opened.includes('https://kelpdawn.app/#download') ? true : undefined));
    expect(await page.getByRole('button', { name: '更新', exact: true }).count()).toBe(0);
  });

  it('reports a check error when neither the feed nor the release page can be read', async () => {
    await host.control('updater', { checkFailure: 'feed unreachable' });
    await host.control('commands', { name: 'fetch_update_page', fail: 'network down' });
    const page = await open('/update.html?settings=updates');
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.getByText('检查失败，请检查网络后重试').waitFor();
    expect((await updaterState()).steps.at(-1)).toBe('check');
  });
});

describe('page flag', () => {
  it("carries the host's values under the names the page-flag script reads", async () => {
    const w = await browser.open(host, 'main', '/update.html', { initScript: CHINESE_FIRST });
    windows.push(w);
    expect(Object.keys(w.window.host).sort()).toEqual(hostNamesTheScriptReads());
    const flag = await w.page.evaluate(() => {
      const { releasePageUrl, supportEmail, cloudWebUrl } = (window as unknown as { __KELPDAWN__: Record<string, unknown> }).__KELPDAWN__;
      return { releasePageUrl, supportEmail, cloudWebUrl };
    });
    const { releasePageUrl, supportEmail, cloudWebUrl } = w.window.host;
    expect(flag).toEqual({ releasePageUrl, supportEmail, cloudWebUrl });
    expect(releasePageUrl).toMatch(/^https:\/\/[^/:@]+\/$/);
  });
});

describe('settings', () => {
  it('reads and switches launch at login, and shows the failure text', async () => {
    const page = await open('/update.html?settings=background');
    const toggle = page.getByRole('switch', { name: '开机启动' });
    await waitFor('the switch enabled', async () => ((await toggle.isEnabled()) ? true : undefined));
    const before = await toggle.isChecked();
    await toggle.click();
    await waitFor('the switch changed', async () => ((await toggle.isEnabled()) && (await toggle.isChecked()) !== before ? true : undefined));
    const calls = (await host.calls()).filter((c) => c.name === 'desktop_autostart').map((c) => c.args);
    expect(calls).toEqual([{}, { enabled: !before }]);
    await host.control('commands', { name: 'desktop_autostart', fail: 'unavailable' });
    await page.reload({ waitUntil: 'load' });
    await page.getByRole('alert').filter({ hasText: '无法更新开机启动设置，请在系统设置中检查。' }).waitFor();
  });

  it('screens: every settings page in three languages', async () => {
    await host.control('updater', { release: RELEASE });
    const page = await open('/update.html?settings=general');
    const dialog = page.getByRole('dialog');
    for (const [tab, name] of [
      ['通用', 'settings-general'],
      ['本机旧画布', 'settings-legacy'],
      ['后台与悬浮窗', 'settings-background'],
      ['快捷键', 'settings-shortcuts'],
      ['软件更新', 'settings-updates'],
    ] as const) {
      await captureScreens(page, name, async (language) => {
        await setPageLanguage(page, 'zh-CN');
        await page.getByRole('tab', { name: tab }).click();
        if (name === 'settings-updates') {
          await page.getByRole('button', { name: '检查更新' }).click();
          await dialog.getByText('发现新版本 1.2.000').waitFor();
        }
        await setPageLanguage(page, language);
        return dialog;
      });
    }
  });
});

describe('update screens', () => {
  it('installing and restarting in three languages', async () => {
    const page = await open();
    await host.control('commands', { name: 'shell:updater:install', hold: true });
    await startInstall(page, {});
    await phase(page, 'installing');
    const dialog = page.getByRole('dialog');
    await captureScreens(page, 'update-installing', async (language) => {
      await setPageLanguage(page, language);
      return dialog;
    });
    await setPageLanguage(page, 'zh-CN');
    await host.control('commands', { name: 'shell:updater:install', hold: false });
    await phase(page, 'restarting');
    await captureScreens(page, 'update-restarting', async (language) => {
      await setPageLanguage(page, language);
      return dialog;
    });
    await setPageLanguage(page, 'zh-CN');
  });

  it('notice, dialog and every phase in three languages', async () => {
    const page = await open();
    await host.control('updater', { release: RELEASE, ...DOWNLOAD, holdDownload: true });
    await page.reload({ waitUntil: 'load' });
    const notice = page.locator('.update-notice');
    await notice.waitFor();
    await captureScreens(page, 'update-notice', async (language) => {
      await setPageLanguage(page, language);
    });
    await setPageLanguage(page, 'zh-CN');
    await page.getByRole('button', { name: '更新', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await captureScreens(page, 'update-dialog', async (language) => {
      await setPageLanguage(page, language);
      return dialog;
    });
    await setPageLanguage(page, 'zh-CN');
    await host.control('commands', { name: 'checkpoint_workspace', hold: true });
    await page.getByRole('button', { name: '下载并安装' }).click();
    await page.getByText('1.5 MB / 3.0 MB').waitFor();
    await captureScreens(page, 'update-downloading', async (language) => {
      await setPageLanguage(page, language);
      return dialog;
    });
    await setPageLanguage(page, 'zh-CN');
    await host.control('updater/release', {});
    await phase(page, 'saving');
    await captureScreens(page, 'update-saving', async (language) => {
      await setPageLanguage(page, language);
      return dialog;
    });
    await setPageLanguage(page, 'zh-CN');
    await host.control('commands', { name: 'checkpoint_workspace', fail: 'disk full', hold: false });
    await phase(page, 'failed');
    await captureScreens(page, 'update-save-failed', async (language) => {
      await setPageLanguage(page, language);
      return dialog;
    });
    await setPageLanguage(page, 'zh-CN');
    await host.control('commands', { name: 'checkpoint_workspace', fail: null });
    await host.control('updater', { release: RELEASE, ...DOWNLOAD, downloadFailure: 'signature mismatch' });
    await setPageLanguage(page, 'zh-CN');
    await page.getByRole('button', { name: '关闭', exact: true }).click();
    await page.getByRole('button', { name: 'settings' }).click();
    await page.getByRole('tab', { name: '软件更新' }).click();
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.getByRole('dialog').getByText('发现新版本 1.2.000').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: '更新', exact: true }).click();
    await page.getByRole('button', { name: '下载并安装' }).click();
    await phase(page, 'failed');
    await captureScreens(page, 'update-download-failed', async (language) => {
      await setPageLanguage(page, language);
      return page.getByRole('dialog');
    });
    await setPageLanguage(page, 'zh-CN');
  });
});
