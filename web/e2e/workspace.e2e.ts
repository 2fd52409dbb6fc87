// The product page's workspace store and preferences in Chromium against a test host: the first
// save, the emergency copy, the guarded quit and close, theme and language.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { startTestHost, type CallRecord, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';

const EMERGENCY_KEY = 'orvel-emergency-v1';
const PREFERENCES_KEY = 'orvel-preferences-v1';

let browser: TestBrowser;
const hosts: TestHost[] = [];

keepFailureScreenshots();

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  await Promise.all(hosts.splice(0).map((host) => host.stop()));
});

afterAll(async () => {
  await browser?.close();
});

async function freshHost(): Promise<TestHost> {
  const host = await startTestHost();
  hosts.push(host);
  return host;
}

/** A workspace with one canvas of the given name, as the page would store it. */
function workspaceNamed(name: string) {
  const id = '5f0c6c1e-6f4b-4f39-9d3c-1d7f1f2b9a10';
  const at = '2026-01-02T03:04:05.000Z';
  return {
    schemaVersion: 2,
    activeProjectId: id,
    projects: [{ id, name, createdAt: at, updatedAt: at, items: [], viewport: { x: 80, y: 80, zoom: 1 } }],
  };
}

function saves(calls: CallRecord[]): { expectedGeneration?: number; workspace: ReturnType<typeof workspaceNamed> }[] {
  return calls.filter((call) => call.name === 'save_workspace').map((call) => call.args as never);
}

async function savedNames(host: TestHost): Promise<string[]> {
  return saves(await host.calls()).map((save) => save.workspace.projects[0].name);
}

function storedItem(w: BrowserWindow, key: string): Promise<string | null> {
  return w.page.evaluate((name) => localStorage.getItem(name), key);
}

/** Opens the main window and waits for its first load and save. */
async function openMain(host: TestHost): Promise<BrowserWindow> {
  const w = await browser.open(host, 'main');
  await waitFor('the first save', async () => ((await savedNames(host)).length > 0 ? true : undefined));
  return w;
}

/**
 * Puts an emergency copy into the page's storage and reloads: the store restores it. The copy is
 * written as the page goes away, after the store's own unload handling (which writes its copy of
 * edits still being saved).
 */
async function reloadWithCopy(w: BrowserWindow, name: string): Promise<void> {
  await w.page.evaluate(
    ([key, text]) => window.addEventListener('pagehide', () => localStorage.setItem(key, text)),
    [EMERGENCY_KEY, JSON.stringify(workspaceNamed(name))],
  );
  await w.page.reload({ waitUntil: 'load' });
}

describe('the workspace store on the product page', () => {
  it('saves the default workspace at first start with generation 0, without errors', async () => {
    const host = await freshHost();
    const w = await openMain(host);
    const [first] = saves(await host.calls());
    expect(first.expectedGeneration).toBe(0);
    expect(first.workspace.projects).toHaveLength(1);
    expect(w.errors).toEqual([]);
    expect(await w.violations()).toEqual([]);
  });

  it('restores an emergency copy put before the load, saves it and removes it', async () => {
    const host = await freshHost();
    const w = await openMain(host);
    await reloadWithCopy(w, 'Recovered canvas');
    await waitFor('the restored copy saved', async () => ((await savedNames(host)).includes('Recovered canvas') ? true : undefined));
    await waitFor('the copy removed', async () => ((await storedItem(w, EMERGENCY_KEY)) === null ? true : undefined));
  });

  it('keeps the copy across a reload while saves fail and saves it once they work again', async () => {
    const host = await freshHost();
    const w = await openMain(host);
    await host.control('commands', { name: 'save_workspace', fail: 'disk I/O error' });
    await reloadWithCopy(w, 'Kept while failing');
    await waitFor('a failed save', async () => ((await savedNames(host)).includes('Kept while failing') ? true : undefined));
    await w.page.reload({ waitUntil: 'load' });
    await host.control('calls/clear', {});
    await waitFor('another failed save', async () => ((await savedNames(host)).includes('Kept while failing') ? true : undefined));
    expect(JSON.parse((await storedItem(w, EMERGENCY_KEY)) ?? 'null')?.projects[0].name).toBe('Kept while failing');

    await host.control('commands', { name: 'save_workspace', fail: null });
    await waitFor('the copy saved by the retry', async () => ((await storedItem(w, EMERGENCY_KEY)) === null ? true : undefined), 15_000);
    const reply = await w.page.evaluate(() =>
      (window as unknown as { __KELPDAWN__: { invoke(name: string): Promise<{ workspace: { projects: { name: string }[] } }> } }).__KELPDAWN__
        .invoke('load_workspace'),
    );
    expect(reply.workspace.projects[0].name).toBe('Kept while failing');
  });
});

describe('the guarded quit and close', () => {
  it('quits after the running save: save, then desktop_exit', async () => {
    const host = await freshHost();
    await host.control('commands', { name: 'save_workspace', hold: true });
    await browser.open(host, 'main');
    await waitFor('the held save', async () => ((await savedNames(host)).length > 0 ? true : undefined));
    await host.control('quit-request', {});
    await host.control('commands', { name: 'save_workspace', hold: false });
    await waitFor('the exit', async () => ((await host.state()).exit ?? undefined));
    expect((await host.state()).exit).toBe(0);
    const names = (await host.calls()).map((call) => call.name).filter((name) => name === 'save_workspace' || name === 'desktop_exit');
    expect(names).toEqual(['save_workspace', 'desktop_exit']);
  });

  it('asks when saves fail and exits on "仍然关闭"', async () => {
    const host = await freshHost();
    const w = await openMain(host);
    await host.control('commands', { name: 'save_workspace', fail: 'disk I/O error' });
    await reloadWithCopy(w, 'Unsaved');
    await waitFor('the failed save', async () => ((await savedNames(host)).includes('Unsaved') ? true : undefined));
    await host.control('quit-request', {});
    await waitFor('the warning', async () => ((await host.state()).openDialogs === 1 ? true : undefined));
    const [dialog] = (await host.state()).dialogs;
    expect(dialog).toMatchObject({ kind: 'confirm', level: 'warning' });
    expect(await host.control('dialog', { kind: 'confirm', ok: true })).toEqual({ answered: true });
    await waitFor('the exit', async () => ((await host.state()).exit ?? undefined));
    expect(await storedItem(w, EMERGENCY_KEY)).not.toBeNull();
  });

  it('shows the error and does not exit when the storage is full too', async () => {
    const host = await freshHost();
    const w = await openMain(host);
    await host.control('commands', { name: 'save_workspace', fail: 'disk I/O error' });
    await reloadWithCopy(w, 'Nowhere to keep');
    await waitFor('the failed save', async () => ((await savedNames(host)).includes('Nowhere to keep') ? true : undefined));
    await w.page.evaluate((key) => {
      localStorage.removeItem(key);
      // Fill the storage to the last character.
      let size = 1 << 20;
      let index = 0;
      while (size >= 1) {
        try {
          localStorage.setItem(`filler-${index}`, 'x'.repeat(size));
          index += 1;
        } catch {
          size = Math.floor(size / 2);
        }
      }
    }, EMERGENCY_KEY);
    await host.control('quit-request', {});
    await waitFor('the error', async () => ((await host.state()).openDialogs === 1 ? true : undefined));
    expect((await host.state()).dialogs[0]).toMatchObject({ kind: 'message', level: 'error' });
    await host.control('dialog', { kind: 'message' });
    await waitFor('the dialog closed', async () => ((await host.state()).openDialogs === 0 ? true : undefined));
    expect((await host.state()).exit).toBeNull();
    expect((await host.calls()).some((call) => call.name === 'desktop_exit')).toBe(false);
  });

  it('hides the window on a close request and keeps running', async () => {
    const host = await freshHost();
    await openMain(host);
    await host.control('close-request', {});
    await waitFor('the window hidden', async () => ((await host.state()).actions.includes('main:hide') ? true : undefined));
    const state = await host.state();
    expect(state.windows.find((window) => window.label === 'main')?.shown).toBe(false);
    expect(state.exit).toBeNull();
  });
});

describe('preferences on the product page', () => {
  it('applies the dark theme and English titles', async () => {
    const host = await freshHost();
    const w = await openMain(host);
    await w.page.evaluate(([key, text]) => localStorage.setItem(key, text), [PREFERENCES_KEY, '{"theme":"dark","language":"en"}']);
    await w.page.reload({ waitUntil: 'load' });
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    expect(await w.page.title()).toBe('KelpDawn · Reference canvas');
    await waitFor('the window title', async () =>
      (await host.state()).titles.some((t) => t.window === 'main' && t.title === 'KelpDawn') ? true : undefined,
    );
    expect(w.errors).toEqual([]);
  });
});
