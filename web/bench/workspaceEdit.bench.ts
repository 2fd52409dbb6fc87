// Page time per edit of a large workspace: the normalising pass every edit runs, and the
// emergency copy's text (normalise, JSON) written 200 ms after the first unsaved edit.
import { bench, describe } from 'vitest';
import { count, once } from './smoke.mjs';
import { createCanvas, createNote, normalizeWorkspace, type Workspace } from '../src/base/model/document';

const TARGET_BYTES = count(8 * 1024 * 1024, 64 * 1024);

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
  }, once());
  bench('emergency copy text (normalise + JSON)', () => {
    JSON.stringify(normalizeWorkspace(edited()));
  }, once());
});
