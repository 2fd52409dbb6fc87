// The page flag in Node: the same script (web/shell/pageFlag.js) with a test host's values for one
// window, evaluated against a window object of its own, so Vitest reaches a test host on the same
// wire as a page (token, channel, event stream) without a browser.
import { readFileSync } from 'node:fs';
import { pageFlagScript } from './paths';
import type { HostValues } from './testHost';

export interface FlagEvent<T = unknown> {
  event: string;
  payload: T;
}

/** The flag's surface the tests use (the interface's own type lives in web/src). */
export interface NodeFlag {
  desktop: true;
  platform: string;
  productName: string;
  windowLabel: string;
  cloudWebUrl: string;
  releasePageUrl: string;
  supportEmail: string;
  canvasInput: boolean;
  invoke<T = unknown>(name: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: FlagEvent<T>) => void): Promise<() => void>;
  once<T = unknown>(event: string, handler: (e: FlagEvent<T>) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(label: string, event: string, payload?: unknown): Promise<unknown>;
  convertFileSrc(path: string, scheme?: string): string;
  mediaSrc(url: string): string;
  window: { hide(): Promise<unknown>; close(): Promise<unknown>; minimize(): Promise<unknown>; setTitle(title: string): Promise<unknown> };
  dialog: {
    open(options?: unknown): Promise<unknown>;
    save(options?: unknown): Promise<unknown>;
    message(text: string, options?: unknown): Promise<unknown>;
    confirm(text: string, options?: unknown): Promise<boolean>;
  };
  clipboard: { readText(): Promise<string | null>; writeText(text: string): Promise<unknown> };
}

let source: string | undefined;

/** The flag of one window, as a page of that window would have it. */
export function nodeFlag(host: HostValues): NodeFlag {
  source ??= readFileSync(pageFlagScript, 'utf8');
  const token = '__KELPDAWN_HOST__';
  const at = source.lastIndexOf(token);
  const script = source.slice(0, at) + JSON.stringify(host) + source.slice(at + token.length);
  const win: Record<string, unknown> = {};
  new Function('window', script)(win);
  return win.__KELPDAWN__ as NodeFlag;
}
