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
  await eslint.lintText('', { filePath: join(WEB, 'src/model/warm-up.ts') });
}, 120_000);

describe('import direction', () => {
  it.each<[string, string, string, string[]]>([
    ['the model importing translation state', 'src/model/planted.ts', "import { translate } from '../i18n/translate';\nexport const t = translate;\n",
      ['kelpdawn/import-direction: "model" may not import from "i18n" (../i18n/translate)']],
    ['the model importing React', 'src/model/planted.ts', "import { useState } from 'react';\nexport const s = useState;\n",
      ['kelpdawn/import-direction: "model" is pure and may not import the package "react"']],
    ['the model touching the page', 'src/model/planted.ts', 'export const width = () => window.innerWidth;\n',
      ["no-restricted-globals: Unexpected use of 'window'. pure modules do not touch the page"]],
    ['the board importing the application', 'src/board/planted.ts', "export { App } from '../app/App';\n",
      ['kelpdawn/import-direction: only "app" may import from "app" (../app/App)']],
    ['a dynamic import of the application', 'src/workspace/planted.ts', "export const load = () => import('../app/Root');\n",
      ['kelpdawn/import-direction: only "app" may import from "app" (../app/Root)']],
    ['the bridge importing the workspace store', 'src/bridge/planted.ts', "export type { WorkspaceStore } from '../workspace/store';\n",
      ['kelpdawn/import-direction: "bridge" may not import from "workspace" (../workspace/store)']],
  ])('refuses %s', async (_name, file, code, expected) => {
    expect(await problems(file, code)).toEqual(expected);
  });

  it.each<[string, string, string]>([
    ['the application importing anything', 'src/app/planted.ts', "export { WorkspaceStore } from '../workspace/store';\nexport { App } from './App';\n"],
    ['the board importing the model and translations', 'src/board/planted.ts', "export { createCanvas } from '../model/document';\nexport { translate } from '../i18n/translate';\n"],
    ['the model importing the model', 'src/model/planted.ts', "export { createCanvas } from './document';\n"],
  ])('allows %s', async (_name, file, code) => {
    expect(await problems(file, code)).toEqual([]);
  });
});
