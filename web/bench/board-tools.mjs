// Board tools benchmark: pen simplification (10,000 and 100,000 samples; smooth, noisy, zig-zag)
// with its doubling passes, and undo recording on a 20,000-item canvas with the heap per step.
// Runs the TypeScript work in a child Node with an exposed garbage collector.
import { spawnSync } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export async function run() {
  const result = spawnSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), '--child'], { cwd: resolve(here, '..'), stdio: 'inherit' });
  if (result.status !== 0) throw new Error('board-tools benchmark failed');
}

if (process.argv.includes('--child')) {
  const { runnerImport } = await import('vite');
  // The interface's own names (@kelpdawn/contract) resolve as tsconfig.json maps them.
  const { module } = await runnerImport(resolve(here, 'boardToolsWork.ts'), { configFile: false, resolve: { tsconfigPaths: true }, logLevel: 'warn' });
  module.run(globalThis.gc);
}
