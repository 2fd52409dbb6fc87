// The live journal in Chromium's IndexedDB: what one page wrote is there after a reload, under the
// account and canvas it was written for.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Canvas } from '../src/base/model/document';
import type { LiveOp, LiveRecord } from '@kelpdawn/contract';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';

interface PageJournal {
  appendDraft(accountId: string, canvasId: string, canvas: Canvas, ops: LiveOp[]): Promise<LiveRecord>;
  read(accountId: string, canvasId: string): Promise<LiveRecord>;
}

let browser: TestBrowser;
let pages: TestHost;

keepFailureScreenshots();

beforeAll(async () => {
  [browser, pages] = await Promise.all([launchBrowser(), startTestHost({ pages: testPagesDir })]);
});

afterAll(async () => {
  await browser?.close();
  await pages?.stop();
});

async function ready(w: BrowserWindow): Promise<void> {
  await w.page.waitForFunction(() => document.getElementById('status')?.textContent === 'ready');
}

const at = '2026-01-01T00:00:00.000Z';
const board: Canvas = {
  id: 'c1',
  name: 'Board',
  createdAt: at,
  updatedAt: at,
  viewport: { x: 80, y: 80, zoom: 1 },
  items: [{ id: 'i1', type: 'shape', shape: 'rectangle', title: 'Box', x: 0, y: 0, width: 10, height: 10, createdAt: at }],
};

describe('live journal in the browser', () => {
  it('reads a draft back after the page was reloaded, under its account and canvas', async () => {
    const w = await browser.open(pages, 'main', '/live-journal.html');
    await ready(w);
    const ops: LiveOp[] = [{ type: 'set', id: 'i1', fields: { x: 40, title: '画布' } }];
    const written = await w.page.evaluate(
      ([canvas, edit]) => (window as unknown as { liveJournal: PageJournal }).liveJournal.appendDraft('acct-a', 'c1', canvas, edit),
      [board, ops] as const,
    );
    expect(written).toMatchObject({ seq: 0, version: 1, canonical: board, drafts: [{ ops, originals: board.items, observedSeq: 0 }] });

    await w.page.reload();
    await ready(w);
    const [again, otherAccount] = await w.page.evaluate(() => {
      const journal = (window as unknown as { liveJournal: PageJournal }).liveJournal;
      return Promise.all([journal.read('acct-a', 'c1'), journal.read('acct-b', 'c1')]);
    });
    expect(again).toEqual(written);
    expect(otherAccount).toEqual({ seq: 0, assets: [], drafts: [] });
    expect(w.errors).toEqual([]);
  });
});
