// npm run bench [-- <name> ...]: a name with a browser benchmark (e2e/bench/<name>.bench.ts) runs
// through the browser harness (interface build, test hosts, Chromium); any other name is a
// benchmark file filter for Vitest's bench mode (bench/<name>.bench.ts). No name runs them all.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const names = process.argv.slice(2);
const browser = names.filter((name) => existsSync(resolve(web, `e2e/bench/${name}.bench.ts`)));
const pure = names.filter((name) => !browser.includes(name));

function run(command, args) {
  const result = spawnSync(command, args, { cwd: web, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

if (names.length === 0 || pure.length > 0) run(resolve(web, 'node_modules/.bin/vitest'), ['bench', '--run', ...pure]);
if (names.length === 0 || browser.length > 0) run(process.execPath, [resolve(web, 'e2e/run.mjs'), '--bench', ...browser]);
