// Test hosts (build/bin/kdtesthost) on fresh data directories: start, control, stop.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { interfaceDir, testHostBinary } from './paths';
import { waitForFile } from './wait';
import { bound } from './time';

export interface HostValues {
  windowLabel: string;
  productName: string;
  platform: string;
  channel: string;
  headers: Record<string, string>;
  fileSrc: string;
  mediaBase: string;
  events: { kind: 'evaluate' } | { kind: 'stream'; url: string };
  cloudWebUrl: string;
  releasePageUrl: string;
  supportEmail: string;
  canvasInput: boolean;
}

export interface OpenedWindow {
  label: string;
  token: string;
  url: string;
  origin: string;
  host: HostValues;
  script: string;
}

export interface CallRecord {
  name: string;
  window: string;
  headers: Record<string, string>;
  args?: unknown;
  rawBytes?: number;
  raw?: string;
}

export interface HostState {
  windows: { label: string; shown: boolean }[];
  actions: string[];
  titles: { window: string; title: string }[];
  opened: string[];
  events: { window: string; event: string; payload: unknown }[];
  exit: number | null;
  restarts: number;
  dialogs: { kind: string; parent: string; title?: string; message?: string; level?: string; okLabel?: string; cancelLabel?: string }[];
  openDialogs: number;
  pageClipboard: string | null;
  /** The scripted updater: the steps the pages asked for, completed installs, a download held. */
  updater: { steps: string[]; installs: number; held: boolean };
}

export interface TestHostOptions {
  /** Folder served (default: the built interface, web/dist). */
  pages?: string;
  /** Extra arguments (kdcall's options: --now, --stored-session, --credential, --cloud, ...). */
  args?: string[];
  /** Prepares the fresh data directory before the host starts. */
  prepare?: (dataDir: string) => Promise<void> | void;
}

export interface TestHost {
  port: number;
  origin: string;
  dataDir: string;
  controlToken: string;
  /** Calls the control API: GET without a body, POST with one. */
  control<T = unknown>(path: string, body?: unknown): Promise<T>;
  openWindow(label: string, page?: string, extra?: { canvasInput?: boolean }): Promise<OpenedWindow>;
  state(): Promise<HostState>;
  calls(): Promise<CallRecord[]>;
  /** Everything the host printed, for failure messages. */
  log(): string;
  stop(): Promise<void>;
}

const running = new Set<ChildProcess>();
process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export async function startTestHost(options: TestHostOptions = {}): Promise<TestHost> {
  if (!existsSync(testHostBinary)) {
    throw new Error(`${testHostBinary} is missing: build it first (bash scripts/build)`);
  }
  const scratch = await mkdtemp(join(tmpdir(), 'kd-e2e-host-'));
  const dataDir = join(scratch, 'data');
  const portFile = join(scratch, 'port');
  const tokenFile = join(scratch, 'control-token');
  if (options.prepare) await options.prepare(dataDir);
  const child = spawn(
    testHostBinary,
    [
      '--data', dataDir,
      '--pages', options.pages ?? interfaceDir,
      '--port-file', portFile,
      '--control-token-file', tokenFile,
      ...(options.args ?? []),
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  running.add(child);
  let output = '';
  child.stdout?.on('data', (d: Buffer) => (output += d.toString()));
  child.stderr?.on('data', (d: Buffer) => (output += d.toString()));
  let exited = false;
  child.once('exit', () => {
    exited = true;
    running.delete(child);
  });

  let port: number;
  let controlToken: string;
  try {
    port = Number(await waitForFile(portFile, 'the test host port'));
    controlToken = await waitForFile(tokenFile, 'the control token');
  } catch (error) {
    child.kill('SIGKILL');
    throw new Error(`${(error as Error).message}\n${output}`);
  }
  const origin = `http://127.0.0.1:${port}`;

  async function control<T>(path: string, body?: unknown): Promise<T> {
    const response = await fetch(`${origin}/control/${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'x-kelpdawn-control-token': controlToken, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(bound(20_000)),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`control ${path}: ${response.status} ${text}`);
    return JSON.parse(text) as T;
  }

  return {
    port,
    origin,
    dataDir,
    controlToken,
    control,
    openWindow: (label, page = '/index.html', extra = {}) =>
      control<OpenedWindow>('windows', { label, page, ...extra }),
    state: () => control<HostState>('state'),
    calls: () => control<CallRecord[]>('calls'),
    log: () => output,
    async stop() {
      if (!exited) {
        const gone = new Promise<void>((r) => child.once('exit', () => r()));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
        await gone;
        clearTimeout(timer);
      }
      await rm(scratch, { recursive: true, force: true });
    },
  };
}

/** Several test hosts at once, each on its own fresh data. */
export function startTestHosts(count: number, options: TestHostOptions = {}): Promise<TestHost[]> {
  return Promise.all(Array.from({ length: count }, () => startTestHost(options)));
}
