// @vitest-environment node
// The page-flag script every host runs (shell/pageFlag.js) offers what the interface's type of
// the flag says, in the form the interface reads at start-up.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readShellFlag, type DownloadProgress, type ShellFlag } from './flag';
import { hostNamesTheScriptReads, runPageFlagScript as runScript, SAMPLE_HOST as HOST } from '../../testing/pageFlagScript';

describe('the page-flag script', () => {
  it('defines a flag the interface accepts, with every member of its type', () => {
    const flag = readShellFlag(runScript(HOST).__KELPDAWN__);
    expect(flag).toBeDefined();
    const shell = flag as ShellFlag;
    expect(shell).toMatchObject({ desktop: true, platform: 'linux', windowLabel: 'main', cloudWebUrl: 'https://cloud.example', canvasInput: true });
    const members: (keyof ShellFlag)[] = [
      'invoke', 'listen', 'once', 'emit', 'emitTo', 'convertFileSrc', 'mediaSrc', 'renditionSrc', 'openUrl', 'restart', 'appInfo',
    ];
    for (const member of members) expect(typeof shell[member], member).toBe('function');
    expect(Object.keys(shell.window ?? {}).sort()).toEqual(['close', 'hide', 'minimize', 'setAlwaysOnTop', 'setTitle', 'setTooltips', 'startDragging', 'toggleMaximize']);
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

  it('asks for reduced copies of asset and account pictures only', () => {
    const desktop = readShellFlag(runScript(HOST).__KELPDAWN__) as ShellFlag;
    const testHost = readShellFlag(runScript({ ...HOST, fileSrc: 'http://127.0.0.1:5/{scheme}/' }).__KELPDAWN__) as ShellFlag;
    const cases: [ShellFlag, string, string][] = [
      [desktop, 'asset://localhost/%2Fa.png', 'asset://localhost/%2Fa.png?rendition=512'],
      [desktop, 'cloudasset://localhost/7%2Fid.png', 'cloudasset://localhost/7%2Fid.png?rendition=512'],
      [testHost, 'http://127.0.0.1:5/cloudasset/7%2Fid.png', 'http://127.0.0.1:5/cloudasset/7%2Fid.png?rendition=512'],
      [desktop, 'https://example.com/a.png', 'https://example.com/a.png'],
      [desktop, 'data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
      [desktop, 'asset://localhost/%2Fa.png?rendition=256', 'asset://localhost/%2Fa.png?rendition=256'],
      [testHost, 'asset://localhost/%2Fa.png', 'asset://localhost/%2Fa.png'],
    ];
    for (const [flag, url, expected] of cases) expect(flag.renditionSrc?.(url, 512), url).toBe(expected);
    // A copy that covers a box names both its sides.
    expect(desktop.renditionSrc?.('cloudasset://localhost/7%2Fid.png', 1024, 256)).toBe(
      'cloudasset://localhost/7%2Fid.png?rendition=1024x256',
    );
    expect(desktop.renditionSrc?.('https://example.com/a.png', 1024, 256)).toBe('https://example.com/a.png');
  });
});

describe('the host values', () => {
  it('are read by the script, each of them and no other', () => {
    expect(hostNamesTheScriptReads()).toEqual(Object.keys(HOST).sort());
  });

  it('reach the flag under the names the interface reads', () => {
    const shell = readShellFlag(runScript(HOST).__KELPDAWN__) as ShellFlag;
    expect(shell).toMatchObject({ cloudWebUrl: 'https://cloud.example', releasePageUrl: 'https://maker.example/', supportEmail: 'help@maker.example' });
  });
});

describe("the updater's download", () => {
  const EVENT = 'updater-download-progress';
  const STARTED: DownloadProgress = { event: 'Started', data: { contentLength: 300 } };
  const CHUNK: DownloadProgress = { event: 'Progress', data: { chunkLength: 100 } };
  const FINISHED: DownloadProgress = { event: 'Finished' };

  interface Page {
    dispatch(event: string, payload: unknown): number;
    /** Answers the pending download call: null, or a failure text. */
    reply(failure?: string): void;
    /** Starts a download and records what it reports. */
    download(): { seen: unknown[]; outcome: () => string };
  }

  function jsonResponse(status: number, body: unknown): Response {
    return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
  }

  async function openPage(): Promise<Page> {
    let answer: ((response: Response) => void) | undefined;
    vi.stubGlobal('fetch', (url: string) => {
      if (url.endsWith(encodeURIComponent('shell:updater:check'))) {
        return Promise.resolve(jsonResponse(200, { version: '1.2.0', currentVersion: '1.1.2', notes: '', date: null, rawJson: {} }));
      }
      return new Promise<Response>((resolve) => {
        answer = resolve;
      });
    });
    const page = runScript(HOST);
    const shell = readShellFlag(page.__KELPDAWN__) as ShellFlag;
    const update = await shell.updater?.check();
    if (!update) throw new Error('no update');
    const internal = page.__KELPDAWN_INTERNAL__ as { dispatch(event: string, payload: unknown): number };
    return {
      dispatch: (event, payload) => internal.dispatch(event, payload),
      reply: (failure) => {
        if (!answer) throw new Error('no download call');
        answer(failure === undefined ? jsonResponse(200, null) : jsonResponse(500, failure));
        answer = undefined;
      },
      download: () => {
        const seen: unknown[] = [];
        let outcome = 'pending';
        update.download((p) => seen.push(p)).then(
          () => (outcome = 'done'),
          (error: unknown) => (outcome = `failed: ${String(error)}`),
        );
        return { seen, outcome: () => outcome };
      },
    };
  }

  // Lets the page's promise chains (fetch, response body, listeners) run to their end.
  const settle = () => new Promise((resolve) => setImmediate(resolve));

  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('reports progress that arrives after the reply, and finishes with the final event', async () => {
    const page = await openPage();
    const run = page.download();
    await settle();
    page.reply();
    await settle();
    expect(run.outcome()).toBe('pending');
    for (const event of [STARTED, CHUNK, CHUNK, CHUNK]) page.dispatch(EVENT, event);
    await settle();
    expect(run.outcome()).toBe('pending');
    page.dispatch(EVENT, FINISHED);
    await settle();
    expect(run.outcome()).toBe('done');
    expect(run.seen).toEqual([STARTED, CHUNK, CHUNK, CHUNK, FINISHED]);
    expect(page.dispatch(EVENT, CHUNK)).toBe(0);
  });

  it('finishes at the reply when the final event came first, then stops listening', async () => {
    const page = await openPage();
    const run = page.download();
    await settle();
    for (const event of [STARTED, CHUNK, FINISHED]) page.dispatch(EVENT, event);
    await settle();
    expect(run.outcome()).toBe('pending');
    page.reply();
    await settle();
    expect(run.outcome()).toBe('done');
    expect(page.dispatch(EVENT, CHUNK)).toBe(0);
    expect(run.seen).toEqual([STARTED, CHUNK, FINISHED]);
  });

  it('fails with the reply and drops events still on their way', async () => {
    const page = await openPage();
    const run = page.download();
    await settle();
    page.dispatch(EVENT, STARTED);
    page.reply('signature mismatch');
    await settle();
    expect(run.outcome()).toBe('failed: signature mismatch');
    expect(page.dispatch(EVENT, CHUNK)).toBe(0);
    expect(run.seen).toEqual([STARTED]);
  });

  it('counts the download as done a while after the reply when the final event never comes', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const page = await openPage();
    const run = page.download();
    await settle();
    page.reply();
    await settle();
    page.dispatch(EVENT, STARTED);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(run.outcome()).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(run.outcome()).toBe('done');
    expect(page.dispatch(EVENT, CHUNK)).toBe(0);
    expect(run.seen).toEqual([STARTED]);
  });
});
