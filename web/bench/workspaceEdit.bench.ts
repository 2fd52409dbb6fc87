// Page time per edit of a large workspace: the normalising pass every edit runs, the emergency
// copy's text (normalise, JSON) written 200 ms after the first unsaved edit, and the size check of
// the account workspace's canvases every edit runs, against measuring the whole canvas's text.
import { bench, describe } from 'vitest';
import { createCanvas, createNote, normalizeWorkspace, type Canvas, type Workspace } from '../src/base/model/document';
import { outgrowsCloudLimit } from '../src/services/workspace/store';

const TARGET_BYTES = 8 * 1024 * 1024;

function largeWorkspace(): Workspace {
  const canvas = createCanvas('bench');
  const text = '笔记内容 lorem ipsum '.repeat(20);
  while (JSON.stringify(canvas).length < TARGET_BYTES) {
    for (let index = 0; index < 500; index += 1) canvas.items.push(createNote('Note', text, { x: index, y: index }));
  }
  return { schemaVersion: 2, activeProjectId: canvas.id, projects: [canvas] };
}

const workspace = largeWorkspace();
let edits = 0;

function edited(): Workspace {
  edits += 1;
  const [canvas] = workspace.projects;
  return { ...workspace, projects: [{ ...canvas, name: `bench ${edits}` }] };
}

describe(`edit of a ${(JSON.stringify(workspace).length / 1048576).toFixed(1)} MiB workspace`, () => {
  bench('normalise (every edit)', () => {
    normalizeWorkspace(edited());
  });
  bench('emergency copy text (normalise + JSON)', () => {
    JSON.stringify(normalizeWorkspace(edited()));
  });
});

// The size check on the edits a user makes most: a keystroke in a long note, moving one item of
// many, panning (a viewport change). Each edit is a fresh object, as the board makes them.
const NOTE_CHARS = 2_000_000;
const longNote: Workspace = (() => {
  const canvas = createCanvas('long note');
  canvas.items.push(createNote('Long', 'x'.repeat(NOTE_CHARS), { x: 0, y: 0 }));
  for (let index = 0; index < 2_000; index += 1) canvas.items.push(createNote('Note', 'short', { x: index, y: 0 }));
  return { schemaVersion: 2, activeProjectId: canvas.id, projects: [canvas] };
})();
const manyItems: Workspace = (() => {
  const canvas = createCanvas('many items');
  for (let index = 0; index < 20_000; index += 1) canvas.items.push(createNote('Note', `note ${index}`, { x: index, y: 0 }));
  return { schemaVersion: 2, activeProjectId: canvas.id, projects: [canvas] };
})();
let keystrokes = 0;
function withCanvas(workspace: Workspace, change: (canvas: Canvas) => Canvas): Workspace {
  return { ...workspace, projects: workspace.projects.map(change) };
}
const typed = () => withCanvas(longNote, (canvas) => ({ ...canvas, items: canvas.items.map((item, index) => (index === 0 ? { ...item, content: `${'x'.repeat(NOTE_CHARS - 1)}${keystrokes++ % 10}` } : item)) }));
const moved = () => withCanvas(manyItems, (canvas) => ({ ...canvas, items: canvas.items.map((item, index) => (index === 10_000 ? { ...item, x: item.x + (keystrokes++ % 7) } : item)) }));
const panned = () => withCanvas(manyItems, (canvas) => ({ ...canvas, viewport: { ...canvas.viewport, x: keystrokes++ } }));
const wholeText = (workspace: Workspace) => new TextEncoder().encode(JSON.stringify(workspace.projects[0])).length;

describe('size check of the edited canvas', () => {
  // Warm the remembered sizes as the first edit after a load does.
  outgrowsCloudLimit({ ...longNote, projects: [] }, longNote);
  outgrowsCloudLimit({ ...manyItems, projects: [] }, manyItems);
  bench('a keystroke in a 2,000,000-character note', () => {
    outgrowsCloudLimit(longNote, typed());
  });
  bench('the same, measuring the whole canvas text', () => {
    wholeText(typed());
  });
  bench('moving one of 20,000 items', () => {
    outgrowsCloudLimit(manyItems, moved());
  });
  bench('the same, measuring the whole canvas text', () => {
    wholeText(moved());
  });
  bench('panning a canvas of 20,000 items', () => {
    outgrowsCloudLimit(manyItems, panned());
  });
  bench('the same, measuring the whole canvas text', () => {
    wholeText(panned());
  });
});
