// Runs native commands against a data directory with build/bin/kdcall (before a test host starts
// on it): one process, the calls in order, one reply per call.
import { execFile } from 'node:child_process';
import { resolve } from 'node:path';
import { promisify } from 'node:util';
import { buildDir } from './paths';
import { bound } from './time';

const run = promisify(execFile);
export const kdcallBinary = resolve(buildDir, 'bin/kdcall');

/** The replies of the calls in order; a command that fails throws with its text. */
export async function kdcall(dataDir: string, calls: [name: string, args: unknown][]): Promise<unknown[]> {
  const argv = ['--data', dataDir, ...calls.flatMap(([name, args]) => [name, JSON.stringify(args)])];
  const { stdout } = await run(kdcallBinary, argv, { timeout: bound(30_000), maxBuffer: 16 * 1024 * 1024 });
  const lines = stdout.trim().split('\n');
  return lines.map((line, index) => {
    const reply = JSON.parse(line) as { ok?: unknown; err?: string };
    if (reply.err !== undefined) throw new Error(`kdcall ${calls[index]?.[0]}: ${reply.err}`);
    return reply.ok;
  });
}
