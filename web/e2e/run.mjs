// npm run e2e [-- <suite name> ...]: builds the interface and the test pages, type-checks the
// suites, then runs them (Vitest, e2e/*.e2e.ts) against test hosts, the stand-in and Debian's
// Chromium. The test host comes from the native build (build/bin/kdtesthost).
// npm run bench (--bench): the same, for the browser benchmarks (e2e/bench/*.bench.ts).
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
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

if (!existsSync(resolve(build, 'bin/kdtesthost'))) {
  console.error(`e2e: ${resolve(build, 'bin/kdtesthost')} is missing; build it first (bash scripts/build)`);
  process.exit(1);
}
if (!existsSync('/usr/bin/chromium')) {
  console.error('e2e: /usr/bin/chromium is missing (scripts/setup installs it)');
  process.exit(1);
}
const npx = resolve(web, 'node_modules/.bin');
run('the interface build', resolve(npx, 'tsc'), ['-b']);
run('the interface build', resolve(npx, 'vite'), ['build', '--logLevel', 'warn']);
run('the test pages build', resolve(npx, 'vite'), ['build', '--config', 'e2e/vite.config.ts']);
run('the suites type check', resolve(npx, 'tsc'), ['-p', 'e2e/tsconfig.json']);
const args = process.argv.slice(2);
if (args[0] === '--bench') {
  run('the browser benchmarks', resolve(npx, 'vitest'), ['run', '--config', 'vitest.bench.config.ts', ...args.slice(1)]);
} else {
  run('the browser tests', resolve(npx, 'vitest'), ['run', '--config', 'vitest.e2e.config.ts', ...args]);
}
