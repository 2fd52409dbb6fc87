// Types of bench/smoke.mjs, the benchmarks' smoke mode.
import type { BenchOptions } from 'vitest';

export const smoke: boolean;
export function sizes<T>(all: readonly T[]): readonly T[];
export function count(n: number, few?: number): number;
export function once(options?: BenchOptions): BenchOptions;
