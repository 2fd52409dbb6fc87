// The board bench page driving itself, for an engine without a browser harness (WebKitGTK in the
// GUI test host): the same steps and counts as the side-by-side board benchmark's runner — the grid
// of N items set up, then a pan of 120 frames (20 px a frame) and a zoom sweep of 120 frames
// (1 → 0.1 → 1, geometric), each after the frames have settled — and the frame intervals reported
// through "test_report". N comes from the host's scenario ("board:4000"); "board:baseline" drives
// no board at all (the engine's own frame pacing, the floor). A scenario ending in ":smoke"
// ("board:4000:smoke", the benchmarks' smoke run) drives a few frames without waiting for the
// frames to settle: only to show that the page still runs.
interface Flag {
  invoke<T = unknown>(name: string, args?: unknown): Promise<T>;
}
interface Bench {
  setup(n: number): Promise<unknown>;
  pan(dx: number, dy: number): void;
  zoom(z: number): void;
}

let smoke = false;
let FRAMES = 120;
const STEP = 20;
const ZOOM_MIN = 0.1;

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

/** Waits until ten frame intervals in a row are under 25 ms (a minute at most). */
async function settle(): Promise<void> {
  if (smoke) return;
  const start = performance.now();
  let last = await frame();
  let quiet = 0;
  while (quiet < 10 && last - start < 60_000) {
    const t = await frame();
    quiet = t - last < 25 ? quiet + 1 : 0;
    last = t;
  }
}

async function phase(bench: Bench, kind: 'pan' | 'zoom'): Promise<number[]> {
  const half = FRAMES / 2;
  const zoomAt = (k: number) => Math.pow(ZOOM_MIN, (k <= half ? k : FRAMES - k) / half);
  const times: number[] = [await frame()];
  for (let k = 1; k <= FRAMES; k++) {
    if (kind === 'pan') bench.pan(-STEP, 0);
    else bench.zoom(zoomAt(k));
    times.push(await frame());
  }
  return times.slice(1).map((t, i) => t - times[i]);
}

function summary(intervals: number[]): string {
  const sorted = [...intervals].sort((a, b) => a - b);
  const at = (p: number) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
  const share = (limit: number) => Math.round((100 * intervals.filter((d) => d < limit).length) / intervals.length);
  return `p50 ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms, <=16.7 ${share(25)} %, <=33 ${share(41.7)} %`;
}

async function drive(): Promise<void> {
  const flag = (window as unknown as { __KELPDAWN__: Flag }).__KELPDAWN__;
  const report = (text: string) => flag.invoke('test_report', { text }).catch(() => undefined);
  try {
    let scenario = await flag.invoke<string>('test_scenario');
    if (scenario.endsWith(':smoke')) {
      smoke = true;
      FRAMES = 4;
      scenario = scenario.slice(0, -':smoke'.length);
    }
    const baseline = scenario === 'board:baseline';
    const n = baseline ? 0 : Number(/^board:(\d+)$/.exec(scenario)?.[1] ?? 4000);
    // The bench page reads its mode from the address.
    history.replaceState(null, '', `${location.pathname}?mode=bench&scene=grid`);
    if (!baseline) await import('./boardPage');
    const idle: Bench = { setup: async () => undefined, pan: () => undefined, zoom: () => undefined };
    const bench = baseline ? idle : await new Promise<Bench>((resolve) => {
      const look = () => {
        const found = (window as unknown as { __bench?: Bench }).__bench;
        if (found) resolve(found);
        else setTimeout(look, 20);
      };
      look();
    });
    await settle();
    const began = performance.now();
    await bench.setup(n);
    await settle();
    const what = baseline ? 'baseline' : `${n}`;
    await report(`bench board ${what} items ${window.innerWidth}x${window.innerHeight}: settled after ${Math.round(performance.now() - began)} ms`);
    for (const kind of ['pan', 'zoom'] as const) {
      const intervals = await phase(bench, kind);
      await report(`bench board ${what} ${kind}: ${summary(intervals)}`);
      await settle();
    }
    await report('done');
  } catch (error) {
    await report(`error ${String(error)}`);
  }
}

void drive();
