// The stand-in cloud service as a child process for Node tests and benchmarks, and the gateway's
// request as the cloud client makes it (fixed headers, bearer credential).
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { CloudRequest, OperationContext } from '../services/live/cloudPort';

const STANDIN = resolve(dirname(fileURLToPath(import.meta.url)), '../../../tools/cloud-standin');

export interface StandinProcess {
  base: string;
  control(path: string, body?: unknown, method?: string): Promise<unknown>;
  /** A request of one signed-in device; `offline()` makes it fail as a network failure. */
  requester(credential: string, offline?: () => boolean): CloudRequest;
  stop(): void;
}

export async function startStandin(): Promise<StandinProcess> {
  const child: ChildProcessWithoutNullStreams = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', '--exit-on-stdin-close'], { cwd: STANDIN });
  const base = await new Promise<string>((resolveUrl, reject) => {
    let output = '';
    let errors = '';
    child.stdout.on('data', (chunk: Buffer) => {
      output += chunk.toString('utf8');
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (match) resolveUrl(match[1]);
    });
    child.stderr.on('data', (chunk: Buffer) => {
      errors += chunk.toString('utf8');
    });
    child.on('exit', (code) => reject(new Error(`stand-in ended (${code}): ${errors}`)));
    child.on('error', reject);
  });

  const control = async (path: string, body?: unknown, method = 'POST'): Promise<unknown> => {
    const reply = await fetch(`${base}/__standin/${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (reply.status !== 200) throw new Error(`control ${path}: ${reply.status} ${await reply.text()}`);
    return reply.json();
  };

  const requester = (credential: string, offline: () => boolean = () => false): CloudRequest => {
    return async (method, path, body, options) => {
      if (offline()) throw new TypeError('Failed to fetch');
      const headers: Record<string, string> = { 'X-KelpDawn-Client': 'native-v1', Accept: 'application/json', Authorization: `Bearer ${credential}` };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      if (typeof options.revision === 'string') headers['If-Match'] = `"${options.revision}"`;
      if (options.revision === null) headers['If-None-Match'] = '*';
      const reply = await fetch(`${base}/api/cloud/v1${path}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: options.signal,
      });
      const parsed: unknown = reply.status === 204 ? null : await reply.json();
      if (reply.status >= 200 && reply.status < 300) return parsed;
      const code = (parsed as { code?: unknown } | null)?.code;
      throw Object.assign(new Error('Cloud synchronization transport failed'), { code: typeof code === 'string' ? code : undefined, status: reply.status });
    };
  };

  return {
    base,
    control,
    requester,
    stop: () => {
      child.stdin.end();
      child.kill();
    },
  };
}

/** An operation context that stays current (the tests end sessions themselves). */
export function testContext(accountId: string): OperationContext {
  const controller = new AbortController();
  return {
    session: { accountId, environment: 'production', generation: 1, signal: controller.signal },
    signal: controller.signal,
    assertCurrent: () => undefined,
  };
}
