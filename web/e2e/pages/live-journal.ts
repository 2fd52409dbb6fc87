// The live journal in the browser's own IndexedDB: the suite writes drafts, reloads the page and
// reads the records back through these functions.
import type { Canvas } from '../../src/base/model/document';
import { LiveJournal } from '../../src/services/live/journal';
import { makeDraft } from '@kelpdawn/contract';
import type { LiveOp, LiveRecord } from '@kelpdawn/contract';

async function withJournal<T>(accountId: string, canvasId: string, run: (journal: LiveJournal) => Promise<T>): Promise<T> {
  const journal = new LiveJournal([accountId, canvasId]);
  try {
    return await run(journal);
  } finally {
    journal.close();
  }
}

const api = {
  /** Appends one draft of the operations (the canvas becomes the canonical one when none is held). */
  appendDraft(accountId: string, canvasId: string, canvas: Canvas, ops: LiveOp[]): Promise<LiveRecord> {
    return withJournal(accountId, canvasId, (journal) =>
      journal.change((record) => {
        record.canonical ??= canvas;
        record.drafts.push({ ...makeDraft(record.canonical, ops), observedSeq: record.seq });
      }),
    );
  },
  read(accountId: string, canvasId: string): Promise<LiveRecord> {
    return withJournal(accountId, canvasId, (journal) => journal.read());
  },

  /** Benchmark set-up: a canvas of `size` items with `backlog` pending drafts of one move each. */
  async seed(canvasId: string, size: number, backlog: number): Promise<void> {
    const at = '2026-01-01T00:00:00.000Z';
    const items = Array.from({ length: size }, (_, index) => ({
      id: `item-${index}`,
      type: 'shape' as const,
      shape: 'rectangle' as const,
      title: `Item ${index}`,
      x: (index % 100) * 40,
      y: Math.floor(index / 100) * 40,
      width: 30,
      height: 30,
      createdAt: at,
      fill: '#dce5ff',
    }));
    const canvas: Canvas = { id: canvasId, name: 'Bench', createdAt: at, updatedAt: at, items, viewport: { x: 0, y: 0, zoom: 1 } };
    const drafts = Array.from({ length: backlog }, (_, k) => ({
      ...makeDraft(canvas, [{ type: 'set', id: items[(k * 7919) % size].id, fields: { x: k, y: k } }]),
      observedSeq: 1,
    }));
    bench.set(canvasId, { canvas, backlog });
    await withJournal('bench', canvasId, (journal) =>
      journal.change((record) => {
        record.seq = 1;
        record.canonical = canvas;
        record.drafts = drafts;
      }),
    );
  },

  /**
   * One change appending a draft (a move of one item, or raising the first item to the front, which
   * stores every item id); the draft appended by the previous call is replaced, so the backlog stays.
   * Gives the stored record's size in bytes of JSON.
   */
  async append(canvasId: string, kind: 'move' | 'raise'): Promise<number> {
    const seeded = bench.get(canvasId);
    if (seeded === undefined) throw new Error('not seeded');
    const { canvas, backlog } = seeded;
    const ops: LiveOp[] =
      kind === 'move'
        ? [{ type: 'set', id: canvas.items[1].id, fields: { x: 7 } }]
        : [{ type: 'order', ids: [...canvas.items.slice(1), canvas.items[0]].map((item) => item.id) }];
    const draft = { ...makeDraft(canvas, ops), observedSeq: 1 };
    const journal = journals.get(canvasId) ?? new LiveJournal(['bench', canvasId]);
    journals.set(canvasId, journal);
    const record = await journal.change((stored) => {
      stored.drafts.length = backlog;
      stored.drafts.push(draft);
    });
    return new TextEncoder().encode(JSON.stringify(record)).length;
  },
};

const bench = new Map<string, { canvas: Canvas; backlog: number }>();
const journals = new Map<string, LiveJournal>();

(window as unknown as { liveJournal: typeof api }).liveJournal = api;
document.getElementById('status')!.textContent = 'ready';
