// npm run bench [-- <name> ...]: a name with a script of its own (bench/<name>.mjs, exporting
// run(scratchFolder)) runs it; a name with a browser benchmark (e2e/bench/<name>.bench.ts) runs
// through the browser harness (interface build, test hosts, Chromium); any other name is a
// benchmark file filter for Vitest's bench mode (bench/<name>.bench.ts); a name with both a Node and
// a browser form runs both. No name runs them all; --scripts runs every script alone. A script that
// fails is named and the others still run.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const scriptsOnly = process.argv[2] === '--scripts';
const names = scriptsOnly ? [] : process.argv.slice(2);
const all = names.length === 0 && !scriptsOnly;
// The scripts of bench/ that are not benchmarks: this runner and the pieces the benchmarks share.
const HELPERS = new Set(['run', 'support', 'smoke']);
const scripted = all || scriptsOnly
  ? readdirSync(resolve(web, 'bench')).filter((f) => f.endsWith('.mjs') && !HELPERS.has(f.slice(0, -4))).map((f) => f.slice(0, -4))
  : names.filter((name) => !HELPERS.has(name) && existsSync(resolve(web, `bench/${name}.mjs`)));
const browser = names.filter((name) => !scripted.includes(name) && existsSync(resolve(web, `e2e/bench/${name}.bench.ts`)));
// A name with both forms (bench/<name>.bench.ts in Node and a browser one) runs both.
const pure = names.filter((name) => !scripted.includes(name) && (!browser.includes(name) || existsSync(resolve(web, `bench/${name}.bench.ts`))));

// The kinds that failed: each kind runs even when one before it failed.
const failed = [];
function run(what, command, args) {
  const result = spawnSync(command, args, { cwd: web, stdio: 'inherit' });
  if (result.status !== 0) failed.push(what);
}

if (all || pure.length > 0) run('the Node benchmarks (bench/*.bench.ts)', resolve(web, 'node_modules/.bin/vitest'), ['bench', '--run', ...pure]);
if (all || browser.length > 0) run('the browser benchmarks (e2e/bench/*.bench.ts)', process.execPath, [resolve(web, 'e2e/run.mjs'), '--bench', ...browser]);
if (scripted.length > 0) {
  const scratch = mkdtempSync(join(tmpdir(), 'kd-web-bench-'));
  try {
    for (const name of scripted) {
      try {
        await (await import(pathToFileURL(resolve(web, `bench/${name}.mjs`)).href)).run(scratch);
      } catch (error) {
        console.error(`bench/${name}.mjs failed:`, error);
        failed.push(`bench/${name}.mjs`);
      }
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}
if (failed.length > 0) {
  console.error(`npm run bench: failed: ${failed.join(', ')}`);
  process.exit(1);
}
