// @vitest-environment node
// Live operations on large canvases: comparing, applying and composing with pending drafts, and
// bringing a long backlog of drafts up to a server change.
import { bench, describe } from 'vitest';
import { count, once, sizes } from './smoke.mjs';
import type { Canvas, CanvasItem } from '../src/base/model/document';
import {
  advanceDrafts,
  applyOps,
  composeProject,
  diffCanvas,
  makeDraft,
  rebaseFirstDraft,
  type LiveDraft,
  type LiveOp,
  type LiveRecord,
} from '@kelpdawn/contract';

function boardOf(count: number): Canvas {
  const items: CanvasItem[] = Array.from({ length: count }, (_, index) => ({
    id: `item-${index}`,
    type: index % 3 === 0 ? 'text' : 'shape',
    shape: 'rectangle',
    title: `Item ${index}`,
    x: (index % 100) * 40,
    y: Math.floor(index / 100) * 40,
    width: 30,
    height: 30,
    createdAt: '2026-01-01T00:00:00.000Z',
    content: index % 3 === 0 ? `Note ${index}` : undefined,
    fill: '#dce5ff',
  })) as CanvasItem[];
  return { id: 'bench', name: 'Bench', createdAt: '', updatedAt: '', items, viewport: { x: 0, y: 0, zoom: 1 } };
}

/** A move of `count` items spread over the canvas (a dragged selection). */
function moved(canvas: Canvas, count: number): Canvas {
  const step = Math.max(1, Math.floor(canvas.items.length / count));
  const items = canvas.items.slice();
  for (let k = 0; k < count; k += 1) {
    const index = (k * step) % items.length;
    items[index] = { ...items[index], x: items[index].x + 5, y: items[index].y + 5 };
  }
  return { ...canvas, items };
}

/** `count` items brought to the front. */
function raised(canvas: Canvas, count: number): Canvas {
  const step = Math.max(1, Math.floor(canvas.items.length / count));
  const chosen = new Set<number>();
  for (let k = 0; k < count; k += 1) chosen.add((k * step) % canvas.items.length);
  const front = canvas.items.filter((_, index) => chosen.has(index));
  return { ...canvas, items: [...canvas.items.filter((_, index) => !chosen.has(index)), ...front] };
}

/** `count` drafts of one small move each, made one after another. */
function backlog(canvas: Canvas, count: number): LiveDraft[] {
  const drafts: LiveDraft[] = [];
  for (let k = 0; k < count; k += 1) {
    const id = canvas.items[(k * 7919) % canvas.items.length].id;
    drafts.push({ ...makeDraft(canvas, [{ type: 'set', id, fields: { x: k, y: k } }]), observedSeq: 1 });
  }
  return drafts;
}

for (const size of sizes([2_000, 20_000])) {
  const board = boardOf(size);
  describe(`${size.toLocaleString('en')} items`, () => {
    for (const edits of sizes([1, 100, 1_000])) {
      const after = moved(board, edits);
      const front = raised(board, edits);
      const moveOps = diffCanvas(board, after);
      const raiseOps = diffCanvas(board, front);
      const record: LiveRecord = { seq: 1, canonical: board, assets: [], drafts: backlog(board, edits) };
      bench(`diffCanvas: ${edits} moved`, () => {
        diffCanvas(board, after);
      }, once());
      bench(`diffCanvas: ${edits} raised`, () => {
        diffCanvas(board, front);
      }, once());
      bench(`applyOps: ${edits} moved`, () => {
        applyOps(board, moveOps);
      }, once());
      bench(`applyOps: ${edits} raised`, () => {
        applyOps(board, raiseOps);
      }, once());
      bench(`composeProject: ${edits} drafts`, () => {
        composeProject(record);
      }, once());
    }
  });
}

const BACKLOG_ITEMS = count(20_000, 2_000);
const BACKLOG_DRAFTS = count(1_000, 10);
const drafted = BACKLOG_DRAFTS.toLocaleString('en');

describe(`backlogs on ${BACKLOG_ITEMS.toLocaleString('en')} items`, () => {
  const board = boardOf(BACKLOG_ITEMS);
  const drafts = backlog(board, BACKLOG_DRAFTS);
  const own = drafts[0];
  const ownChange = { seq: 2, mutationId: own.mutationId, ops: own.ops };
  const otherChange = { seq: 2, mutationId: 'other', ops: [{ type: 'remove', id: board.items[5].id }] as LiveOp[] };
  const bigOps: LiveOp[] = diffCanvas(board, moved(board, BACKLOG_DRAFTS));
  const big = { ...makeDraft(board, bigOps), observedSeq: 1 };

  bench(`advanceDrafts: own change, ${drafted} drafts`, () => {
    advanceDrafts({ seq: 2, canonical: board, assets: [], drafts: drafts.slice() }, ownChange);
  }, once());
  bench(`advanceDrafts: another's removal, ${drafted} drafts`, () => {
    advanceDrafts({ seq: 2, canonical: board, assets: [], drafts: drafts.slice() }, otherChange);
  }, once());
  bench(`rebase of the first draft, ${drafted} drafts`, () => {
    rebaseFirstDraft({ seq: 2, canonical: board, assets: [], drafts: drafts.slice() });
  }, once());
  bench(`rebase of one draft of ${drafted} operations`, () => {
    rebaseFirstDraft({ seq: 2, canonical: board, assets: [], drafts: [big] });
  }, once());
  bench(`composeProject: one draft of ${drafted} operations`, () => {
    composeProject({ canonical: board, drafts: [big] });
  }, once());
});
