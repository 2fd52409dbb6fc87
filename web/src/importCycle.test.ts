// @vitest-environment node
// The lint configuration refuses an import cycle between the services' files: an import planted in a
// file that leads back to it, through the files as they stand, fails the lint that `npm test` runs.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { beforeAll, describe, expect, it } from 'vitest';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const eslint = new ESLint({ cwd: WEB });

async function cycles(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: join(WEB, file) });
  return result.messages.filter((message) => message.ruleId === 'kelpdawn/import-cycle').map((message) => message.message);
}

// Loading the lint configuration (TypeScript's parser and rules) takes seconds on a busy machine.
beforeAll(async () => {
  await eslint.lintText('', { filePath: join(WEB, 'src/services/live/warm-up.ts') });
}, 120_000);

const CONTROLLER = 'services/cloudController';

describe('import cycles', () => {
  it.each<[string, string, string, string[]]>([
    [
      'the outbox watch taking a type from the sync that builds on it',
      `src/${CONTROLLER}/syncWatch.ts`,
      "import type { CanvasSync } from './canvasSync';\nexport type Owner = CanvasSync;\n",
      [`import cycle: ${CONTROLLER}/syncWatch.ts -> ${CONTROLLER}/canvasSync.ts -> ${CONTROLLER}/workspaces.ts -> ${CONTROLLER}/syncWatch.ts`],
    ],
    [
      'the types handing on the controller (a re-export)',
      `src/${CONTROLLER}/types.ts`,
      "export { CloudControllerCore } from './controller';\n",
      [`import cycle: ${CONTROLLER}/types.ts -> ${CONTROLLER}/controller.ts -> ${CONTROLLER}/types.ts`],
    ],
    [
      'the native switch loading the uploads later (a dynamic import)',
      `src/${CONTROLLER}/switching.ts`,
      "export const later = () => import('./uploads');\n",
      [`import cycle: ${CONTROLLER}/switching.ts -> ${CONTROLLER}/uploads.ts -> ${CONTROLLER}/switching.ts`],
    ],
    ['a file importing itself', `src/${CONTROLLER}/rows.ts`, "export * from './rows';\n", [`import cycle: ${CONTROLLER}/rows.ts -> ${CONTROLLER}/rows.ts`]],
  ])('refuses %s', async (_name, file, code, expected) => {
    expect(await cycles(file, code)).toEqual(expected);
  });

  it.each<[string, string, string]>([
    ['the controller importing every owner', `src/${CONTROLLER}/planted.ts`, "export { CloudControllerCore } from './controller';\nexport { SyncWatch } from './syncWatch';\n"],
    ['the transitions importing the outbox watch', `src/${CONTROLLER}/workspaces.ts`, "export type { SyncWatch } from './syncWatch';\n"],
    ['a services file importing a folder beside it', 'src/services/cloudSync/planted.ts', "export { LiveRegistry } from '../live/registry';\n"],
  ])('allows %s', async (_name, file, code) => {
    expect(await cycles(file, code)).toEqual([]);
  });
});
