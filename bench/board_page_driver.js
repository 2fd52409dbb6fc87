// In-page driver of the side-by-side board benchmark (bench/board_side_by_side.mjs), the same in
// every engine: loaded before the page's own scripts, it counts 2D-canvas draw calls, waits for the
// page's hook (window[hook] = { setup(n), pan(dx, dy), zoom(z), info?() }), sets up n items on the
// shared grid and measures a pan of `frames` frames (-step px a frame) and a zoom sweep of `frames`
// frames (1 → zoomMin → 1, geometric), each after the frames have settled: one call a frame in a
// requestAnimationFrame callback, the intervals between the callbacks recorded. These are the steps
// of the peers' Chromium runner, so the figures compare with its table.
//
// window.__kdBoardDrive(params) → a promise of the run's record:
//   params: { hook, n, frames, step, zoomMin, settleTimeout, hookTimeout, phases? (default both) }
//   record: { readyMs, cpuCalibMs, setup, domAfterSetup, phases: { pan, zoom } } or { error }
(function install() {
  'use strict';
  const counters = { canvas: 0 };
  const methods = ['drawImage', 'fill', 'stroke', 'fillText', 'strokeText', 'fillRect', 'strokeRect', 'putImageData'];
  for (const ctor of [self.CanvasRenderingContext2D, self.OffscreenCanvasRenderingContext2D]) {
    if (!ctor) continue;
    for (const name of methods) {
      const original = ctor.prototype[name];
      if (typeof original !== 'function') continue;
      ctor.prototype[name] = function counted() {
        counters.canvas += 1;
        return original.apply(this, arguments);
      };
    }
  }

  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Until `quiet` intervals in a row are under 25 ms, or the timeout; the time waited.
  async function settle(timeout, quiet = 10) {
    const start = performance.now();
    let last = null;
    let ok = 0;
    for (;;) {
      const t = await frame();
      if (last !== null) ok = t - last < 25 ? ok + 1 : 0;
      last = t;
      if (ok >= quiet || t - start > timeout) return { ms: performance.now() - start, timedOut: ok < quiet };
    }
  }

  // A fixed CPU workload (best of three, ms), to judge how loaded the machine was during a run.
  function cpuCalibration() {
    const times = [];
    for (let r = 0; r < 3; r++) {
      const t0 = performance.now();
      const a = new Float64Array(300000);
      for (let i = 0; i < a.length; i++) a[i] = (Math.sin(i * 12.9898) * 43758.5453) % 1;
      a.sort();
      const o = [];
      for (let i = 0; i < 100000; i++) o.push({ k: i, v: a[i] });
      o.sort((x, y) => y.v - x.v);
      times.push(performance.now() - t0);
    }
    return +Math.min(...times).toFixed(1);
  }

  async function phase(bench, kind, { frames, step, zoomMin }) {
    const half = frames / 2;
    const zoomAt = (k) => Math.pow(zoomMin, (k <= half ? k : frames - k) / half);
    const stamps = [];
    const calls = [];
    counters.canvas = 0;
    await new Promise((resolve) => {
      let k = 0;
      const tick = (t) => {
        stamps.push(t);
        if (k === frames) return resolve();
        k += 1;
        const c0 = performance.now();
        if (kind === 'pan') bench.pan(-step, 0);
        else bench.zoom(zoomAt(k));
        calls.push(+(performance.now() - c0).toFixed(2));
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const intervals = [];
    for (let i = 1; i < stamps.length; i++) intervals.push(+(stamps[i] - stamps[i - 1]).toFixed(2));
    return {
      intervals,
      calls,
      canvasOps: counters.canvas,
      dom: document.getElementsByTagName('*').length,
      info: typeof bench.info === 'function' ? bench.info() : null,
    };
  }

  async function drive(params) {
    const { hook, n, frames, step, zoomMin } = params;
    const settleTimeout = params.settleTimeout ?? 60000;
    const began = performance.now();
    if (document.readyState !== 'complete') await new Promise((resolve) => addEventListener('load', resolve, { once: true }));
    let bench = window[hook];
    while (!bench || typeof bench.setup !== 'function') {
      if (performance.now() - began > (params.hookTimeout ?? 120000)) throw new Error(`no window.${hook} on the page`);
      await sleep(20);
      bench = window[hook];
    }
    const record = { readyMs: performance.now() - began };
    await settle(10000);
    record.cpuCalibMs = cpuCalibration();
    const t0 = performance.now();
    const setupResult = await bench.setup(n);
    const t1 = performance.now();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const t2 = performance.now();
    const settled = await settle(settleTimeout);
    record.setup = {
      createMs: t1 - t0,
      firstPaintMs: t2 - t0,
      settleMs: t2 - t0 + settled.ms,
      settleTimedOut: settled.timedOut,
      setupResult: setupResult ?? null,
    };
    record.domAfterSetup = document.getElementsByTagName('*').length;
    await settle(10000);
    record.phases = {};
    for (const kind of params.phases ?? ['pan', 'zoom']) {
      record.phases[kind] = await phase(bench, kind, { frames, step, zoomMin });
      await settle(10000);
    }
    return record;
  }

  window.__kdBoardDrive = (params) => drive(params).catch((error) => ({ error: String((error && error.message) || error) }));
})();
