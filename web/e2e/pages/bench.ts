// The channel bench, one page for both engines: guarded calls through the interface's real
// NativeBridge against the same commands sent raw on the flag's channel, in the same run; an
// 8 MiB reply against a plain fetch of an 8 MiB file from the same origin or scheme: the file the
// address names, through the asset scheme (the test host, Chromium), or else the one the GUI test
// host serves from the page's own origin (WebKitGTK, where the program's content security policy
// lets a page fetch from nowhere else). Results go to window.__benchResults (Chromium) and, where
// the host has it, to "test_report" (WebKitGTK).
import { pageBridge } from '../../src/base/bridge/nativeBridge';

interface Flag {
  invoke<T = unknown>(name: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<T>;
  convertFileSrc(path: string, scheme?: string): string;
}

export interface BenchResult {
  name: string;
  n: number;
  medianMs: number;
  p95Ms: number;
}

const flag = (window as unknown as { __KELPDAWN__: Flag }).__KELPDAWN__;
const out = document.getElementById('out')!;
const MiB8 = 8 * 1024 * 1024;

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Each case takes up to n samples but stops after BUDGET_MS (at least MIN_SAMPLES): on a busy
// machine an 8 MiB upload through Chromium's processes can take seconds, and a fixed count of them
// ran past the harness's wait, which then closed the browser mid-call.
const BUDGET_MS = 20_000;
const MIN_SAMPLES = 5;

// ?rounds=<n>: at most n samples of each case, without the warm-up (the smoke run: one). A host
// that shows the page without an address of its own (the GUI test host) says "bench:smoke" as its
// scenario for the smoke run.
let rounds = Number(new URLSearchParams(location.search).get('rounds')) || 0;

async function time(name: string, n: number, call: () => Promise<unknown>): Promise<BenchResult> {
  if (rounds === 0) await call(); // warm-up
  const samples: number[] = [];
  const began = performance.now();
  for (let i = 0; i < (rounds > 0 ? Math.min(n, rounds) : n); i++) {
    const start = performance.now();
    await call();
    samples.push(performance.now() - start);
    if (samples.length >= MIN_SAMPLES && performance.now() - began > BUDGET_MS) break;
  }
  samples.sort((a, b) => a - b);
  return { name, n: samples.length, medianMs: percentile(samples, 50), p95Ms: percentile(samples, 95) };
}

async function report(text: string): Promise<void> {
  await flag.invoke('test_report', { text }).catch(() => undefined);
}

function fileUrl(): string {
  const fromQuery = new URLSearchParams(location.search).get('file');
  return fromQuery ? flag.convertFileSrc(fromQuery) : '/__kd_media';
}

async function main(): Promise<void> {
  if (rounds === 0 && (await flag.invoke<string>('test_scenario').catch(() => '')) === 'bench:smoke') rounds = 1;
  const bridge = pageBridge();
  const big = new Uint8Array(MiB8);
  for (let i = 0; i < big.length; i += 4096) big[i] = i & 0xff;
  const file = fileUrl();
  const small = 300;
  const large = 30;
  const results: BenchResult[] = [];
  const cases: [string, number, () => Promise<unknown>][] = [
    ['small: guarded callNative desktop_portable', small, () => bridge.callNative('desktop_portable')],
    ['small: raw desktop_portable', small, () => flag.invoke('desktop_portable', {})],
    ['small: raw test_echo {a,b}', small, () => flag.invoke('test_echo', { a: 1, b: 'two' })],
    ['8 MiB body: guarded callNative test_sink', large, () => bridge.callNative('test_sink', big)],
    ['8 MiB body: raw test_sink', large, () => flag.invoke('test_sink', big)],
    ['8 MiB body both ways: raw test_echo', large, () => flag.invoke('test_echo', big)],
    ['8 MiB reply: raw test_bytes', large, () => flag.invoke('test_bytes', { size: MiB8 })],
    ['8 MiB reply: plain fetch of a file', large, () => fetch(file, { cache: 'no-store' }).then((r) => r.arrayBuffer())],
  ];
  // ?only=<text>: just the cases whose name contains it.
  const only = new URLSearchParams(location.search).get('only');
  for (const [name, n, call] of cases.filter(([name]) => !only || name.includes(only))) {
    const r = await time(name, n, call);
    results.push(r);
    const line = `bench ${r.name} n=${r.n} median=${r.medianMs.toFixed(3)}ms p95=${r.p95Ms.toFixed(3)}ms`;
    out.textContent += `\n${line}`;
    await report(line);
  }
  (window as unknown as { __benchResults: BenchResult[] }).__benchResults = results;
  out.textContent += '\ndone';
  await report('done');
}

main().catch((error: unknown) => {
  out.textContent += `\nerror: ${String(error)}`;
  void report(`error: ${String(error)}`);
});
