// npm run e2e [-- <suite name> ...]: builds the interface and the test pages where their sources
// changed since the last build (the native build builds the interface too), type-checks, then runs
// the suites (Vitest, e2e/*.e2e.ts) against test hosts, the stand-in and Debian's Chromium. The test
// host comes from the native build (build/bin/kdtesthost).
// npm run bench (--bench): the same, for the browser benchmarks (e2e/bench/*.bench.ts).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repo = resolve(web, '..');
const build = process.env.KD_BUILD_DIR ? resolve(repo, process.env.KD_BUILD_DIR) : resolve(repo, 'build');

function run(what, command, args) {
  const result = spawnSync(command, args, { cwd: web, stdio: 'inherit' });
  if (result.status !== 0) {
    console.error(`e2e: ${what} failed`);
    process.exit(result.status ?? 1);
  }
}

/** The newest modification time under the given files and folders (0 when none exists). */
function newest(paths) {
  let latest = 0;
  const visit = (path) => {
    let info;
    try {
      info = statSync(path);
    } catch {
      return;
    }
    if (info.isDirectory()) {
      for (const name of readdirSync(path)) if (name !== 'node_modules' && name !== 'dist') visit(join(path, name));
    } else {
      latest = Math.max(latest, info.mtimeMs);
    }
  };
  for (const path of paths) visit(resolve(web, path));
  return latest;
}

/** Runs `steps` unless `stamp` (a file the build writes) is newer than every input. */
function buildOnce(stamp, inputs, steps) {
  const stampPath = resolve(web, stamp);
  if (existsSync(stampPath) && statSync(stampPath).mtimeMs > newest(inputs)) return;
  for (const [what, command, args] of steps) run(what, command, args);
  if (!existsSync(stampPath)) writeFileSync(stampPath, `${new Date().toISOString()}\n`);
}

if (!existsSync(resolve(build, 'bin/kdtesthost'))) {
  console.error(`e2e: ${resolve(build, 'bin/kdtesthost')} is missing; build it first (bash scripts/build)`);
  process.exit(1);
}
if (!existsSync('/usr/bin/chromium')) {
  console.error('e2e: /usr/bin/chromium is missing (scripts/setup installs it)');
  process.exit(1);
}
const npx = resolve(web, 'node_modules/.bin');
const packageFiles = ['package.json', 'package-lock.json', 'tsconfig.json'];
// The type check covers the interface, the suites, their harness, the test pages and the
// benchmarks. KD_E2E_TYPECHECK=0 leaves it out: the benchmarks' smoke run (bench/smoke) follows a
// test run that has just made it.
if (process.env.KD_E2E_TYPECHECK !== '0') run('the type check', resolve(npx, 'tsc'), ['-b']);
buildOnce('dist/index.html', ['src', 'contract', 'public', 'index.html', 'vite.config.ts', ...packageFiles], [
  ['the interface build', resolve(npx, 'vite'), ['build', '--logLevel', 'warn']],
]);
buildOnce('e2e/dist/.built', ['src', 'contract', 'public', 'e2e/pages', 'e2e/vite.config.ts', ...packageFiles], [
  ['the test pages build', resolve(npx, 'vite'), ['build', '--config', 'e2e/vite.config.ts']],
]);
const args = process.argv.slice(2);
if (args[0] === '--bench') {
  run('the browser benchmarks', resolve(npx, 'vitest'), ['run', '--config', 'vitest.bench.config.ts', ...args.slice(1)]);
} else {
  run('the browser tests', resolve(npx, 'vitest'), ['run', '--config', 'vitest.e2e.config.ts', ...args]);
}
