// Benchmark (run by hand: KD_SYNC_BENCH=1 npm run e2e -- sync-throughput): N queued canvases synced
// through a test host against the stand-in, small ones and ones with an 8 MiB medium, with 0 and
// 20 ms injected latency: canvases per second, requests per canvas, share of time in the native
// gateway (the command round trips as the client sees them).
import { randomUUID } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { NativeBridge } from '../src/base/bridge/nativeBridge';
import { cloudAccount, seedImageCanvas, standinControl } from './harness/cloudAccount';
import { suiteStandin } from './harness/standin';
import { bound } from './harness/time';

const enabled = process.env.KD_SYNC_BENCH === '1';

describe.skipIf(!enabled)('sync throughput', () => {
  // The injected latency covers every request: a stand-in of its own.
  const ownStandin = suiteStandin();
  it('measures', async () => {
    const standin = ownStandin.url();
    const rows: string[] = [];
    for (const latency of [0, 20]) {
      for (const withMedium of [false, true]) {
        for (const count of [1, 10, 100]) {
          if (withMedium && count === 100) continue; // 800 MiB of parts: the 10-canvas row gives the rate
          const account = await cloudAccount(standin);
          try {
            const { client, context, bridge } = account;
            const ids: string[] = [];
            for (let i = 0; i < count; i += 1) {
              const seeded = withMedium
                ? await seedImageCanvas(standin, account.session.email, 8 * 1024 * 1024, `Bench ${i}`)
                : { canvasId: (await standinControl<{ canvasId: string }>(standin, 'canvases', { email: account.session.email, canvasId: randomUUID(), name: `Bench ${i}` })).canvasId };
              await client.downloadCanvas(seeded.canvasId, context);
              ids.push(seeded.canvasId);
            }
            const workspace = await account.loadWorkspace();
            await account.saveWorkspace({ ...workspace, projects: workspace.projects.map((p) => (ids.includes(p.id) ? { ...p, name: `${p.name} edited` } : p)) });
            if (latency > 0) await standinControl(standin, 'faults', { path: '*', delayMs: latency, persistent: true });
            // Time spent in native calls, as the bridge's callers see them.
            let nativeMs = 0;
            let calls = 0;
            const original = NativeBridge.prototype.callCloud;
            bridge.callCloud = async function (this: NativeBridge, ...args: Parameters<NativeBridge['callCloud']>) {
              const started = performance.now();
              calls += args[0] === 'cloud_api_request' ? 1 : 0;
              try {
                return await original.apply(this, args);
              } finally {
                nativeMs += performance.now() - started;
              }
            } as NativeBridge['callCloud'];
            const logBefore = (await standinControl<{ seq: number }[]>(standin, 'log')).at(-1)?.seq ?? 0;
            const started = performance.now();
            await client.syncNow(context);
            const elapsed = performance.now() - started;
            const sent = (await standinControl<unknown[]>(standin, `log?since=${logBefore}`)).length;
            expect((await client.outbox(context).list()).every((r) => r.pending === null)).toBe(true);
            rows.push(
              `latency ${latency} ms, ${withMedium ? '8 MiB medium' : 'small'}, N=${count}: ${((count * 1000) / elapsed).toFixed(1)} canvases/s, ` +
                `${(sent / count).toFixed(1)} requests/canvas (${(calls / count).toFixed(1)} gateway calls), native share ${((100 * nativeMs) / elapsed).toFixed(0)}%`,
            );
          } finally {
            await standinControl(standin, 'faults', undefined, 'DELETE');
            await account.stop();
          }
        }
      }
    }
    console.log(rows.join('\n'));
  }, bound(600_000));
});
