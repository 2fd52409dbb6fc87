// Interface benchmarks in real Chromium: `npm run bench -- <name>` (names: board).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const names = process.argv.slice(2);
const known = { board: () => import('./board.mjs') };
const chosen = names.length ? names : Object.keys(known);
for (const name of chosen) {
  if (!known[name]) {
    console.error(`unknown benchmark "${name}" (known: ${Object.keys(known).join(', ')})`);
    process.exit(2);
  }
}
const scratch = mkdtempSync(join(tmpdir(), 'kd-web-bench-'));
try {
  for (const name of chosen) await (await known[name]()).run(scratch);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
