// Once per run: the stand-in cloud service on fresh state; suites read its address with
// inject('standinUrl').
import type { TestProject } from 'vitest/node';
import { startStandin, type Standin } from './standin';

let standin: Standin | undefined;

export async function setup(project: TestProject): Promise<void> {
  standin = await startStandin();
  project.provide('standinUrl', standin.url);
}

export async function teardown(): Promise<void> {
  await standin?.stop();
}

declare module 'vitest' {
  export interface ProvidedContext {
    standinUrl: string;
  }
}
