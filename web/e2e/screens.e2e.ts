// The screenshot check itself: a control whose text runs past its box is reported, one that fits
// or shortens its text on purpose is not.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, type TestBrowser } from './harness/browser';
import { overflowingControls } from './harness/screens';

let browser: TestBrowser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

describe('screen check', () => {
  it('reports only controls whose text leaves their box', async () => {
    const page = await browser.browser.newPage();
    await page.setContent(`
      <style>button, [role=tab], [role=menuitem] { font: 14px sans-serif; padding: 0; border: 0; }</style>
      <button style="width: 200px">fits</button>
      <button style="width: 30px; white-space: nowrap">far too long a label</button>
      <div role="tab" style="width: 40px; height: 18px; overflow: hidden">wraps onto several lines here</div>
      <div role="menuitem" data-truncates style="width: 40px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap">shortened on purpose</div>
      <button style="display: none; width: 10px">hidden and long</button>
      <button style="width: 10px" aria-label="icon"><svg width="8" height="8"></svg></button>
    `);
    const found = await overflowingControls(page);
    expect(found.map((o) => [o.role, o.text])).toEqual([
      ['button', 'far too long a label'],
      ['tab', 'wraps onto several lines here'],
    ]);
    await page.close();
  });
});
