// The benchmarks' smoke mode (KD_BENCH_SMOKE=1; bench/smoke at the repository root runs every
// benchmark so after the tests): each benchmark runs its smallest size, one round, with its waits
// shortened, only to show that it still runs from start to end. Its figures then mean nothing.
export const smoke = process.env.KD_BENCH_SMOKE === '1';

/** The sizes or cases to run, smallest first: all of them, or the first alone in smoke mode. */
export function sizes(all) {
  return smoke ? all.slice(0, 1) : all;
}

/** A number of rounds, repeats, items or milliseconds: `n`, or at most `few` in smoke mode. */
export function count(n, few = 1) {
  return smoke ? Math.min(n, few) : n;
}

/**
 * Options of a Vitest bench: as given, or one run without warm-up in smoke mode. Either way a
 * benchmark whose work throws fails its run: left to itself, Vitest's measured run reports it with
 * zero samples and passes. (One run of its own fails, and asking it to throw there as well makes
 * Vitest wait for ever.)
 */
export function once(options = {}) {
  return smoke ? { ...options, time: 0, iterations: 1, warmupTime: 0, warmupIterations: 0 } : { ...options, throws: true };
}
