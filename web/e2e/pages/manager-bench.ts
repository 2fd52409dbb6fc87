// The canvas manager's batch export on the test host: `runBatch` over the canvases, each exported
// with `export_project` through the page's bridge, one after another as the manager runs them.
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import { runBatch } from '../../src/features/manager/batch';

interface BenchInput {
  canvases: { id: string; title: string; project: unknown }[];
  folder: string;
}

async function run(input: BenchInput) {
  const bridge = pageBridge();
  await bridge.callNative('load_workspace');
  const durations: number[] = [];
  const started = performance.now();
  const result = await runBatch(
    input.canvases,
    async (canvas) => {
      const at = performance.now();
      await bridge.callNative('export_project', { project: canvas.project, path: `${input.folder}/${canvas.id}.kdawn` });
      durations.push(performance.now() - at);
    },
    { shouldStop: () => false, onProgress: () => undefined, reason: (error) => String(error) },
  );
  return { totalMs: performance.now() - started, durations, result };
}

(window as unknown as Record<string, unknown>).__runBench = run;
document.body.dataset.ready = 'true';
