// The test host on the wire the pages use, through the Node form of the page flag: tokens and
// origins, the channel, events, and the control API.
import { request } from 'node:http';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { nodeFlag, type NodeFlag } from './harness/nodeFlag';
import { startTestHost, startTestHosts, type TestHost } from './harness/testHost';
import { waitFor } from './harness/wait';

let host: TestHost;
let main: NodeFlag;
let mainToken: string;

beforeAll(async () => {
  host = await startTestHost({ args: ['--cloud', inject('standinUrl')] });
  const opened = await host.openWindow('main');
  mainToken = opened.token;
  main = nodeFlag(opened.host);
});

afterAll(async () => {
  await host?.stop();
});

async function post(path: string, headers: Record<string, string>, body = '{}'): Promise<number> {
  const response = await fetch(`${host.origin}${path}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body,
  });
  await response.arrayBuffer();
  return response.status;
}

// A request with a Host header of our choosing (fetch always names the address it connects to).
function statusWithHost(path: string, hostHeader: string, headers: Record<string, string>): Promise<number> {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port: host.port, path, method: 'POST', headers: { ...headers, host: hostHeader, 'content-type': 'application/json' } },
      (res) => {
        res.resume();
        resolve(res.statusCode ?? 0);
      },
    );
    req.on('error', reject);
    req.end('{}');
  });
}

describe('tokens, hosts and origins', () => {
  it('refuses calls and event subscriptions without a known window token, from a foreign origin or host; nothing runs', async () => {
    await host.control('calls/clear', {});
    const token = { 'x-kelpdawn-window-token': mainToken };
    const cases: [string, Promise<number>][] = [
      ['no token', post('/ipc/desktop_portable', {})],
      ['unknown token', post('/ipc/desktop_portable', { 'x-kelpdawn-window-token': 'f'.repeat(64) })],
      ['foreign origin', post('/ipc/desktop_portable', { ...token, origin: 'http://127.0.0.1:1' })],
      ['the page scheme as origin', post('/ipc/desktop_portable', { ...token, origin: 'kdapp://localhost' })],
      ['foreign host', statusWithHost('/ipc/desktop_portable', `localhost:${host.port}`, token)],
      ['events without token', fetch(`${host.origin}/events`).then((r) => r.status)],
      ['control without its token', post('/control/quit-request', token)],
      ['control with a window token', post('/control/quit-request', { 'x-kelpdawn-control-token': mainToken })],
      ['control from a page', post('/control/quit-request', { 'x-kelpdawn-control-token': host.controlToken, origin: host.origin })],
    ];
    for (const [what, status] of cases) expect(await status, what).toBe(403);
    expect(await host.calls()).toEqual([]);
    expect((await host.state()).events).toEqual([]);
  });

  it('a window token of one host is unknown to another running at the same time', async () => {
    const [a, b] = await startTestHosts(2);
    try {
      expect(a.port).not.toBe(b.port);
      const wa = await a.openWindow('main');
      const flagA = nodeFlag(wa.host);
      expect(await flagA.invoke('desktop_portable')).toBe(false);
      const foreign = await fetch(`${b.origin}/ipc/desktop_portable`, {
        method: 'POST',
        headers: { 'x-kelpdawn-window-token': wa.token, 'content-type': 'application/json' },
        body: '{}',
      });
      expect(foreign.status).toBe(403);
      // A window opened again gets a new token; the old one stops working.
      const again = await a.openWindow('main');
      expect(again.token).not.toBe(wa.token);
      await expect(flagA.invoke('desktop_portable')).rejects.toBe('forbidden');
    } finally {
      await Promise.all([a.stop(), b.stop()]);
    }
  });
});

describe('the channel', () => {
  it('answers JSON, raw bytes both ways and error texts, and logs every call', async () => {
    await host.control('calls/clear', {});
    expect(await main.invoke('desktop_portable', {})).toBe(false);
    expect(await main.invoke('test_echo', { a: 1, b: ['two'] })).toEqual({ a: 1, b: ['two'] });
    const bytes = new Uint8Array([0, 1, 2, 250, 255]);
    const echoed = await main.invoke<Uint8Array>('test_echo', bytes, { headers: { 'x-name': 'a%20b' } });
    expect([...echoed]).toEqual([...bytes]);
    await expect(main.invoke('no_such_command')).rejects.toMatch(/not found/);

    const calls = await host.calls();
    expect(calls.map((c) => c.name)).toEqual(['desktop_portable', 'test_echo', 'test_echo', 'no_such_command']);
    expect(calls.every((c) => c.window === 'main')).toBe(true);
    expect(calls[1].args).toEqual({ a: 1, b: ['two'] });
    expect(calls[2].rawBytes).toBe(5);
    expect(calls[2].raw).toBe(Buffer.from(bytes).toString('base64'));
    expect(calls[2].headers['x-name']).toBe('a%20b');
    expect(calls[2].headers['content-type']).toBe('application/octet-stream');
    for (const c of calls) expect(c.headers).not.toHaveProperty('x-kelpdawn-window-token');
  });

  it('lets a client that sends "Expect: 100-continue" go on at once and echoes its body intact', async () => {
    const body = Buffer.alloc(2 * 1024 * 1024);
    for (let i = 0; i < body.length; i++) body[i] = (i * 31 + (i >> 12)) & 0xff;
    const reply = await new Promise<{ status: number; continued: boolean; bytes: Buffer }>((resolve, reject) => {
      let continued = false;
      const req = request({
        host: '127.0.0.1',
        port: host.port,
        path: '/ipc/test_echo',
        method: 'POST',
        headers: { 'x-kelpdawn-window-token': mainToken, 'content-type': 'application/octet-stream', 'content-length': body.length, expect: '100-continue' },
      });
      req.on('continue', () => {
        continued = true;
        req.end(body);
      });
      req.on('response', (res) => {
        const parts: Buffer[] = [];
        res.on('data', (part: Buffer) => parts.push(part));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, continued, bytes: Buffer.concat(parts) }));
      });
      req.on('error', reject);
    });
    expect(reply.status).toBe(200);
    expect(reply.continued).toBe(true);
    expect(reply.bytes.equals(body)).toBe(true);
  });

  it('fails or holds a named command on request', async () => {
    await host.control('commands', { name: 'desktop_channel', fail: 'Injected failure' });
    await expect(main.invoke('desktop_channel')).rejects.toBe('Injected failure');
    await host.control('commands', { name: 'desktop_channel', fail: null, hold: true });
    await host.control('calls/clear', {});
    let settled = false;
    const held = main.invoke('desktop_channel').finally(() => (settled = true));
    await waitFor('the held call in the log', async () => ((await host.calls()).some((c) => c.name === 'desktop_channel') ? true : undefined));
    // Other commands still run while one is held.
    expect(await main.invoke('desktop_portable')).toBe(false);
    expect(settled).toBe(false);
    await host.control('commands', { name: 'desktop_channel', hold: false });
    expect(await held).toBe('stable');
  });

  it('records exit requests without ending the host', async () => {
    const own = await startTestHost();
    try {
      const flag = nodeFlag((await own.openWindow('main')).host);
      expect((await own.state()).exit).toBeNull();
      await flag.invoke('desktop_exit');
      await waitFor('the exit status', async () => ((await own.state()).exit === 0 ? true : undefined));
      expect(await flag.invoke('desktop_portable')).toBe(false);
    } finally {
      await own.stop();
    }
  });
});

describe('events and window requests', () => {
  it('delivers the quit request and deep links to the window over its event stream', async () => {
    const seen: string[] = [];
    const stop = await main.listen('desktop-quit-request', (e) => seen.push(`quit ${JSON.stringify(e.payload)}`));
    const stopOpen = await main.listen('desktop-open-canvas', () => seen.push('open'));
    await host.control('quit-request', {});
    await waitFor('the quit request', () => (seen.includes('quit null') ? true : undefined));
    const canvas = '0f8fad5b-d9cb-469f-a165-70867728950e';
    await host.control('deep-links', { links: [`kelpdawn://open?canvas=${canvas}`] });
    await waitFor('the open-canvas event', () => (seen.includes('open') ? true : undefined));
    expect(await main.invoke('desktop_take_open_canvas')).toBe(canvas);
    stop();
    stopOpen();
  });

  it('keeps an event sent after a reader went away, as a reloading page\'s does, for the next reader', async () => {
    const own = await startTestHost();
    try {
      const opened = await own.openWindow('main');
      // The first reader reads the stream's start, then goes away without a word.
      await new Promise<void>((resolve) => {
        const req = request(`${own.origin}/events`, { headers: opened.host.headers }, (res) => res.once('data', () => req.destroy()));
        req.on('error', () => undefined);
        req.on('close', () => resolve());
        req.end();
      });
      await own.control('quit-request', {});
      await waitFor('the quit request sent', async () =>
        (await own.state()).events.some((e) => e.event === 'desktop-quit-request') ? true : undefined,
      );
      const next = nodeFlag(opened.host);
      let heard = 0;
      await next.listen('desktop-quit-request', () => heard++);
      await waitFor('the quit request at the next reader', () => (heard === 1 ? true : undefined));
    } finally {
      await own.stop();
    }
  });

  it('a close request with no listener hides the window; with one, the page decides', async () => {
    const own = await startTestHost();
    try {
      const flag = nodeFlag((await own.openWindow('main')).host);
      await own.control('close-request', {});
      await waitFor('the window hidden', async () => ((await own.state()).actions.includes('main:hide') ? true : undefined));
      expect((await own.state()).windows.find((w) => w.label === 'main')?.shown).toBe(false);

      let requests = 0;
      await flag.listen('desktop-close-request', () => requests++);
      await own.control('close-request', {});
      await waitFor('the close request', () => (requests === 1 ? true : undefined));
      expect((await own.state()).actions.filter((a) => a === 'main:hide')).toHaveLength(1);
      // Pages cannot send it themselves.
      await expect(flag.emit('desktop-close-request')).rejects.toBe('event `desktop-close-request` is reserved for the shell');
    } finally {
      await own.stop();
    }
  });

  it('events emitted by one window reach the other', async () => {
    const collector = nodeFlag((await host.openWindow('collector', '/index.html?collector=1')).host);
    const got: unknown[] = [];
    await main.listen('collector-drop', (e) => got.push(e.payload));
    await collector.emitTo('main', 'collector-drop', { n: 1 });
    await waitFor('the emitted event', () => (got.length === 1 ? true : undefined));
    expect(got).toEqual([{ n: 1 }]);
  });
});

describe('control of the shell services', () => {
  it('answers dialogs with paths, a cancel or a choice, and refuses them to the collector', async () => {
    const open = main.dialog.open({ title: 'Pick' });
    expect(await host.control('dialog', { kind: 'open', paths: ['/tmp/a.png'] })).toEqual({ answered: true });
    expect(await open).toBe('/tmp/a.png');
    const save = main.dialog.save({ defaultPath: 'x.kdawn' });
    await host.control('dialog', { kind: 'save', cancel: true });
    expect(await save).toBeNull();
    const confirm = main.dialog.confirm('Sure?', { title: 'T', kind: 'warning' });
    await host.control('dialog', { kind: 'confirm', ok: true });
    expect(await confirm).toBe(true);
    const shown = (await host.state()).dialogs;
    expect(shown.at(-1)).toMatchObject({ kind: 'confirm', parent: 'main', title: 'T', message: 'Sure?', level: 'warning' });

    const collector = nodeFlag((await host.openWindow('collector', '/index.html?collector=1')).host);
    await expect(collector.dialog.open({})).rejects.toBe('shell service `dialog:open` is not allowed for window `collector`');
  });

  it('sets and reads the pages\' clipboard, and records titles and opened addresses', async () => {
    await host.control('page-clipboard', { text: 'from the test' });
    expect(await main.clipboard.readText()).toBe('from the test');
    await main.clipboard.writeText('from the page');
    await main.window.setTitle('KelpDawn');
    await main.invoke('shell:opener:open_url', { url: 'https://example.com/x' });
    const state = await host.state();
    expect(state.pageClipboard).toBe('from the page');
    expect(state.titles.at(-1)).toEqual({ window: 'main', title: 'KelpDawn' });
    expect(state.opened).toContain('https://example.com/x');
  });

  it('announces the cloud service address it was given', () => {
    expect(main.cloudWebUrl).toBe(inject('standinUrl'));
    expect(main.windowLabel).toBe('main');
    expect(main.canvasInput).toBe(false);
  });
});
