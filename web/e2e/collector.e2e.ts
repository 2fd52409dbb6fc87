// The collector window's page on the test host, beside a main window that receives its drops:
// files and links dropped on the button reach the main window as content entries, drops past the
// limits show their text and send nothing, the status the main window sends is shown and clears,
// a double click shows the main window and the context menu asks for the native menu. Screens of
// its states, expanding to either side, in the three languages.
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { captureScreens, setPageLanguage } from './harness/screens';
import { startTestHost, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';
import { bound } from './harness/time';

let browser: TestBrowser;
let host: TestHost;
const windows: BrowserWindow[] = [];

keepFailureScreenshots();

const CHINESE_FIRST = `if (!localStorage.getItem('orvel-preferences-v1')) localStorage.setItem('orvel-preferences-v1', '{"language":"zh-CN"}');`;

beforeAll(async () => {
  [browser, host] = await Promise.all([launchBrowser(), startTestHost({ pages: testPagesDir })]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

afterEach(async () => {
  for (const w of windows.splice(0)) await w.close();
  for (const name of ['desktop_collector_canvas', 'desktop_collector_expand', 'desktop_collector_refresh', 'desktop_collector_menu', 'desktop_show', 'desktop_collector_drag']) {
    await host.control('commands', { name, reply: null, fail: null });
  }
});

/** A main window that keeps every "collector-drop" it receives, and the collector window. */
async function openPair(options: { canvas?: string; expandsLeft?: boolean } = {}): Promise<{ main: Page; collector: Page }> {
  await host.control('commands', { name: 'desktop_collector_canvas', reply: options.canvas ?? '灵感收集' });
  await host.control('commands', { name: 'desktop_collector_expand', reply: options.expandsLeft ?? true });
  for (const name of ['desktop_collector_refresh', 'desktop_collector_menu', 'desktop_show']) {
    await host.control('commands', { name, reply: null as unknown as undefined });
  }
  const mainWindow = await browser.open(host, 'main', '/update.html', { initScript: CHINESE_FIRST });
  windows.push(mainWindow);
  await mainWindow.page.evaluate(async () => {
    const w = window as unknown as { __drops: unknown[]; __KELPDAWN__: { listen: (e: string, h: (x: { payload: unknown }) => void) => Promise<unknown> } };
    w.__drops = [];
    await w.__KELPDAWN__.listen('collector-drop', (event) => w.__drops.push(event.payload));
  });
  const collectorWindow = await browser.open(host, 'collector', '/collector.html', { initScript: CHINESE_FIRST });
  windows.push(collectorWindow);
  await collectorWindow.page.setViewportSize({ width: 216, height: 48 });
  await collectorWindow.page.locator('.collector-hit').waitFor();
  return { main: mainWindow.page, collector: collectorWindow.page };
}

function label(collector: Page): Promise<string> {
  return collector.locator('.collector-label').innerText();
}

/**
 * The button's text and label while the collector shows a status of `phase`, read in one step: a
 * status clears itself after a few seconds, so reading the class and the texts apart could see the
 * status and then the idle texts on a loaded machine.
 */
function shownStatus(collector: Page, phase: string): Promise<{ text: string | null; label: string }> {
  return waitFor(`the collector showing a status of "${phase}"`, () =>
    collector.evaluate((phase) => {
      const hit = document.querySelector(`.collector-hit.status-${phase}`);
      if (!hit) return undefined;
      return {
        text: hit.querySelector('.collector-button')!.getAttribute('aria-label'),
        label: (hit.querySelector('.collector-label') as HTMLElement).innerText,
      };
    }, phase),
  );
}

/** Drops files (name, MIME type, size in bytes) or text data on the collector. */
async function dropOn(collector: Page, files: [string, string, number][], data: Record<string, string> = {}): Promise<void> {
  await collector.evaluate(
    ({ files, data }) => {
      const transfer = new DataTransfer();
      for (const [name, type, size] of files) transfer.items.add(new File([new Uint8Array(size)], name, { type }));
      for (const [type, value] of Object.entries(data)) transfer.setData(type, value);
      const target = document.querySelector('.collector-hit')!;
      target.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: transfer }));
      target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
    },
    { files, data },
  );
}

function sendStatus(main: Page, phase: string, message: string): Promise<void> {
  return main.evaluate(
    ({ phase, message }) =>
      (window as unknown as { __KELPDAWN__: { emitTo: (l: string, e: string, p: unknown) => Promise<void> } }).__KELPDAWN__.emitTo(
        'collector',
        'collector-status',
        { phase, message },
      ),
    { phase, message },
  );
}

async function emitCalls(): Promise<number> {
  return (await host.calls()).filter((c) => c.name === 'shell:event:emit_to' && (c.args as { event?: string }).event === 'collector-drop').length;
}

describe('collector', () => {
  it('sends dropped files to the main window and shows the status it reports', async () => {
    const { main, collector } = await openPair();
    await collector.getByText('灵感收集').waitFor({ state: 'attached' });
    await dropOn(collector, [['photo.png', 'image/png', 2048], ['voice.mp3', '', 4096]]);
    const drops = await waitFor('the drop in the main window', async () => {
      const seen = (await main.evaluate(() => (window as unknown as { __drops: unknown[] }).__drops)) as { content: { kind: string; name: string; dataUrl: string }[] }[];
      return seen.length > 0 ? seen : undefined;
    });
    expect(drops).toHaveLength(1);
    expect(drops[0].content.map((e) => [e.kind, e.name, e.dataUrl.slice(0, e.dataUrl.indexOf(','))])).toEqual([
      ['file', 'photo.png', 'data:image/png;base64'],
      ['file', 'voice.mp3', 'data:audio/mpeg;base64'],
    ]);
    expect(drops[0].content[0].dataUrl.length).toBeGreaterThan(2048);
    expect(await label(collector)).toBe('正在添加…');
    await sendStatus(main, 'done', '已加入画布');
    expect((await shownStatus(collector, 'done')).label).toBe('已加入画布');
    // Cleared after 4 s: the view closes again.
    await collector.locator('.collector-hit.status-done').waitFor({ state: 'detached', timeout: bound(10_000) });
  });

  it.each([
    ['51 files', Array.from({ length: 51 }, (_, i) => [`${i}.png`, 'image/png', 16] as [string, string, number]), '一次最多收集 50 项，剩余内容请分批拖入。'],
    ['files of 65 MiB in all', [['a.mp4', 'video/mp4', 40 * 1_048_576], ['b.mp4', 'video/mp4', 25 * 1_048_576]] as [string, string, number][], '每次拖入的文件合计不能超过 64 MB；较大文件请在主窗口导入。'],
    ['a text file', [['notes.txt', 'text/plain', 10]] as [string, string, number][], '支持图片、视频、音频文件，以及网页链接和文字。'],
  ])('refuses %s with its text and sends nothing', async (_name, files, text) => {
    const { collector } = await openPair();
    const before = await emitCalls();
    await dropOn(collector, files);
    expect(await shownStatus(collector, 'error')).toEqual({ text, label: '添加失败' });
    expect(await emitCalls()).toBe(before);
  });

  it('shows the main window on a double click and asks for the native menu on a right click', async () => {
    const { collector } = await openPair();
    await host.control('calls/clear', {});
    await collector.locator('.collector-button').dblclick();
    await waitFor('desktop_show', async () => ((await host.calls()).some((c) => c.name === 'desktop_show') ? true : undefined));
    await collector.locator('.collector-button').click({ button: 'right' });
    const menu = await waitFor('the menu call', async () => (await host.calls()).find((c) => c.name === 'desktop_collector_menu'));
    expect(menu.args).toEqual({ openLabel: '打开岚苇', settingsLabel: '设置', hideLabel: '隐藏悬浮窗', quitLabel: '退出岚苇' });
  });
});

describe('collector screens', () => {
  for (const expandsLeft of [true, false]) {
    const side = expandsLeft ? 'expand-left' : 'expand-right';
    it(`shows each state expanding ${expandsLeft ? 'left' : 'right'}`, async () => {
      const { main, collector } = await openPair({ expandsLeft, canvas: '2026 春季灵感收集' });
      const hit = collector.locator('.collector-hit');
      const shot = async (name: string, prepare: () => Promise<void>) => {
        await captureScreens(collector, `collector-${name}-${side}`, async (language) => {
          await setPageLanguage(collector, language);
          await prepare();
          // The widths' transitions and the label's animations have finished. (The button keeps its
          // "narrowing" class until it next renders, which an idle collector no longer does.)
          await collector.waitForFunction(
            () => document.getAnimations().every((a) => a.playState !== 'running'),
            undefined,
            { timeout: bound(60_000) },
          );
          return hit;
        });
        await setPageLanguage(collector, 'zh-CN');
      };
      await shot('closed', async () => {
        await collector.mouse.move(200, 200);
      });
      await shot('hover', async () => {
        await collector.locator('.collector-button').hover();
        await hit.and(collector.locator('.open')).waitFor();
        // The side comes with the reply of the expand call, which may land after the view opened.
        await collector.waitForFunction((left) => document.querySelector('.collector-hit')?.classList.contains('expand-left') === left, expandsLeft, { timeout: bound(10_000) });
      });
      await shot('busy', async () => {
        await sendStatus(main, 'busy', '正在添加…');
        await collector.locator('.collector-hit.status-busy').waitFor();
      });
      await shot('error', async () => {
        await sendStatus(main, 'error', '请先打开一张云画布，再拖入素材。');
        await collector.locator('.collector-hit.status-error').waitFor();
      });
      await shot('done', async () => {
        await sendStatus(main, 'done', '已加入画布');
        await collector.locator('.collector-hit.status-done').waitFor();
      });
    }, bound(150_000));
  }
});
