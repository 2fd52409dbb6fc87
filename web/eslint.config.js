// Lint of the interface: TypeScript's recommended rules, the rules of hooks, the direction of
// imports between the folders of src (lint/importDirection.js), and no import cycles between the
// files of the services (lint/importCycle.js).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { importCycle } from './lint/importCycle.js';
import { importDirection } from './lint/importDirection.js';

const here = path.dirname(fileURLToPath(import.meta.url));

// Pure folders: no React, no DOM, no translation state; Node, Vitest and the stand-in import them.
// The shared contract (web/contract, imported as @kelpdawn/contract) is pure as well.
const PURE = ['model'];
const CONTRACT = '@kelpdawn/contract';

// The layers of src from the bottom up. Each folder lists the folders of its own layer it may
// import; it may import every folder of a lower layer and nothing above. `app` is one folder,
// imported by nobody. src/testing holds the test helpers: tests may import them, product code not.
const LAYERS = [
  ['base', {
    model: [],
    i18n: ['model', 'bridge'],
    bridge: ['model', 'i18n'],
    fonts: ['i18n'],
    ui: ['model', 'i18n', 'bridge'],
    preferences: ['model', 'i18n', 'bridge', 'fonts'],
    defaults: ['model', 'i18n'],
  }],
  ['services', {
    live: [],
    workspace: [],
    packages: [],
    welcome: [],
    cloudSync: ['live', 'workspace'],
    cloudController: ['cloudSync', 'live', 'workspace'],
  }],
  ['board', {
    text: [],
    surface: ['text'],
    editing: ['surface', 'text'],
  }],
  ['features', {
    update: [],
    account: ['update'],
    manager: ['account'],
    sharing: ['account'],
    settings: ['update'],
    sidebar: ['account'],
    collector: [],
    legacy: [],
  }],
  ['app', null],
];

// Page globals the pure folders may not touch.
const PAGE_GLOBALS = ['window', 'document', 'localStorage', 'sessionStorage', 'navigator', 'indexedDB', 'location', 'fetch', 'HTMLElement', 'Element', 'Node'];

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', 'e2e/dist/**', 'test-results/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { 'react-hooks': reactHooks, kelpdawn: { rules: { 'import-direction': importDirection, 'import-cycle': importCycle } } },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    // The page-flag script: a plain script the hosts fill in and run before any page script.
    files: ['shell/**/*.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser, __KELPDAWN_HOST__: 'readonly' } },
    rules: {
      'no-empty': ['error', { allowEmptyCatch: true }],
      '@typescript-eslint/no-unused-vars': ['error', { caughtErrors: 'none' }],
    },
  },
  {
    files: ['lint/**/*.js', 'eslint.config.js', '**/*.mjs'],
    languageOptions: { globals: globals.node },
  },
  {
    // The browser-test harness reports its own failures with their context. Its time bounds
    // scale with the machine: a literal one is a test that fails on a slower machine.
    files: ['e2e/**/*.{ts,mjs}', 'vitest.*.config.ts'],
    rules: {
      'preserve-caught-error': 'off',
      'no-restricted-syntax': [
        'error',
        {
          selector: "Property[key.name=/^(timeout|testTimeout|hookTimeout)$/][value.type='Literal']",
          message: 'Give time bounds as bound(ms) (e2e/harness/time): they scale with the machine.',
        },
        {
          selector: "CallExpression[callee.object.name='AbortSignal'][callee.property.name='timeout'] > Literal",
          message: 'Give time bounds as bound(ms) (e2e/harness/time): they scale with the machine.',
        },
        {
          // it(name, body, ms), it.each(table)(name, body, ms), beforeAll(body, ms) and the like.
          selector: "CallExpression:matches([callee.name=/^(it|test|beforeAll|afterAll|beforeEach|afterEach)$/], [callee.object.name=/^(it|test)$/], [callee.callee.object.name=/^(it|test)$/]) > Literal[raw=/^[0-9_.]+$/]",
          message: 'Give time bounds as bound(ms) (e2e/harness/time): they scale with the machine.',
        },
      ],
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    rules: {
      'kelpdawn/import-direction': [
        'error',
        { root: path.join(here, 'src'), layers: LAYERS, pure: PURE, purePackages: [CONTRACT], onlyFrom: { app: ['app'] }, testHelpers: 'testing' },
      ],
    },
  },
  {
    // The services' files build on each other in one direction: an owner never reaches a file that
    // builds on it, not even for a type (see services/cloudController/README.md).
    files: ['src/services/**/*.{ts,tsx}'],
    rules: { 'kelpdawn/import-cycle': ['error', { root: path.join(here, 'src') }] },
  },
  {
    files: [...PURE.map((folder) => `src/base/${folder}/**/*.{ts,tsx}`), 'contract/**/*.ts'],
    ignores: ['src/**/*.test.{ts,tsx}', 'contract/**/*.test.ts'],
    rules: {
      'no-restricted-globals': ['error', ...PAGE_GLOBALS.map((name) => ({ name, message: 'pure modules do not touch the page' }))],
    },
  },
  {
    // The shared contract stands alone: it imports its own modules only, never the interface's
    // folders or a package, so the stand-in builds on it without the interface.
    files: ['contract/**/*.ts'],
    ignores: ['contract/**/*.test.ts'],
    rules: {
      'no-restricted-imports': ['error', { patterns: [{ regex: '^(?!\\./)', message: 'the contract imports only its own modules' }] }],
    },
  },
);
