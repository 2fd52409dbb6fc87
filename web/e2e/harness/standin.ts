// The stand-in cloud service (tools/cloud-standin) on fresh state: what its `npm start` runs, with
// `--port-file F`.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import { standinDir } from './paths';
import { waitForFile } from './wait';

export interface Standin {
  port: number;
  url: string;
  stop(): Promise<void>;
}

/**
 * A stand-in of the suite's own, started before its tests and stopped after them: for suites whose
 * faults, holds and releases act on every request the service sees, so that they never reach
 * another suite running beside them. Read `url()` inside hooks and tests.
 */
export function suiteStandin(): { url: () => string } {
  let own: Standin | undefined;
  beforeAll(async () => {
    own = await startStandin();
  });
  afterAll(async () => {
    await own?.stop();
  });
  return {
    url: () => {
      if (own === undefined) throw new Error('the suite stand-in has not started');
      return own.url;
    },
  };
}

export async function startStandin(): Promise<Standin> {
  const scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-standin-'));
  const portFile = join(scratch, 'port');
  const child = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', '--port-file', portFile], {
    cwd: standinDir,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  child.stdout?.on('data', (d: Buffer) => (output += d.toString()));
  child.stderr?.on('data', (d: Buffer) => (output += d.toString()));
  let exited = false;
  child.once('exit', () => (exited = true));
  // The service and whatever it starts end together, as one process group.
  const killGroup = (signal: NodeJS.Signals) => {
    try {
      if (child.pid) process.kill(-child.pid, signal);
    } catch {
      // already gone
    }
  };
  process.once('exit', () => killGroup('SIGKILL'));
  let port: number;
  try {
    port = Number(await waitForFile(portFile, 'the stand-in port', 30_000));
  } catch (error) {
    killGroup('SIGKILL');
    throw new Error(`${(error as Error).message}\n${output}`);
  }
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    async stop() {
      if (!exited) {
        const gone = new Promise<void>((r) => child.once('exit', () => r()));
        killGroup('SIGTERM');
        const timer = setTimeout(() => killGroup('SIGKILL'), 5_000);
        await gone;
        clearTimeout(timer);
      }
      await rm(scratch, { recursive: true, force: true });
    },
  };
}
