// The main window's workspace store and preferences: first start, the emergency copy, the guarded
// quit and close (on a test page that mounts the store over the local workspace, as the main view
// does over the account's), theme and titles on the product page. Each test has its own test host
// (fresh data) and its own browser context (fresh local storage).
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { nodeFlag } from './harness/nodeFlag';
import { testPagesDir } from './harness/paths';
import { startTestHost, type CallRecord, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';

const EMERGENCY_KEY = 'orvel-emergency-v1';
const PREFERENCES_KEY = 'orvel-preferences-v1';

interface Workspace {
  schemaVersion: number;
  activeProjectId: string;
  projects: { id: string; name: string }[];
}

let browser: TestBrowser;
const hosts: TestHost[] = [];

keepFailureScreenshots();

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  await Promise.all(hosts.splice(0).map((h) => h.stop()));
});

afterAll(async () => {
  await browser?.close();
});

async function freshHost(pages?: string): Promise<TestHost> {
  const host = await startTestHost(pages === undefined ? {} : { pages });
  hosts.push(host);
  return host;
}

async function saves(host: TestHost): Promise<CallRecord[]> {
  return (await host.calls()).filter((c) => c.name === 'save_workspace');
}

function savedWorkspace(call: CallRecord): Workspace {
  return (call.args as { workspace: Workspace }).workspace;
}

/**
 * Waits until the reloaded page has sent the save of its copy (first canvas named `name`). Counting
 * saves instead would also count a save the page before the reload sent as it went away, and the
 * reloaded page may then not be listening yet.
 */
async function copySaved(host: TestHost, name: string, what: string): Promise<void> {
  await waitFor(what, async () => ((await saves(host)).some((c) => savedWorkspace(c).projects[0].name === name) ? true : undefined));
}

/** The product page after its first start has saved the default workspace. */
async function started(host: TestHost): Promise<{ w: BrowserWindow; workspace: Workspace }> {
  const w = await browser.open(host, 'main', '/workspace.html');
  const first = await waitFor('the first save', async () => (await saves(host))[0]);
  return { w, workspace: savedWorkspace(first) };
}

/** Puts an emergency copy with a renamed first canvas into local storage and reloads the page. */
async function reloadWithEmergencyCopy(w: BrowserWindow, workspace: Workspace, name: string): Promise<Workspace> {
  const copy: Workspace = { ...workspace, projects: workspace.projects.map((p, i) => (i === 0 ? { ...p, name } : p)) };
  // Written as the page goes away: the store's own unload handling writes its copy of an edit whose
  // save is still on its way, and the preferences may still adopt the detected language.
  await w.page.evaluate(
    ([emergencyKey, copyText, preferencesKey, preferencesText]) =>
      window.addEventListener('pagehide', () => {
        localStorage.setItem(emergencyKey, copyText);
        // The dialogs in the interface's source language.
        localStorage.setItem(preferencesKey, preferencesText);
      }),
    [EMERGENCY_KEY, JSON.stringify(copy), PREFERENCES_KEY, JSON.stringify({ language: 'zh-CN' })],
  );
  await w.page.reload({ waitUntil: 'load' });
  return copy;
}

const emergencyCopy = (w: BrowserWindow) => w.page.evaluate((key) => localStorage.getItem(key), EMERGENCY_KEY);

describe('first start and the emergency copy', () => {
  it('saves the default workspace at generation 0, after reading the stored one', async () => {
    const host = await freshHost(testPagesDir);
    const { w, workspace } = await started(host);
    const calls = await host.calls();
    const names = calls.map((c) => c.name);
    expect(names.indexOf('load_workspace')).toBeGreaterThanOrEqual(0);
    expect(names.indexOf('load_workspace')).toBeLessThan(names.indexOf('save_workspace'));
    expect((calls.find((c) => c.name === 'save_workspace')!.args as { expectedGeneration: number }).expectedGeneration).toBe(0);
    expect(workspace.projects.length).toBeGreaterThan(0);
    // What the program stored is what the page saved.
    const flag = nodeFlag((await host.openWindow('reader')).host);
    const stored = await flag.invoke<{ workspace: Workspace }>('load_workspace', { expectedGeneration: 0 });
    expect(stored.workspace.projects.map((p) => p.id)).toEqual(workspace.projects.map((p) => p.id));
    expect(w.errors).toEqual([]);
    expect(await w.violations()).toEqual([]);
  });

  it('restores an emergency copy put before the load, saves it and removes it', async () => {
    const host = await freshHost(testPagesDir);
    const { w, workspace } = await started(host);
    await reloadWithEmergencyCopy(w, workspace, 'Recovered canvas');
    await waitFor('the recovered save', async () =>
      (await saves(host)).some((c) => savedWorkspace(c).projects[0].name === 'Recovered canvas') ? true : undefined,
    );
    await waitFor('the copy removed', async () => ((await emergencyCopy(w)) === null ? true : undefined));
  });

  it('keeps the emergency copy across a reload while saves fail, and saves it once they work again', async () => {
    const host = await freshHost(testPagesDir);
    const { w, workspace } = await started(host);
    await host.control('commands', { name: 'save_workspace', fail: 'disk full' });
    await reloadWithEmergencyCopy(w, workspace, 'Kept canvas');
    await copySaved(host, 'Kept canvas', 'a failed save');
    expect(JSON.parse((await emergencyCopy(w))!).projects[0].name).toBe('Kept canvas');
    const beforeReload = (await saves(host)).length;
    await w.page.reload({ waitUntil: 'load' });
    await waitFor('a failed save after the reload', async () => ((await saves(host)).length > beforeReload ? true : undefined));
    expect(JSON.parse((await emergencyCopy(w))!).projects[0].name).toBe('Kept canvas');

    await host.control('commands', { name: 'save_workspace', fail: null });
    await waitFor('the copy saved and removed', async () => ((await emergencyCopy(w)) === null ? true : undefined), 15_000);
    const flag = nodeFlag((await host.openWindow('reader')).host);
    const stored = await flag.invoke<{ workspace: Workspace }>('load_workspace', { expectedGeneration: 0 });
    expect(stored.workspace.projects[0].name).toBe('Kept canvas');
  });
});

describe('quit and close', () => {
  it('quit saves first, then calls desktop_exit', async () => {
    const host = await freshHost(testPagesDir);
    const { w, workspace } = await started(host);
    await host.control('commands', { name: 'save_workspace', hold: true });
    // The reloaded page saves the copy as soon as it has read it, maybe before the reload returns.
    await reloadWithEmergencyCopy(w, workspace, 'Saved before quitting');
    await copySaved(host, 'Saved before quitting', 'the held save');
    await host.control('quit-request', {});
    // The page waits for the save: no exit while it is held.
    expect((await host.calls()).some((c) => c.name === 'desktop_exit')).toBe(false);
    await host.control('commands', { name: 'save_workspace', hold: false });
    await waitFor('the exit', async () => ((await host.state()).exit === 0 ? true : undefined));
    const names = (await host.calls()).map((c) => c.name);
    expect(names.at(-1)).toBe('desktop_exit');
    expect(names.lastIndexOf('save_workspace')).toBeLessThan(names.lastIndexOf('desktop_exit'));
  });

  it('with saves failing, quit asks first and "仍然关闭" exits with the copy kept', async () => {
    const host = await freshHost(testPagesDir);
    const { w, workspace } = await started(host);
    await host.control('commands', { name: 'save_workspace', fail: 'disk full' });
    await reloadWithEmergencyCopy(w, workspace, 'Unsaved canvas');
    await copySaved(host, 'Unsaved canvas', 'a failed save');
    await host.control('quit-request', {});
    await waitFor('the warning', async () => ((await host.state()).openDialogs === 1 ? true : undefined));
    const dialog = (await host.state()).dialogs.at(-1)!;
    expect(dialog).toMatchObject({ kind: 'confirm', parent: 'main', level: 'warning', title: '保存失败', okLabel: '仍然关闭', cancelLabel: '返回' });
    expect((await host.state()).exit).toBeNull();
    await host.control('dialog', { kind: 'confirm', ok: true });
    await waitFor('the exit', async () => ((await host.state()).exit === 0 ? true : undefined));
    expect(JSON.parse((await emergencyCopy(w))!).projects[0].name).toBe('Unsaved canvas');
  });

  it('with saves failing and local storage full, quit shows an error and does not exit', async () => {
    const host = await freshHost(testPagesDir);
    const { w, workspace } = await started(host);
    // Local storage refuses the emergency copy once the test says so.
    await w.page.addInitScript((key) => {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (name: string, value: string) {
        if ((window as unknown as { __kdStorageFull?: boolean }).__kdStorageFull && name.startsWith(key)) {
          throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        }
        return setItem.call(this, name, value);
      };
    }, EMERGENCY_KEY);
    await host.control('commands', { name: 'save_workspace', fail: 'disk full' });
    await reloadWithEmergencyCopy(w, workspace, 'Nowhere to go');
    await copySaved(host, 'Nowhere to go', 'a failed save');
    await w.page.evaluate(() => ((window as unknown as { __kdStorageFull?: boolean }).__kdStorageFull = true));
    await host.control('quit-request', {});
    await waitFor('the error', async () => ((await host.state()).openDialogs === 1 ? true : undefined));
    expect((await host.state()).dialogs, JSON.stringify((await host.state()).dialogs)).toMatchObject([{ kind: 'message', level: 'error', title: '保存失败' }]);
    await host.control('dialog', { kind: 'message' });
    // The page is still there and never asked to exit.
    expect(await w.page.evaluate(() => document.readyState)).toBe('complete');
    const state = await host.state();
    expect(state.exit).toBeNull();
    expect((await host.calls()).some((c) => c.name === 'desktop_exit')).toBe(false);
  });

  it('the close button hides the window once saved; the program keeps running', async () => {
    const host = await freshHost(testPagesDir);
    await started(host);
    await host.control('close-request', {});
    await waitFor('the window hidden', async () => ((await host.state()).actions.includes('main:hide') ? true : undefined));
    const state = await host.state();
    expect(state.windows.find((x) => x.label === 'main')?.shown).toBe(false);
    expect(state.exit).toBeNull();
  });
});

describe('preferences', () => {
  it('dark theme sets data-theme; English gives the page and window titles', async () => {
    const host = await freshHost();
    // The stored preferences are there before the page starts.
    const record = JSON.stringify({ language: 'en', theme: 'dark' });
    const w = await browser.open(host, 'main', '/index.html', {
      initScript: `sessionStorage.getItem('seeded') || (localStorage.setItem(${JSON.stringify(PREFERENCES_KEY)}, ${JSON.stringify(record)}), sessionStorage.setItem('seeded', '1'));`,
    });
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await w.page.waitForFunction(() => document.title === 'KelpDawn · Reference canvas');
    await waitFor('the window title', async () =>
      (await host.state()).titles.some((t) => t.window === 'main' && t.title === 'KelpDawn') ? true : undefined,
    );
    expect(w.errors).toEqual([]);
  });
});
