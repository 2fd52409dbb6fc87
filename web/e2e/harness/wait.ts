// Bounded waiting: every wait of the harness ends with a clear error after its limit. Limits are
// written for an idle eight-core machine and stretched to this one (harness/time).
import { readFile } from 'node:fs/promises';
import { bound } from './time';

export async function waitFor<T>(
  what: string,
  probe: () => Promise<T | undefined> | T | undefined,
  limitMs = 10_000,
  intervalMs = 25,
): Promise<T> {
  const limit = bound(limitMs);
  const end = Date.now() + limit;
  let lastError: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= end) {
      const detail = lastError instanceof Error ? `: ${lastError.message}` : '';
      throw new Error(`timed out after ${limit} ms waiting for ${what}${detail}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/** The trimmed text of a file once it exists and is not empty. */
export function waitForFile(path: string, what: string, limitMs = 15_000): Promise<string> {
  return waitFor(
    what,
    async () => {
      try {
        const text = (await readFile(path, 'utf8')).trim();
        return text === '' ? undefined : text;
      } catch {
        return undefined;
      }
    },
    limitMs,
  );
}
