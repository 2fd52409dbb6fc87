// Work of the board-tools benchmark (bench/board-tools.mjs runs it under Node with an exposed GC):
// pen simplification on long strokes, and undo recording on a 20,000-item canvas.
import { performance } from 'node:perf_hooks';
import type { CanvasItem, Point } from '../src/base/model/document';
import { simplifyWithPasses } from '../src/board/editing/drawing';
import { commitItems, UndoHistories, type ItemsCommitter } from '../src/board/editing/history';
import { searchItems } from '../src/board/editing/itemEdit';
import { count, sizes } from './smoke.mjs';

type Gc = () => void;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(run: () => void, repeats: number): number {
  const samples: number[] = [];
  for (let i = 0; i < count(repeats); i += 1) {
    const start = performance.now();
    run();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

function stroke(kind: 'smooth' | 'noisy' | 'zig-zag', count: number): Point[] {
  let seed = 12345;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  return Array.from({ length: count }, (_, i) => {
    const x = i * 0.4;
    if (kind === 'smooth') return { x, y: Math.sin(i / 200) * 300 };
    if (kind === 'noisy') return { x, y: Math.sin(i / 200) * 300 + (random() - 0.5) * 20 };
    return { x, y: i % 2 === 0 ? 0 : 40 };
  });
}

function canvasItems(count: number): CanvasItem[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `item-${i}`,
    type: 'shape',
    shape: 'rectangle',
    title: `Shape ${i}`,
    x: (i % 200) * 200,
    y: Math.floor(i / 200) * 160,
    width: 160,
    height: 120,
    fill: '#dce5ff',
    stroke: '#526fe8',
    strokeWidth: 2,
    createdAt: '2026-01-01T00:00:00.000Z',
  }));
}

export function run(gc: Gc | undefined): void {
  console.log('board tools: simplifyToLimit (tolerance 0.6; median of 5 runs)');
  for (const samples of sizes([10_000, 100_000])) {
    for (const kind of ['smooth', 'noisy', 'zig-zag'] as const) {
      const points = stroke(kind, samples);
      let report = simplifyWithPasses(points, 0.6);
      const ms = time(() => {
        report = simplifyWithPasses(points, 0.6);
      }, 5);
      console.log(`  ${String(samples).padStart(7)} samples, ${kind.padEnd(7)}: ${ms.toFixed(2).padStart(8)} ms, ${report.passes} passes, ${report.points.length} points`);
    }
  }

  console.log('board tools: commitItems on a 20,000-item canvas (median of 9 runs)');
  const base = canvasItems(20_000);
  const cases: [string, (items: CanvasItem[]) => CanvasItem[]][] = [
    ['move one item', (items) => items.map((item, i) => (i === 10_000 ? { ...item, x: item.x + 5 } : item))],
    ['move 1,000 items', (items) => items.map((item, i) => (i < 1_000 ? { ...item, x: item.x + 5 } : item))],
    ['delete 1,000 items', (items) => items.slice(1_000)],
  ];
  for (const [name, edit] of cases) {
    const ms = time(() => {
      let items = base;
      const histories = new UndoHistories();
      const target: ItemsCommitter = { items: () => items, replace: (_id, next) => void (items = next) };
      const next = edit(items);
      commitItems(histories, target, 'c', next, true);
    }, 9);
    console.log(`  ${name.padEnd(20)}: ${ms.toFixed(2).padStart(8)} ms`);
  }

  console.log('board tools: item search on a 20,000-item canvas, one keystroke (median of 9 runs)');
  const words = canvasItems(20_000).map((item, i) => ({ ...item, content: `Note ${i} about ${['sea', 'kelp', 'dawn', 'reef'][i % 4]} and more text`, url: i % 7 === 0 ? `https://example.com/page/${i}` : undefined }));
  const first = performance.now();
  searchItems(words, 's');
  console.log(`  first keystroke (search texts built): ${(performance.now() - first).toFixed(2).padStart(8)} ms`);
  for (const text of ['s', 'sh', 'shape 19', 'kelp', 'example.com/page/7', 'no such words']) {
    let found = 0;
    const ms = time(() => {
      found = searchItems(words, text).length;
    }, 9);
    console.log(`  "${text}"${' '.repeat(Math.max(0, 20 - text.length))}: ${ms.toFixed(2).padStart(8)} ms, ${found} found`);
  }
  const plain = time(() => {
    words.filter((item) => [item.title, item.content, item.linkDescription, item.url].map((part) => part ?? '').join(' ').toLowerCase().includes('kelp'));
  }, 9);
  console.log(`  "kelp" rebuilding every item's text: ${plain.toFixed(2).padStart(8)} ms`);
  const moved = words.map((item, i) => (i === 500 ? { ...item, title: 'Renamed' } : item));
  const edited = time(() => void searchItems(moved, 'kelp'), 9);
  console.log(`  after one item changed: ${edited.toFixed(2).padStart(8)} ms`);

  if (!gc) {
    console.log('board tools: heap per undo step skipped (run with --expose-gc)');
    return;
  }
  let items = base;
  const histories = new UndoHistories();
  const target: ItemsCommitter = { items: () => items, replace: (_id, next) => void (items = next) };
  gc();
  const before = process.memoryUsage().heapUsed;
  for (let step = 0; step < 80; step += 1) {
    const moved = step % 20_000;
    commitItems(histories, target, 'c', items.map((item, i) => (i === moved ? { ...item, x: item.x + 1 } : item)), true);
  }
  gc();
  const after = process.memoryUsage().heapUsed;
  console.log(`board tools: heap per retained step (80 single-item moves): ${((after - before) / 80 / 1024).toFixed(1)} KiB`);
}
