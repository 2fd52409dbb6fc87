import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n/current';
import { fakeShell, type FakeHandler } from '../../testing/fakeShell';
import { installShell, readShellFlag } from './flag';
import { GenerationGuard } from './generationGuard';
import { invoke, isMissingMedia, NativeBridge, pageBridge, setInvokeImplementation } from './nativeBridge';

afterEach(() => {
  setLanguage('zh-CN');
  installShell(undefined);
  vi.useRealTimers();
});

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

function setup(handlers: Record<string, FakeHandler> = {}) {
  const shell = fakeShell({ save_workspace: () => null, load_workspace: () => null, ...handlers });
  const bridge = new NativeBridge(shell);
  return { shell, bridge, guard: bridge.guard };
}

function guardFields(guard: GenerationGuard) {
  const { workspaceMode, workspaceAccountId, knownGeneration, nativeAccountId, workspaceGeneration, assetsDir, assetEpoch } = guard;
  return { workspaceMode, workspaceAccountId, knownGeneration, nativeAccountId, workspaceGeneration, assetsDir, assetEpoch };
}

describe('session metadata', () => {
  it('is read once for ten concurrent first calls', async () => {
    const read = deferred();
    const { shell, bridge, guard } = setup({ cloud_auth_metadata: () => read.promise });
    const calls = Array.from({ length: 10 }, () => bridge.callNative('save_workspace', { workspace: {} }));
    read.resolve({ accountId: 'acct-1', generation: 7 });
    await Promise.all(calls);
    expect(shell.callsOf('cloud_auth_metadata')).toHaveLength(1);
    expect(shell.callsOf('save_workspace').map((call) => (call.args as Record<string, unknown>).expectedGeneration)).toEqual(
      Array(10).fill(7),
    );
    expect(guard.nativeAccountId).toBe('acct-1');
  });

  it('fails the guarded call when its read fails (translated) and is read again by the next call', async () => {
    setLanguage('en');
    let attempt = 0;
    const { shell, bridge } = setup({
      cloud_auth_metadata: () => {
        attempt += 1;
        if (attempt === 1) throw '文件名称无效';
        return { accountId: null, generation: 2 };
      },
    });
    await expect(bridge.callNative('load_workspace')).rejects.toThrow(/^Invalid file name$/);
    expect(shell.callsOf('load_workspace')).toHaveLength(0);
    await expect(bridge.callNative('load_workspace')).resolves.toBeNull();
    expect(shell.callsOf('cloud_auth_metadata')).toHaveLength(2);
    expect(shell.callsOf('load_workspace')[0].args).toEqual({ expectedGeneration: 2 });
  });

  it.each<[string, unknown, string]>([
    ['a negative generation', { accountId: null, generation: -1 }, 'Invalid native session metadata'],
    ['a fractional generation', { accountId: null, generation: 1.5 }, 'Invalid native session metadata'],
    ['a generation as text', { accountId: null, generation: '3' }, 'Invalid native session metadata'],
    ['no generation', { accountId: null }, 'Invalid native session metadata'],
    ['an unsafe generation', { accountId: null, generation: 2 ** 53 }, 'Invalid native session metadata'],
    ['no reply object', null, 'Invalid native session metadata'],
    ['an account id with a space', { accountId: 'bad id', generation: 1 }, 'Invalid cloud account'],
    ['an account id beginning with "-"', { accountId: '-acct', generation: 1 }, 'Invalid cloud account'],
    ['an account id of 129 characters', { accountId: 'a'.repeat(129), generation: 1 }, 'Invalid cloud account'],
    ['an account id that is a number', { accountId: 12, generation: 1 }, 'Invalid cloud account'],
  ])('with %s fails with its text and leaves the guard unchanged', async (_name, reply, text) => {
    const { bridge, guard } = setup({ cloud_auth_metadata: () => reply });
    const before = guardFields(guard);
    await expect(bridge.ensureSessionMetadata()).rejects.toThrow(text);
    expect(guardFields(guard)).toEqual(before);
    expect(guard.metadataLoad).toBeUndefined();
  });

  it('takes over the account workspace the native side has selected, so account commands go out at once', async () => {
    const { shell, bridge, guard } = setup({
      cloud_auth_metadata: () => ({ accountId: 'a1', generation: 6, mode: 'cloud' }),
      cloud_outbox_status: () => ({ pending: 0 }),
    });
    await bridge.callCloud('cloud_outbox_status', {}, 'a1');
    expect(guardFields(guard)).toMatchObject({ workspaceMode: 'cloud', workspaceAccountId: 'a1', workspaceGeneration: 6 });
    expect(guard.currentScopeKey()).toBe('account:production:a1');
    expect(shell.callsOf('cloud_outbox_status')[0].args).toEqual({ expectedGeneration: 6 });
  });

  it.each<[string, (guard: GenerationGuard) => void, Record<string, unknown>]>([
    ['a switch the page already made', (g) => g.applyWorkspaceSwitch({ generation: 6, mode: 'local', accountId: null, assetsDir: '/l' }), { workspaceMode: 'local', workspaceGeneration: 6 }],
    ['a newer generation already seen', (g) => g.acceptSessionMetadata({ accountId: 'a1', generation: 7 }), { workspaceMode: 'local', knownGeneration: 7 }],
  ])('keeps the workspace of %s over the native mode in the metadata', async (_name, before, expected) => {
    const { bridge, guard } = setup({ cloud_auth_metadata: () => ({ accountId: 'a1', generation: 6, mode: 'cloud' }) });
    before(guard);
    await bridge.ensureSessionMetadata();
    expect(guardFields(guard)).toMatchObject({ ...expected, workspaceAccountId: null });
  });

  it('ignores older metadata when reading but refuses it when a reply is handed over', async () => {
    const { bridge, guard } = setup({ cloud_auth_metadata: () => ({ accountId: 'a1', generation: 3 }) });
    guard.acceptGeneration(5);
    await bridge.ensureSessionMetadata();
    expect(guard.knownGeneration).toBe(5);
    expect(guard.nativeAccountId).toBeUndefined();
    expect(() => guard.acceptSessionMetadata({ accountId: 'a1', generation: 3 })).toThrow('Stale native session');
  });

  it.each<[string, (bridge: NativeBridge) => Promise<unknown>, () => unknown, Record<string, unknown>, number]>([
    ['a shared read is the page\'s one read: the workspace taken over, nothing sent', async () => undefined, () => ({ accountId: 'a1', generation: 6, mode: 'cloud' }), { workspaceMode: 'cloud', workspaceAccountId: 'a1', knownGeneration: 6 }, 0],
    ['a shared read that fails is read again by the next call', async () => undefined, () => { throw 'gone'; }, { workspaceMode: 'local', knownGeneration: 2, nativeAccountId: 'a2' }, 1],
    ['a shared read of invalid metadata is read again by the next call', async () => undefined, () => ({ accountId: 'a1' }), { workspaceMode: 'local', knownGeneration: 2, nativeAccountId: 'a2' }, 1],
    ['a shared read after a load began is ignored', (bridge) => bridge.ensureSessionMetadata(), () => ({ accountId: 'a1', generation: 6, mode: 'cloud' }), { workspaceMode: 'local', knownGeneration: 2, nativeAccountId: 'a2' }, 1],
  ])('%s', async (_name, before, shared, expected, reads) => {
    const { shell, bridge, guard } = setup({ cloud_auth_metadata: () => ({ accountId: 'a2', generation: 2 }) });
    await before(bridge);
    bridge.shareSessionMetadata((async () => shared())());
    await guard.metadataLoad?.catch(() => undefined);
    await bridge.ensureSessionMetadata();
    expect(guardFields(guard)).toMatchObject(expected);
    expect(shell.callsOf('cloud_auth_metadata')).toHaveLength(reads);
  });

  it('refuses a reply of the known generation that names another account, without changing the guard', () => {
    const guard = new GenerationGuard();
    guard.acceptSessionMetadata({ accountId: 'a1', generation: 4 });
    const before = guardFields(guard);
    expect(() => guard.acceptSessionMetadata({ accountId: 'a2', generation: 4 })).toThrow('Inconsistent native session metadata');
    expect(() => guard.acceptSessionMetadata({ accountId: null, generation: 4 })).toThrow('Inconsistent native session metadata');
    expect(guardFields(guard)).toEqual(before);
    guard.acceptSessionMetadata({ accountId: 'a2', generation: 5 });
    expect(guardFields(guard)).toMatchObject({ knownGeneration: 5, nativeAccountId: 'a2' });
  });
});

describe('callNative', () => {
  it('drops a reply when the generation moved while the command ran', async () => {
    const save = deferred();
    const { bridge, guard } = setup({
      cloud_auth_metadata: () => ({ accountId: 'a1', generation: 4 }),
      save_workspace: () => save.promise,
    });
    const saving = bridge.callNative('save_workspace', { workspace: {} });
    await vi.waitFor(() => expect(guard.knownGeneration).toBe(4));
    guard.acceptSessionMetadata({ accountId: null, generation: 5 });
    save.resolve(null);
    await expect(saving).rejects.toThrow(/^Workspace changed$/);
  });

  it('sends raw bytes unchanged with the generation only in the header', async () => {
    const { shell, bridge } = setup({
      cloud_auth_metadata: () => ({ accountId: null, generation: 9 }),
      import_bytes: () => ({ id: 'x.png' }),
    });
    const body = new Uint8Array([1, 2, 3]);
    await bridge.callNative('import_bytes', body, { headers: { 'x-name': '%E5%9B%BE.png' } });
    const [call] = shell.callsOf('import_bytes');
    expect(call.args).toBe(body);
    expect(call.headers).toEqual({ 'x-name': '%E5%9B%BE.png', 'x-kelpdawn-generation': '9' });
  });

  it('copies JSON arguments and adds the generation', async () => {
    const { shell, bridge } = setup();
    const args = { workspace: { a: 1 }, expectedGeneration: 99 };
    await bridge.callNative('save_workspace', args);
    expect(shell.callsOf('save_workspace')[0].args).toEqual({ workspace: { a: 1 }, expectedGeneration: 0 });
    expect(args.expectedGeneration).toBe(99);
  });

  it('passes command errors through the native-error translation', async () => {
    const { bridge } = setup({ export_asset: () => { throw '无法读取素材：文件名称无效'; } });
    await expect(bridge.callNative('export_asset', {})).rejects.toThrow(/^无法读取素材：文件名称无效$/);
    setLanguage('en');
    await expect(bridge.callNative('export_asset', {})).rejects.toThrow(/^Could not read media: Invalid file name$/);
  });

  it('fails without a shell', async () => {
    const bridge = new NativeBridge(undefined);
    await expect(bridge.callNative('load_workspace')).rejects.toThrow('The desktop shell is unavailable');
  });
});

describe('callCloud', () => {
  it('refuses account commands without sending them once the account workspace is out of date', async () => {
    const { shell, bridge, guard } = setup({
      cloud_auth_metadata: () => ({ accountId: 'a1', generation: 2 }),
      cloud_outbox_list: () => [],
    });
    await bridge.ensureSessionMetadata();
    guard.applyWorkspaceSwitch({ generation: 2, mode: 'cloud', accountId: 'a1', assetsDir: '/d/a1/assets' });
    await expect(bridge.callCloud('cloud_outbox_list')).resolves.toEqual([]);
    expect(shell.callsOf('cloud_outbox_list')[0].args).toEqual({ expectedGeneration: 2 });
    // A sign-in to the same account raises the native generation.
    guard.acceptSessionMetadata({ accountId: 'a1', generation: 3 });
    await expect(bridge.callCloud('cloud_outbox_list')).rejects.toThrow(/^Workspace changed$/);
    expect(shell.callsOf('cloud_outbox_list')).toHaveLength(1);
  });

  it('refuses a call for another account and keeps error texts untranslated', async () => {
    setLanguage('en');
    const { shell, bridge } = setup({
      cloud_auth_metadata: () => ({ accountId: 'a1', generation: 1 }),
      cloud_api_request: () => { throw '文件名称无效'; },
    });
    await expect(bridge.callCloud('cloud_api_request', {}, 'a2')).rejects.toThrow(/^Workspace changed$/);
    expect(shell.callsOf('cloud_api_request')).toHaveLength(0);
    await expect(bridge.callCloud('cloud_api_request', {}, 'a1')).rejects.toThrow(/^文件名称无效$/);
  });
});

describe('runGuarded', () => {
  it('refuses a library operation during a switch without reaching the native side', async () => {
    const { shell, bridge, guard } = setup({ import_files: () => [] });
    guard.switching = true;
    await expect(bridge.runGuarded(() => bridge.callNative('import_files', { paths: ['/a'] }))).rejects.toThrow(
      /^Workspace is changing$/,
    );
    expect(shell.calls).toEqual([]);
  });

  it('library calls go through it: refused during a switch, waited for by one', async () => {
    const { shell, bridge, guard } = setup({ import_files: () => held.promise });
    const held = deferred();
    const running = bridge.callLibrary('import_files', { paths: ['/a'] });
    await Promise.resolve();
    expect(guard.inFlight.size).toBe(1);
    guard.switching = true;
    await expect(bridge.callLibrary('read_clipboard_selection')).rejects.toThrow(/^Workspace is changing$/);
    expect(shell.callsOf('read_clipboard_selection')).toEqual([]);
    held.resolve([]);
    await expect(running).resolves.toEqual([]);
    expect(guard.inFlight.size).toBe(0);
  });

  it('tracks the operation until it settles, fulfilled or failed', async () => {
    const { bridge, guard } = setup();
    const ok = deferred();
    const bad = deferred();
    const first = bridge.runGuarded(() => ok.promise);
    const second = bridge.runGuarded(() => bad.promise);
    expect(guard.inFlight.size).toBe(2);
    ok.resolve('done');
    bad.reject(new Error('no'));
    await expect(first).resolves.toBe('done');
    await expect(second).rejects.toThrow('no');
    expect(guard.inFlight.size).toBe(0);
  });
});

describe('assetUrl and downloads', () => {
  it('serves local media by path and account media by generation, hiding those still downloading', async () => {
    const { bridge, guard } = setup({ cloud_auth_metadata: () => ({ accountId: 'a1', generation: 6 }) });
    await bridge.ensureSessionMetadata();
    guard.assetsDir = '/data/assets';
    expect(bridge.assetUrl('p.png')).toBe('asset://localhost/%2Fdata%2Fassets%2Fp.png');
    guard.applyWorkspaceSwitch({ generation: 6, mode: 'cloud', accountId: 'a1', assetsDir: '/data/accounts/a1/assets' });
    const download = deferred();
    bridge.trackDownload('id-1.png', download.promise);
    expect(bridge.assetUrl('id-1.png')).toBe('');
    download.resolve(undefined);
    await bridge.waitForDownload('id-1.png');
    expect(bridge.assetUrl('id-1.png')).toBe('cloudasset://localhost/6%2Fid-1.png');
  });

  it('shows media again after a workspace reset although the old download still runs', () => {
    const { bridge, guard } = setup();
    guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/x' });
    bridge.trackDownload('id-2', new Promise(() => {}));
    expect(bridge.assetUrl('id-2')).toBe('');
    guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/x' });
    expect(bridge.assetUrl('id-2')).toBe('cloudasset://localhost/0%2Fid-2');
  });

  it('waits for a download at most 60 seconds and never fails', async () => {
    vi.useFakeTimers();
    const { bridge } = setup();
    const failing = deferred();
    bridge.trackDownload('a', new Promise(() => {}));
    bridge.trackDownload('b', failing.promise);
    let waited = false;
    void bridge.waitForDownload('a').then(() => (waited = true));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(waited).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(waited).toBe(true);
    failing.reject(new Error('network'));
    await expect(bridge.waitForDownload('b')).resolves.toBeUndefined();
    await expect(bridge.waitForDownload('none')).resolves.toBeUndefined();
  });
});

describe('the guard', () => {
  it('updates its fields on a switch: reset, then the new workspace', () => {
    const guard = new GenerationGuard();
    guard.assetsDir = '/local/assets';
    guard.applyWorkspaceSwitch({ generation: 3, mode: 'cloud', accountId: 'acct', assetsDir: '/acct/assets' });
    expect(guardFields(guard)).toMatchObject({
      workspaceMode: 'cloud', workspaceAccountId: 'acct', workspaceGeneration: 3, assetsDir: '/acct/assets', assetEpoch: 1,
    });
    expect(guard.currentScopeKey()).toBe('account:production:acct');
    guard.applyWorkspaceSwitch({ generation: 4, mode: 'local', accountId: 'acct', assetsDir: '/local/assets' });
    expect(guard.currentScopeKey()).toBe('local');
    expect(guardFields(guard)).toMatchObject({ workspaceAccountId: null, workspaceGeneration: 4, assetEpoch: 2 });
  });

  it.each([
    ['Media file is missing', true],
    ['Failed: NO SUCH FILE or directory', true],
    ['copy failed (os error 2)', true],
    ['The system cannot find the file specified.', true],
    ['os error 13', false],
    ['Media too large to copy', false],
  ])('isMissingMedia(%j) is %j', (text, expected) => {
    expect(isMissingMedia(text)).toBe(expected);
    expect(isMissingMedia(new Error(text))).toBe(expected);
  });
});

describe('the page flag', () => {
  it('accepts only an object with the desktop mark, a label and the channel functions', () => {
    const shell = fakeShell();
    expect(readShellFlag(shell)).toBe(shell);
    expect(readShellFlag({ ...shell, desktop: 1 })).toBeUndefined();
    expect(readShellFlag({ ...shell, invoke: undefined })).toBeUndefined();
    expect(readShellFlag({ ...shell, windowLabel: undefined })).toBeUndefined();
    expect(readShellFlag(null)).toBeUndefined();
  });

  it('gives the page a new bridge when the whole shell is replaced', async () => {
    const first = fakeShell({ load_workspace: () => 'first' });
    installShell(first);
    const bridge = pageBridge();
    expect(pageBridge()).toBe(bridge);
    installShell(fakeShell({ load_workspace: () => 'second' }));
    expect(pageBridge()).not.toBe(bridge);
    await expect(pageBridge().callNative('load_workspace')).resolves.toBe('second');
  });
});

describe('the raw invoke', () => {
  afterEach(() => setInvokeImplementation(null));

  it('goes to the page shell without a generation, and to a test implementation when one is set', async () => {
    const shell = fakeShell({ desktop_channel: () => 'stable' });
    installShell(shell);
    await expect(invoke('desktop_channel')).resolves.toBe('stable');
    expect(shell.calls).toEqual([{ command: 'desktop_channel', args: undefined, headers: {} }]);
    setInvokeImplementation(async <T,>(command: string) => `test ${command}` as T);
    await expect(invoke('desktop_channel')).resolves.toBe('test desktop_channel');
    setInvokeImplementation(null);
    installShell(undefined);
    await expect(invoke('desktop_channel')).rejects.toThrow('The desktop shell is unavailable');
  });
});
