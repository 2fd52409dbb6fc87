// ESLint rule that holds the direction of imports between the folders of web/src.
//
// web/src is grouped into layers, each a folder of folders (base/model, services/live, ...); a layer
// given as `null` is one folder itself (app). Every folder has a line: the folders of its own layer
// it may import. A folder may import any folder of a lower layer and none of a higher one. Files
// right under web/src (the version) are below every layer and import nothing. The rule resolves
// every relative import (static, re-export, dynamic; a folder import means its index) against the
// importing file and reports one that crosses against these lines, a file in a folder that has no
// line, and product code that imports the test helpers. Two layers named apart import nothing of
// each other, whichever is lower (the board and the services: the board gets what it shows from
// the views above it). Pure folders also may not import packages (React, DOM helpers, ...) other
// than the ones named pure: they must load in Node without a page.
import fs from 'node:fs';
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
          layers: {
            type: 'array',
            items: {
              type: 'array',
              minItems: 2,
              maxItems: 2,
              items: [{ type: 'string' }, { anyOf: [{ type: 'null' }, { type: 'object', additionalProperties: { type: 'array', items: { type: 'string' } } }] }],
            },
          },
          pure: { type: 'array', items: { type: 'string' } },
          purePackages: { type: 'array', items: { type: 'string' } },
          onlyFrom: { type: 'object', additionalProperties: { type: 'array', items: { type: 'string' } } },
          apart: { type: 'array', items: { type: 'array', minItems: 2, maxItems: 2, items: { type: 'string' } } },
          testHelpers: { type: 'string' },
        },
        required: ['root', 'layers'],
        additionalProperties: false,
      },
    ],
    messages: {
      forbidden: '"{{from}}" may not import from "{{to}}" ({{source}})',
      onlyFrom: 'only {{allowed}} may import from "{{to}}" ({{source}})',
      apart: '"{{from}}" may not import from "{{to}}": {{fromLayer}} and {{toLayer}} do not import each other ({{source}})',
      purePackage: '"{{from}}" is pure and may not import the package "{{source}}"',
      testHelper: 'product code may not import the test helpers ({{source}})',
      noLine: '"{{folder}}" has no line in the import direction rule (eslint.config.js)',
    },
  },
  create(context) {
    const options = context.options[0] ?? {};
    const root = path.resolve(options.root);
    const pure = new Set(options.pure ?? []);
    const purePackages = new Set(options.purePackages ?? []);
    const onlyFrom = options.onlyFrom ?? {};
    const testHelpers = options.testHelpers;
    // folder name -> { layer index, its layer's name, the folders of its layer it may import }
    const lines = new Map();
    const layerFolders = new Map();
    (options.layers ?? []).forEach(([layer, folders], index) => {
      layerFolders.set(layer, folders);
      if (folders === null) lines.set(layer, { index, layer, siblings: [] });
      else for (const [folder, siblings] of Object.entries(folders)) lines.set(folder, { index, layer, siblings });
    });
    const apart = new Set((options.apart ?? []).flatMap(([a, b]) => [`${a}\n${b}`, `${b}\n${a}`]));

    const filename = path.resolve(context.filename);
    const relative = path.relative(root, filename);
    if (relative.startsWith('..') || path.isAbsolute(relative)) return {};
    // Tests may use the test runner and the test helpers; the folder rules hold for them all the same.
    const isTest = /\.test\.tsx?$/.test(filename);

    // The folder a path under the root belongs to: "" for files right under the root, the test
    // helpers' folder, a layer that is one folder, or a folder of a layer. `undefined` when the
    // path lies in no folder of the rule (its name is then the unknown folder).
    function folderOf(segments) {
      if (segments.length === 1) return { name: '' };
      const [top, second] = segments;
      if (top === testHelpers) return { name: top };
      if (!layerFolders.has(top)) return { unknown: top };
      const folders = layerFolders.get(top);
      if (folders === null) return { name: top };
      if (segments.length === 2 || !Object.hasOwn(folders, second)) return { unknown: `${top}/${second}` };
      return { name: second };
    }

    const own = folderOf(relative.split(path.sep));

    function targetOf(source) {
      const absolute = path.resolve(path.dirname(filename), source);
      const target = path.relative(root, absolute);
      if (target.startsWith('..') || path.isAbsolute(target)) return undefined;
      const segments = target === '' ? [] : target.split(path.sep);
      // A folder import means the folder's index module.
      if (fs.existsSync(absolute) && fs.statSync(absolute).isDirectory()) segments.push('index');
      return folderOf(segments);
    }

    function allowed(from, to) {
      if (to === from || to === '') return true;
      if (from === '') return false;
      if (from === testHelpers) return true;
      const a = lines.get(from);
      const b = lines.get(to);
      return b.index < a.index || (b.index === a.index && a.siblings.includes(to));
    }

    function check(node, sourceNode) {
      if (own.name === undefined) return;
      if (!sourceNode || sourceNode.type !== 'Literal' || typeof sourceNode.value !== 'string') return;
      const from = own.name;
      const source = sourceNode.value;
      if (!source.startsWith('.')) {
        if (pure.has(from) && !isTest && !purePackages.has(source)) context.report({ node, messageId: 'purePackage', data: { from, source } });
        return;
      }
      const target = targetOf(source);
      if (target === undefined) return;
      if (target.name === undefined) {
        context.report({ node, messageId: 'noLine', data: { folder: target.unknown } });
        return;
      }
      const to = target.name;
      if (to === testHelpers) {
        if (!isTest && from !== testHelpers) context.report({ node, messageId: 'testHelper', data: { source } });
        return;
      }
      const only = onlyFrom[to];
      if (only && to !== from && !only.includes(from)) {
        context.report({ node, messageId: 'onlyFrom', data: { allowed: only.map((f) => `"${f}"`).join(', '), to, source } });
        return;
      }
      const fromLayer = lines.get(from)?.layer;
      const toLayer = lines.get(to)?.layer;
      if (apart.has(`${fromLayer}\n${toLayer}`)) {
        context.report({ node, messageId: 'apart', data: { from, to, fromLayer, toLayer, source } });
        return;
      }
      if (!allowed(from, to)) context.report({ node, messageId: 'forbidden', data: { from, to, source } });
    }

    return {
      Program: (node) => {
        if (own.name === undefined) context.report({ node, messageId: 'noLine', data: { folder: own.unknown } });
      },
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source),
    };
  },
};
