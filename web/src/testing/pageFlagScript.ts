// Test support: the page-flag script every host runs (shell/pageFlag.js), evaluated in Node
// against a window object of its own with given host values.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_FLAG_SCRIPT = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../shell/pageFlag.js'), 'utf8');

/** Host values in the form the native side writes them: one object with these member names. */
export const SAMPLE_HOST = {
  windowLabel: 'main',
  productName: 'KelpDawn',
  platform: 'linux',
  channel: 'ipc://localhost/',
  headers: {},
  fileSrc: '{scheme}://localhost/',
  mediaBase: '',
  events: { kind: 'evaluate' },
  cloudWebUrl: 'https://cloud.example',
  releasePageUrl: 'https://maker.example/',
  supportEmail: 'help@maker.example',
  canvasInput: true,
};

/** Runs the script with the host values; returns the window object it filled in. */
export function runPageFlagScript(host: Record<string, unknown>): Record<string, unknown> {
  const page: Record<string, unknown> = {};
  new Function('window', PAGE_FLAG_SCRIPT.replace('})(__KELPDAWN_HOST__);', `})(${JSON.stringify(host)});`))(page);
  return page;
}

/** Every host value the script reads, as `HOST.<name>`, sorted. */
export function hostNamesTheScriptReads(): string[] {
  return [...new Set([...PAGE_FLAG_SCRIPT.matchAll(/\bHOST\.(\w+)/g)].map((m) => m[1]))].sort();
}
