// ESLint rule that holds the direction of imports between the top folders of web/src.
//
// Each top folder (model, bridge, i18n, board, app, ...) lists the folders it may import from; the
// rule resolves every relative import (static, re-export, dynamic) against the importing file and
// reports one that crosses into a folder the importer may not see. Pure folders also may not
// import packages (React, DOM helpers, ...): they must load in Node without a page.
import path from 'node:path';

/** @type {import('eslint').Rule.RuleModule} */
export const importDirection = {
  meta: {
    type: 'problem',
    docs: { description: 'Holds the import direction between the folders of the interface' },
    schema: [
      {
        type: 'object',
        properties: {
          root: { type: 'string' },
          rules: { type: 'object', additionalProperties: { type: 'array', items: { type: 'string' } } },
          pure: { type: 'array', items: { type: 'string' } },
          onlyFrom: { type: 'object', additionalProperties: { type: 'array', items: { type: 'string' } } },
        },
        required: ['root'],
        additionalProperties: false,
      },
    ],
    messages: {
      forbidden: '"{{from}}" may not import from "{{to}}" ({{source}})',
      onlyFrom: 'only {{allowed}} may import from "{{to}}" ({{source}})',
      purePackage: '"{{from}}" is pure and may not import the package "{{source}}"',
    },
  },
  create(context) {
    const options = context.options[0] ?? {};
    const root = path.resolve(options.root);
    const rules = options.rules ?? {};
    const pure = new Set(options.pure ?? []);
    const onlyFrom = options.onlyFrom ?? {};
    const filename = path.resolve(context.filename);
    const relative = path.relative(root, filename);
    if (relative.startsWith('..') || path.isAbsolute(relative)) return {};
    const parts = relative.split(path.sep);
    // Files right under the root (the page entry, type declarations) belong to the folder "".
    const from = parts.length > 1 ? parts[0] : '';
    // Tests of a pure folder may use the test runner; the folder rules hold for them all the same.
    const isTest = /\.test\.tsx?$/.test(filename);

    function folderOf(source) {
      const target = path.relative(root, path.resolve(path.dirname(filename), source));
      if (target.startsWith('..') || path.isAbsolute(target)) return undefined;
      const segments = target.split(path.sep);
      return segments.length > 1 ? segments[0] : '';
    }

    function check(node, sourceNode) {
      if (!sourceNode || sourceNode.type !== 'Literal' || typeof sourceNode.value !== 'string') return;
      const source = sourceNode.value;
      if (!source.startsWith('.')) {
        if (pure.has(from) && !isTest) context.report({ node, messageId: 'purePackage', data: { from, source } });
        return;
      }
      const to = folderOf(source);
      if (to === undefined || to === from) return;
      const only = onlyFrom[to];
      if (only && !only.includes(from)) {
        context.report({ node, messageId: 'onlyFrom', data: { allowed: only.map((f) => `"${f}"`).join(', '), to, source } });
        return;
      }
      const allowed = rules[from];
      if (allowed && !allowed.includes(to)) context.report({ node, messageId: 'forbidden', data: { from, to, source } });
    }

    return {
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source),
    };
  },
};
