// Once per run: the stand-in cloud service on fresh state, and one Chromium per worker that the
// worker's suites connect to in turn. Suites read the stand-in's address with inject('standinUrl');
// harness/browser connects to the browsers.
import type { BrowserServer } from 'playwright-core';
import type { TestProject } from 'vitest/node';
import { launchBrowserServer } from './browser';
import { startStandin, type Standin } from './standin';

let standin: Standin | undefined;
let browsers: BrowserServer[] = [];

export async function setup(project: TestProject): Promise<void> {
  const workers = Math.max(1, Number(project.config.maxWorkers) || 1);
  const [standinStart, browserStarts] = await Promise.all([
    Promise.allSettled([startStandin()]),
    Promise.allSettled(Array.from({ length: workers }, () => launchBrowserServer())),
  ]);
  standin = standinStart[0].status === 'fulfilled' ? standinStart[0].value : undefined;
  browsers = browserStarts.flatMap((s) => (s.status === 'fulfilled' ? [s.value] : []));
  const failed = [...standinStart, ...browserStarts].find((s) => s.status === 'rejected');
  if (failed !== undefined || standin === undefined) {
    await teardown();
    throw (failed as PromiseRejectedResult).reason;
  }
  project.provide('standinUrl', standin.url);
  project.provide('browserEndpoints', browsers.map((b) => b.wsEndpoint()));
}

export async function teardown(): Promise<void> {
  await Promise.all([standin?.stop(), ...browsers.map((b) => b.close())]);
}

declare module 'vitest' {
  export interface ProvidedContext {
    standinUrl: string;
    browserEndpoints: string[];
  }
}
