// The order the browser suites start in. Vitest starts the suites that took longest in its last
// run first; with no record of a run (a fresh clone, as in CI) it starts the largest files first,
// and file size says little here: a walk of the main window is a file of three lines that runs
// as long as any suite. Then the suites below start first, longest first (seconds each took in a
// CI run on six cores; the main window's areas from the times of their tests there), and the rest
// by size, so no long suite is left for the end.
import { relative } from 'node:path';
import { BaseSequencer, type TestSpecification } from 'vitest/node';

const MEASURED_SECONDS: Record<string, number> = {
  'mainview-walk-zh-TW': 102,
  'mainview-walk-en': 100,
  'mainview-walk-zh-CN': 87,
  'mainview-screens': 71,
  update: 69,
  sync: 68,
  collector: 67,
  mainview: 60,
  sidebar: 55,
  board: 54,
  'mainview-board': 49,
  'mainview-themes': 44,
  controller: 42,
  'mainview-signin': 41,
  'mainview-packages': 41,
  'live-two-pages': 41,
  'live-mainview': 38,
};

function suiteName(file: TestSpecification): string {
  return (file.moduleId.split('/').at(-1) ?? '').replace(/\.e2e\.ts$/, '');
}

export class LongestFirst extends BaseSequencer {
  override async sort(files: TestSpecification[]): Promise<TestSpecification[]> {
    const sorted = await super.sort(files);
    const cache = this.ctx.cache;
    const recorded = files.every((file) => cache.getFileTestResults(`${file.project.name}:${relative(this.ctx.config.root, file.moduleId)}`) !== undefined);
    if (recorded) return sorted;
    const seconds = (file: TestSpecification) => MEASURED_SECONDS[suiteName(file)] ?? 0;
    // Array sort is stable: suites not in the table keep Vitest's order.
    return sorted.sort((a, b) => seconds(b) - seconds(a));
  }
}
