// Bounds of the browser tests. Every wait ends on a condition; its bound only says when to give up,
// and a machine with fewer cores (or a loaded one) needs longer to get there. Bounds are written for
// an idle eight-core machine and stretched here: by KD_TEST_TIME_SCALE when set, else by how many
// fewer than eight cores this process may run on.
import { availableParallelism } from 'node:os';

function machineScale(): number {
  const given = Number(process.env.KD_TEST_TIME_SCALE);
  if (Number.isFinite(given) && given > 0) return given;
  return Math.max(1, 8 / availableParallelism());
}

export const timeScale = machineScale();

/** The bound of `ms` (written for an idle eight-core machine) on this machine. */
export function bound(ms: number): number {
  return Math.round(ms * timeScale);
}
