// ESLint rule that refuses an import cycle: a file that imports a file which, directly or through
// others under the root, imports it back. Type imports count the same: a type taken from a file
// that builds on this one ties the two into one loop all the same.
//
// The file being linted is read from its syntax tree (static imports, re-exports, dynamic imports);
// the files it reaches are read from disk with TypeScript's import scanner and kept for the run. Each
// import that starts a way back is reported with the shortest such way.
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

const EXTENSIONS = ['.ts', '.tsx'];

/** The file a relative import names: the path itself, with an extension, or a folder's index. */
function resolveImport(from, source) {
  if (!source.startsWith('.')) return undefined;
  const base = path.resolve(path.dirname(from), source);
  const candidates = [base, ...EXTENSIONS.map((extension) => base + extension), ...EXTENSIONS.map((extension) => path.join(base, `index${extension}`))];
  return candidates.find((candidate) => EXTENSIONS.includes(path.extname(candidate)) && fs.existsSync(candidate) && fs.statSync(candidate).isFile());
}

/** file -> { mtimeMs, imports }: what each file on disk imports, read once while it is unchanged. */
const scanned = new Map();

function importsOf(file) {
  let mtimeMs;
  try {
    mtimeMs = fs.statSync(file).mtimeMs;
  } catch {
    return [];
  }
  const kept = scanned.get(file);
  if (kept !== undefined && kept.mtimeMs === mtimeMs) return kept.imports;
  const { importedFiles } = ts.preProcessFile(fs.readFileSync(file, 'utf8'), true, true);
  const imports = [...new Set(importedFiles.map((entry) => resolveImport(file, entry.fileName)).filter((target) => target !== undefined))];
  scanned.set(file, { mtimeMs, imports });
  return imports;
}

/** The shortest way of imports from `start` to `goal` within `root`, both ends included; undefined when there is none. */
function wayBack(start, goal, root) {
  const cameFrom = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const file = queue.shift();
    if (file === goal) {
      const way = [];
      for (let step = file; step !== null; step = cameFrom.get(step)) way.unshift(step);
      return way;
    }
    for (const next of importsOf(file)) {
      if (cameFrom.has(next) || path.relative(root, next).startsWith('..')) continue;
      cameFrom.set(next, file);
      queue.push(next);
    }
  }
  return undefined;
}

/** @type {import('eslint').Rule.RuleModule} */
export const importCycle = {
  meta: {
    type: 'problem',
    docs: { description: 'Refuses imports that lead back to the importing file' },
    schema: [
      {
        type: 'object',
        properties: { root: { type: 'string' } },
        required: ['root'],
        additionalProperties: false,
      },
    ],
    messages: {
      cycle: 'import cycle: {{way}}',
    },
  },
  create(context) {
    const root = path.resolve(context.options[0].root);
    const filename = path.resolve(context.filename);
    if (path.relative(root, filename).startsWith('..')) return {};
    const name = (file) => path.relative(root, file).split(path.sep).join('/');

    function check(node, sourceNode) {
      if (!sourceNode || sourceNode.type !== 'Literal' || typeof sourceNode.value !== 'string') return;
      const target = resolveImport(filename, sourceNode.value);
      if (target === undefined || path.relative(root, target).startsWith('..')) return;
      const way = target === filename ? [filename] : wayBack(target, filename, root);
      if (way === undefined) return;
      context.report({ node, messageId: 'cycle', data: { way: [filename, ...way].map(name).join(' -> ') } });
    }

    return {
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source),
    };
  },
};
