// Starting the main window while the cloud cannot be reached, on the product page (index.html) over
// a test host signed in to an account of the stand-in: the session check and the account's first
// read are asked again on their own, with no "online" event and no window focus, and the window
// goes on once the service answers; a page reloaded while the service is gone shows the live
// canvas it had open.
import { randomUUID } from 'node:crypto';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Canvas } from '../src/base/model/document';
import { keepFailureScreenshots, launchBrowser, productPageErrors, type TestBrowser } from './harness/browser';
import { seedSession, sentBySession, signedInHost, standinControl } from './harness/cloudAccount';
import { startLanguage } from './harness/mainView';
import { captureScreens, setPageLanguage } from './harness/screens';
import { startStandin, suiteStandin, type Standin } from './harness/standin';
import type { TestHost } from './harness/testHost';
import { bound } from './harness/time';
import { waitFor } from './harness/wait';

let browser: TestBrowser;
let standin: string;
const hosts: TestHost[] = [];

keepFailureScreenshots();
// Its faults cover every account's requests: a stand-in of its own.
const ownStandin = suiteStandin();

beforeAll(async () => {
  standin = ownStandin.url();
  browser = await launchBrowser();
});

const ownStandins: Standin[] = [];

afterEach(async () => {
  await standinControl(standin, 'faults', undefined, 'DELETE');
  await Promise.all(hosts.splice(0).map((host) => host.stop()));
  await Promise.all(ownStandins.splice(0).map((own) => own.stop()));
});

afterAll(async () => {
  await browser?.close();
});

const UNCHECKED = '暂时无法检查登录状态。恢复联网后会自动重试。';
const at = '2026-01-01T00:00:00.000Z';

/** A new account with one canvas and a test host holding its stored session. */
async function signedInAccount(): Promise<{ host: TestHost; session: Awaited<ReturnType<typeof seedSession>> }> {
  const email = `offline-${randomUUID()}@example.test`;
  const session = await seedSession(standin, email);
  const canvasId = randomUUID();
  const project: Canvas = {
    id: canvasId,
    name: 'Kept board',
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: [{ id: randomUUID(), type: 'text', title: 'Note', content: 'Notes', x: 40, y: 40, width: 280, height: 120, createdAt: at }],
  };
  await standinControl(standin, 'canvases', { email, canvasId, project });
  const host = await signedInHost(standin, session);
  hosts.push(host);
  return { host, session };
}

/** Counts the page's "online" events and window focus events, which none of these starts may need. */
const countNudges = `(() => {
  const seen = (window.__kdNudges = { online: 0, focus: 0 });
  window.addEventListener('online', () => (seen.online += 1), true);
  window.addEventListener('focus', () => (seen.focus += 1), true);
})();`;

describe('a start while the cloud cannot be reached', () => {
  it('a session check that cannot reach the service is asked again on the back-off, and the main view opens once it answers', { timeout: bound(150_000) }, async () => {
    const { host } = await signedInAccount();
    await host.control('commands', { name: 'cloud_auth_status', fail: 'cloud_network_unavailable' });
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') + countNudges });
    const { page } = w;
    await page.getByRole('alert').filter({ hasText: UNCHECKED }).waitFor({ timeout: bound(30_000) });
    await page.locator('.sign-in-page').waitFor();
    await captureScreens(page, 'sign-in-check-unreachable', async (language) => {
      await setPageLanguage(page, language);
      await page.getByRole('alert').waitFor();
    });
    // Each language came with a reload: back to the page as it started.
    await setPageLanguage(page, 'zh-CN');
    await page.getByRole('alert').filter({ hasText: UNCHECKED }).waitFor({ timeout: bound(30_000) });
    // The main view asked once and closed; the sign-in page keeps asking.
    const checks = async () => (await host.calls()).filter((call) => call.name === 'cloud_auth_status').length;
    const asked = await checks();
    await waitFor('two more session checks', async () => ((await checks()) >= asked + 2 ? true : undefined), bound(30_000));
    await host.control('commands', { name: 'cloud_auth_status', fail: null });
    await page.locator('.main-view[data-screen="full"]').waitFor({ timeout: bound(45_000) });
    expect(await page.locator('.sign-in-page').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __kdNudges: { online: number } }).__kdNudges.online)).toBe(0);
    expect(productPageErrors(w)).toEqual([]);
  });

  it('a window started while the account\'s reads fail leaves its opening screen once they answer, without a focus', { timeout: bound(150_000) }, async () => {
    const { host, session } = await signedInAccount();
    await standinControl(standin, 'faults', { method: 'GET', path: '/quota', status: 503, code: 'service_unavailable', persistent: true });
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') + countNudges });
    const { page } = w;
    await page.locator('.main-view[data-screen="opening"]').waitFor({ timeout: bound(30_000) });
    const quotaReads = async () =>
      sentBySession(await standinControl<{ method: string; path: string; headers: [string, string][] }[]>(standin, 'log'), session).filter(
        (entry) => entry.method === 'GET' && entry.path.endsWith('/quota'),
      ).length;
    const nudges = () => page.evaluate(() => (window as unknown as { __kdNudges: { online: number; focus: number } }).__kdNudges);
    // Asked again on the back-off, more times than any focus of the window could explain.
    const focusAtStart = (await nudges()).focus;
    await waitFor('three more reads of the quota', async () => ((await quotaReads()) >= 4 + focusAtStart ? true : undefined), bound(30_000));
    expect(await page.locator('.main-view[data-screen="opening"]').count()).toBe(1);
    await standinControl(standin, 'faults', undefined, 'DELETE');
    await page.locator('.main-view[data-screen="full"]').waitFor({ timeout: bound(45_000) });
    expect(await nudges()).toEqual({ online: 0, focus: focusAtStart });
    expect(productPageErrors(w)).toEqual([]);
  });

  it('a page reloaded while the service refuses connections shows the live canvas it had open', { timeout: bound(150_000) }, async () => {
    // A stand-in of this test's own, ended halfway: connections to it are then refused.
    const own = await startStandin();
    ownStandins.push(own);
    const session = await seedSession(own.url, `reload-${randomUUID()}@example.test`);
    const canvasId = randomUUID();
    const noteId = randomUUID();
    const project: Canvas = {
      id: canvasId,
      name: 'Live board',
      createdAt: at,
      updatedAt: at,
      viewport: { x: 0, y: 0, zoom: 1 },
      items: [{ id: noteId, type: 'text', title: 'Note', content: 'Kept through the outage', x: 40, y: 40, width: 280, height: 120, createdAt: at }],
    };
    await standinControl(own.url, 'canvases', { email: session.email, canvasId, project, live: 'on' });
    const host = await signedInHost(own.url, session);
    hosts.push(host);
    const w = await browser.open(host, 'main', '/index.html', { initScript: startLanguage('zh-CN') });
    const { page } = w;
    const shown = async () => {
      await page.locator('.main-view[data-screen="full"]').waitFor({ timeout: bound(45_000) });
      await page.locator(`[data-item-id="${noteId}"]`).waitFor({ timeout: bound(30_000) });
      await page.locator('.sb-row-item[data-kind="cloud"] .sb-row[aria-current="true"]', { hasText: 'Live board' }).waitFor({ timeout: bound(30_000) });
    };
    await shown();
    await waitFor('the canvas saved', async () => ((await page.locator('.sb-save[data-status="saved"]').count()) === 1 ? true : undefined), bound(15_000));

    await own.stop();
    await page.reload({ waitUntil: 'load' });
    // Within the time a start is given: the canvas from this device, not the opening screen until
    // the service answers.
    await shown();
    expect(await page.locator('.main-view[data-screen="opening"]').count()).toBe(0);
  });
});
