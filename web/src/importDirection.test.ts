// @vitest-environment node
// The lint configuration holds the import direction between the interface's folders: a wrong
// import planted in a file fails the lint that `npm test` runs.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { beforeAll, describe, expect, it } from 'vitest';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const eslint = new ESLint({ cwd: WEB });

async function problems(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: join(WEB, file) });
  return result.messages.map((message) => `${message.ruleId}: ${message.message}`);
}

// Loading the lint configuration (TypeScript's parser and rules) takes seconds on a busy machine.
beforeAll(async () => {
  await eslint.lintText('', { filePath: join(WEB, 'src/base/model/warm-up.ts') });
}, 120_000);

describe('import direction', () => {
  it.each<[string, string, string, string[]]>([
    ['the model importing translation state', 'src/base/model/planted.ts', "import { translate } from '../i18n/translate';\nexport const t = translate;\n",
      ['kelpdawn/import-direction: "model" may not import from "i18n" (../i18n/translate)']],
    ['the model importing React', 'src/base/model/planted.ts', "import { useState } from 'react';\nexport const s = useState;\n",
      ['kelpdawn/import-direction: "model" is pure and may not import the package "react"']],
    ['the model touching the page', 'src/base/model/planted.ts', 'export const width = () => window.innerWidth;\n',
      ["no-restricted-globals: Unexpected use of 'window'. pure modules do not touch the page"]],
    ['the board importing the application', 'src/board/surface/planted.ts', "export { App } from '../../app/App';\n",
      ['kelpdawn/import-direction: only "app" may import from "app" (../../app/App)']],
    ['a dynamic import of the application', 'src/services/workspace/planted.ts', "export const load = () => import('../../app/Root');\n",
      ['kelpdawn/import-direction: only "app" may import from "app" (../../app/Root)']],
    ['the bridge importing the workspace store', 'src/base/bridge/planted.ts', "export type { WorkspaceStore } from '../../services/workspace/store';\n",
      ['kelpdawn/import-direction: "bridge" may not import from "workspace" (../../services/workspace/store)']],
    ['the board importing a service', 'src/board/editing/planted.ts', "export type { WorkspaceStore } from '../../services/workspace/store';\n",
      ['kelpdawn/import-direction: "editing" may not import from "workspace": board and services do not import each other (../../services/workspace/store)']],
    ['a dynamic import of a service from the board', 'src/board/surface/planted.ts', "export const load = () => import('../../services/cloudController/controller');\n",
      ['kelpdawn/import-direction: "surface" may not import from "cloudController": board and services do not import each other (../../services/cloudController/controller)']],
    ['a service importing the board', 'src/services/workspace/planted.ts', "export { BoardView } from '../../board/surface/BoardView';\n",
      ['kelpdawn/import-direction: "workspace" may not import from "surface": services and board do not import each other (../../board/surface/BoardView)']],
    ['a service importing a feature', 'src/services/cloudSync/planted.ts', "export { AccountDialog } from '../../features/account/AccountDialog';\n",
      ['kelpdawn/import-direction: "cloudSync" may not import from "account" (../../features/account/AccountDialog)']],
    ['a folder importing a folder of its layer off its line', 'src/services/live/planted.ts', "export { WorkspaceStore } from '../workspace/store';\n",
      ['kelpdawn/import-direction: "live" may not import from "workspace" (../workspace/store)']],
    ['a folder import (its index) against the direction', 'src/base/model/planted.ts', "export * from '../../features/legacy';\n",
      ['kelpdawn/import-direction: "model" may not import from "legacy" (../../features/legacy)']],
    ['a file in a folder the rule does not know', 'src/services/extras/planted.ts', 'export const x = 1;\n',
      ['kelpdawn/import-direction: "services/extras" has no line in the import direction rule (eslint.config.js)']],
    ['a file right under a layer', 'src/features/planted.ts', 'export const x = 1;\n',
      ['kelpdawn/import-direction: "features/planted.ts" has no line in the import direction rule (eslint.config.js)']],
    ['product code importing a test helper', 'src/services/workspace/planted.ts', "export * from '../../testing/fakeShell';\n",
      ['kelpdawn/import-direction: product code may not import the test helpers (../../testing/fakeShell)']],
    ['the contract importing the interface', 'contract/planted.ts', "export { translate } from '../src/base/i18n/translate';\n",
      ["no-restricted-imports: '../src/base/i18n/translate' import is restricted from being used by a pattern. the contract imports only its own modules"]],
    ['the contract importing a package', 'contract/planted.ts', "import { useState } from 'react';\nexport const s = useState;\n",
      ["no-restricted-imports: 'react' import is restricted from being used by a pattern. the contract imports only its own modules"]],
    ['the contract touching the page', 'contract/planted.ts', 'export const width = () => window.innerWidth;\n',
      ["no-restricted-globals: Unexpected use of 'window'. pure modules do not touch the page"]],
  ])('refuses %s', async (_name, file, code, expected) => {
    expect(await problems(file, code)).toEqual(expected);
  });

  it.each<[string, string, string]>([
    ['the application importing anything', 'src/app/planted.ts', "export { WorkspaceStore } from '../services/workspace/store';\nexport { App } from './App';\n"],
    ['the board importing the model and translations', 'src/board/surface/planted.ts', "export { createCanvas } from '../../base/model/document';\nexport { translate } from '../../base/i18n/translate';\n"],
    ['the model importing the model', 'src/base/model/planted.ts', "export { createCanvas } from './document';\n"],
    ['a test importing the test helpers', 'src/services/workspace/planted.test.ts', "export * from '../../testing/fakeShell';\n"],
    ['the model importing the shared contract', 'src/base/model/planted.ts', "export { newId } from '@kelpdawn/contract';\n"],
    ['a feature importing a folder of its layer on its line', 'src/features/manager/planted.ts', "export * from '../account';\n"],
    ['a feature importing the board and the services', 'src/features/sidebar/planted.ts', "export { RichTextEditor } from '../../board/text/RichTextEditor';\nexport { WorkspaceStore } from '../../services/workspace/store';\n"],
    ['the contract importing its own modules', 'contract/planted.ts', "export { newId } from './canvas';\n"],
  ])('allows %s', async (_name, file, code) => {
    expect(await problems(file, code)).toEqual([]);
  });
});
