// @vitest-environment node
// The page-flag script every host runs (shell/pageFlag.js) offers what the interface's type of
// the flag says, in the form the interface reads at start-up.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { readShellFlag, type ShellFlag } from './flag';

const SCRIPT = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../shell/pageFlag.js'), 'utf8');

function runScript(host: Record<string, unknown>): Record<string, unknown> {
  const page: Record<string, unknown> = {};
  new Function('window', SCRIPT.replace('})(__KELPDAWN_HOST__);', `})(${JSON.stringify(host)});`))(page);
  return page;
}

const HOST = {
  windowLabel: 'main',
  productName: 'KelpDawn',
  platform: 'linux',
  channel: 'ipc://localhost/',
  headers: {},
  fileSrc: '{scheme}://localhost/',
  mediaBase: '',
  events: { kind: 'evaluate' },
  cloudWebUrl: 'https://cloud.example',
  canvasInput: true,
};

describe('the page-flag script', () => {
  it('defines a flag the interface accepts, with every member of its type', () => {
    const flag = readShellFlag(runScript(HOST).__KELPDAWN__);
    expect(flag).toBeDefined();
    const shell = flag as ShellFlag;
    expect(shell).toMatchObject({ desktop: true, platform: 'linux', windowLabel: 'main', cloudWebUrl: 'https://cloud.example', canvasInput: true });
    const members: (keyof ShellFlag)[] = [
      'invoke', 'listen', 'once', 'emit', 'emitTo', 'convertFileSrc', 'mediaSrc', 'openUrl', 'restart', 'appInfo',
    ];
    for (const member of members) expect(typeof shell[member], member).toBe('function');
    expect(Object.keys(shell.window ?? {}).sort()).toEqual(['close', 'hide', 'minimize', 'setAlwaysOnTop', 'setTitle', 'startDragging', 'toggleMaximize']);
    expect(Object.keys(shell.dialog ?? {}).sort()).toEqual(['ask', 'confirm', 'message', 'open', 'save']);
    expect(Object.keys(shell.clipboard ?? {}).sort()).toEqual(['readImage', 'readText', 'writeText']);
    expect(Object.keys(shell.windowState ?? {}).sort()).toEqual(['filename', 'restore', 'save']);
    expect(typeof shell.updater?.check).toBe('function');
  });

  it('forms file URLs as the scheme, "://localhost/" and the path encoded as one component', () => {
    const shell = readShellFlag(runScript(HOST).__KELPDAWN__) as ShellFlag;
    expect(shell.convertFileSrc('/data/assets/a b.png')).toBe('asset://localhost/%2Fdata%2Fassets%2Fa%20b.png');
    expect(shell.convertFileSrc('7/id.png', 'cloudasset')).toBe('cloudasset://localhost/7%2Fid.png');
    const testHost = readShellFlag(runScript({ ...HOST, fileSrc: 'http://127.0.0.1:5/{scheme}/', canvasInput: false }).__KELPDAWN__);
    expect(testHost?.convertFileSrc('/x', 'asset')).toBe('http://127.0.0.1:5/asset/%2Fx');
    expect(testHost?.canvasInput).toBe(false);
  });
});
