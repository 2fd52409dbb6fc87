import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, type FakeShell } from '../../testing/fakeShell';
import { setLanguage } from '../../base/i18n/current';
import { installShell, type AvailableUpdate, type DownloadProgress } from '../../base/bridge/flag';
import type { InstallState } from './status';
import { updateStatusText } from './status';
import {
  checkForUpdate,
  downloadUpdate,
  installUpdate,
  readNotesByLanguage,
  resetUpdater,
  UPDATER_ERRORS,
  type DownloadState,
  type Release,
} from './updater';
import { checkOutcome, useUpdateCheck, type UpdateCheck } from './useUpdateCheck';
import { useUpdateInstall, type UpdateInstall } from './useUpdateInstall';

const PAGE = (version: string, download = '/downloads/kd-x86_64.tar.gz', operatingSystem: string | string[] = 'Linux') =>
  `<script type="application/ld+json">${JSON.stringify({
    '@type': 'SoftwareApplication',
    name: 'KelpDawn',
    operatingSystem,
    softwareVersion: version,
    downloadUrl: download,
  })}</script>`;

interface Script {
  release?: { version: string; notes?: string; rawJson?: unknown } | null;
  checkFailure?: string;
  events?: DownloadProgress[];
  downloadFailure?: string;
  installFailure?: string;
  restartFailure?: string;
  page?: string | Error;
  /** Holds a step until the returned promise settles. */
  hold?: { download?: () => Promise<void>; install?: () => Promise<void> };
}

/** A shell with a scripted updater; `log` lists the steps in the order they ran. */
function updaterShell(script: Script): { shell: FakeShell; log: string[]; closed: number[] } {
  const log: string[] = [];
  const closed: number[] = [];
  let nextId = 0;
  const shell = fakeShell({
    desktop_reopen_after_update: (args) => {
      log.push(`reopen:${(args as { pending: boolean }).pending}`);
      return null;
    },
    fetch_update_page: () => {
      log.push('page');
      if (script.page instanceof Error) throw script.page.message;
      return { html: script.page ?? '', url: 'https://kelpdawn.app/', platform: 'linux-x86_64' };
    },
  });
  const update = (version: string, notes: string | undefined, rawJson: unknown): AvailableUpdate => {
    const id = nextId++;
    return {
      version,
      currentVersion: '1.1.2',
      notes,
      rawJson,
      async download(onProgress, options) {
        log.push(`download:${options?.timeout}`);
        for (const event of script.events ?? []) onProgress?.(event);
        await script.hold?.download?.();
        if (script.downloadFailure) throw script.downloadFailure;
      },
      async install() {
        log.push('install');
        await script.hold?.install?.();
        if (script.installFailure) throw script.installFailure;
      },
      async close() {
        closed.push(id);
      },
    };
  };
  Object.assign(shell, {
    updater: {
      async check(options?: { timeout?: number }) {
        log.push(`check:${options?.timeout}`);
        if (script.checkFailure) throw script.checkFailure;
        return script.release ? update(script.release.version, script.release.notes, script.release.rawJson) : null;
      },
    },
    async restart() {
      log.push('restart');
      if (script.restartFailure) throw script.restartFailure;
    },
  });
  installShell(shell);
  return { shell, log, closed };
}

beforeEach(() => {
  resetUpdater();
  setLanguage('zh-CN');
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  installShell(undefined);
});

describe('checkForUpdate', () => {
  it.each<[string, Script, Release | undefined, string[]]>([
    ['a feed release', { release: { version: '1.2.0', notes: 'Faster boards' } }, { version: '1.2.0', installable: true, notes: 'Faster boards' }, ['check:15000']],
    ['no feed release', { release: null }, { version: '1.1.2' }, ['check:15000']],
    ['a broken feed and a page release', { checkFailure: 'feed down', page: PAGE('1.3.0') }, { version: '1.3.0', updateServiceUnavailable: true }, ['check:15000', 'page']],
    ['a broken feed and a page without this platform', { checkFailure: 'feed down', page: PAGE('1.3.0', '/downloads/kd-setup.exe', ['Windows x64']) }, undefined, ['check:15000', 'page']],
  ])('reports %s', async (_name, script, expected, steps) => {
    const { log } = updaterShell(script);
    await expect(checkForUpdate()).resolves.toEqual(expected);
    expect(log).toEqual(steps);
  });

  it('fails with the fallback failure when neither feed nor page can be read', async () => {
    updaterShell({ checkFailure: 'feed down', page: new Error('network down') });
    await expect(checkForUpdate()).rejects.toThrow('network down');
    updaterShell({ checkFailure: 'feed down', page: PAGE('1.3.0', 'https://evil.example/downloads/kd-x86_64.tar.gz') });
    await expect(checkForUpdate()).rejects.toThrow('Invalid download metadata');
  });

  it('fails outside the desktop shell', async () => {
    await expect(checkForUpdate()).rejects.toThrow(UPDATER_ERRORS.desktopOnly);
  });

  it('reads per-language notes from the raw release', async () => {
    const notes = { 'zh-CN': '  新功能  ', 'zh-TW': ' ', en: 'x'.repeat(2001), fr: 'Bonjour' };
    updaterShell({ release: { version: '1.2.0', notes: 'n', rawJson: { notes_by_language: notes } } });
    await expect(checkForUpdate()).resolves.toEqual({ version: '1.2.0', installable: true, notes: 'n', notesByLanguage: { 'zh-CN': '新功能' } });
    expect(readNotesByLanguage({ notes_by_language: ['zh-CN'] })).toBeUndefined();
    expect(readNotesByLanguage({ notes_by_language: { en: '   ' } })).toBeUndefined();
    expect(readNotesByLanguage({ notes_by_language: { en: '😀'.repeat(2000) } })).toEqual({ en: '😀'.repeat(2000) });
  });

  it('closes the update of an earlier check and forgets its download', async () => {
    const { closed } = updaterShell({ release: { version: '1.2.0' } });
    await checkForUpdate();
    await downloadUpdate(() => {});
    await checkForUpdate();
    expect(closed).toEqual([0]);
    await expect(installUpdate()).rejects.toThrow(UPDATER_ERRORS.noVerified);
  });
});

describe('download and install', () => {
  it('reports progress from the started length and the chunks', async () => {
    updaterShell({
      release: { version: '1.2.0' },
      events: [
        { event: 'Started', data: { contentLength: 3_000_000 } },
        { event: 'Progress', data: { chunkLength: 1_000_000 } },
        { event: 'Progress', data: { chunkLength: 500_000 } },
        { event: 'Finished' },
      ],
    });
    await checkForUpdate();
    const seen: DownloadState[] = [];
    await downloadUpdate((p) => seen.push(p));
    expect(seen).toEqual([
      { downloaded: 0, total: 3_000_000 },
      { downloaded: 1_000_000, total: 3_000_000 },
      { downloaded: 1_500_000, total: 3_000_000 },
      { downloaded: 1_500_000, total: 3_000_000 },
    ]);
  });

  it('refuses to download without a check and to install without a verified download', async () => {
    const { log } = updaterShell({ release: { version: '1.2.0' }, downloadFailure: 'bad signature' });
    await expect(downloadUpdate(() => {})).rejects.toThrow(UPDATER_ERRORS.noChecked);
    await checkForUpdate();
    await expect(installUpdate()).rejects.toThrow(UPDATER_ERRORS.noVerified);
    await expect(downloadUpdate(() => {})).rejects.toBe('bad signature');
    await expect(installUpdate()).rejects.toThrow(UPDATER_ERRORS.noVerified);
    expect(log).not.toContain('install');
  });

  it.each<[string, Script, string[], boolean]>([
    ['a successful install', {}, ['reopen:true', 'install', 'restart'], true],
    ['a failed install', { installFailure: 'disk full' }, ['reopen:true', 'install', 'reopen:false'], false],
    ['a failed restart', { restartFailure: 'exec failed' }, ['reopen:true', 'install', 'restart', 'reopen:false'], false],
  ])('sets the reopen marker around %s', async (_name, script, steps, ok) => {
    const { log } = updaterShell({ release: { version: '1.2.0' }, ...script });
    await checkForUpdate();
    await downloadUpdate(() => {});
    log.length = 0;
    const outcome = installUpdate();
    if (ok) await expect(outcome).resolves.toBeUndefined();
    else await expect(outcome).rejects.toBeDefined();
    expect(log).toEqual(steps);
  });

  it('installs even when the reopen marker cannot be written', async () => {
    const { shell, log } = updaterShell({ release: { version: '1.2.0' } });
    shell.handlers.desktop_reopen_after_update = () => {
      throw 'unavailable';
    };
    await checkForUpdate();
    await downloadUpdate(() => {});
    await installUpdate();
    expect(log.slice(-2)).toEqual(['install', 'restart']);
  });
});

describe('check outcomes and status texts', () => {
  it.each<[string, Release | undefined, string, string]>([
    ['a newer feed release', { version: '1.2.0', installable: true, notes: '' }, 'available', '发现新版本 1.2.000'],
    ['the running version', { version: '1.1.2' }, 'current', '已是最新版本'],
    ['an older feed release', { version: '1.1.1', installable: true, notes: '' }, 'current', '已是最新版本'],
    ['a newer page release', { version: '1.1.10', updateServiceUnavailable: true }, 'available', '发现新版本 1.1.010'],
    ['a page release that is not newer', { version: '1.1.2', updateServiceUnavailable: true }, 'error', '检查失败，请检查网络后重试'],
    ['a release with a broken version', { version: 'soon', installable: true, notes: '' }, 'error', '检查失败，请检查网络后重试'],
    ['nothing for this platform', undefined, 'unsupported', '官网尚未提供此平台的版本'],
  ])('%s gives %s', (_name, release, status, text) => {
    const state = checkOutcome(release);
    expect(state.status).toBe(status);
    expect(updateStatusText(state)).toBe(text);
  });
});

function mountCheck(initial: { autoCheck: boolean; hasWorkspace: boolean }) {
  const view: { current?: UpdateCheck } = {};
  function Probe(props: { autoCheck: boolean; hasWorkspace: boolean }) {
    view.current = useUpdateCheck(props.autoCheck, props.hasWorkspace);
    return null;
  }
  const rendered = render(<Probe {...initial} />);
  return {
    view: view as { current: UpdateCheck },
    rerender: (next: { autoCheck: boolean; hasWorkspace: boolean }) => rendered.rerender(<Probe {...next} />),
    unmount: rendered.unmount,
  };
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

describe('useUpdateCheck', () => {
  it('checks once, 3 s after a workspace is loaded, while the preference is on', async () => {
    vi.useFakeTimers();
    const { log } = updaterShell({ release: { version: '1.2.0' } });
    const { view, rerender } = mountCheck({ autoCheck: true, hasWorkspace: false });
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(log).toEqual([]);
    rerender({ autoCheck: true, hasWorkspace: true });
    await act(async () => vi.advanceTimersByTime(2_999));
    expect(log).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(log).toEqual(['check:15000']);
    expect(view.current.state).toMatchObject({ status: 'available', release: { version: '1.2.0' } });
    rerender({ autoCheck: false, hasWorkspace: true });
    rerender({ autoCheck: true, hasWorkspace: true });
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(log).toEqual(['check:15000']);
  });

  it('never checks by itself with the preference off', async () => {
    vi.useFakeTimers();
    const { log } = updaterShell({ release: { version: '1.2.0' } });
    mountCheck({ autoCheck: false, hasWorkspace: true });
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(log).toEqual([]);
  });

  it('a manual check before the timer replaces the automatic one', async () => {
    vi.useFakeTimers();
    const { log } = updaterShell({ release: null });
    const { view } = mountCheck({ autoCheck: true, hasWorkspace: true });
    act(() => view.current.check());
    await flush();
    expect(view.current.state.status).toBe('current');
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(log).toEqual(['check:15000']);
  });

  it('returns to idle when the preference is switched off during an automatic check', async () => {
    vi.useFakeTimers();
    const { shell } = updaterShell({});
    let answer: (value: null) => void = () => {};
    (shell as { updater: { check: () => Promise<null> } }).updater.check = () => new Promise((resolve) => (answer = resolve));
    const { view, rerender } = mountCheck({ autoCheck: true, hasWorkspace: true });
    await act(async () => vi.advanceTimersByTime(3_000));
    expect(view.current.state.status).toBe('checking');
    act(() => view.current.check());
    rerender({ autoCheck: false, hasWorkspace: true });
    answer(null);
    await flush();
    expect(view.current.state.status).toBe('idle');
  });

  it('keeps a manual check result when the preference is switched off meanwhile, and clears the dismissed flag on a new release', async () => {
    updaterShell({ release: { version: '1.2.0' } });
    const { view, rerender } = mountCheck({ autoCheck: true, hasWorkspace: false });
    act(() => view.current.dismiss());
    expect(view.current.dismissed).toBe(true);
    act(() => view.current.check());
    rerender({ autoCheck: false, hasWorkspace: false });
    await flush();
    expect(view.current.state.status).toBe('available');
    expect(view.current.dismissed).toBe(false);
  });
});

function mountInstall() {
  const view: { current?: UpdateInstall } = {};
  const rendered: InstallState[] = [];
  function Probe() {
    view.current = useUpdateInstall();
    if (rendered[rendered.length - 1] !== view.current.state) rendered.push(view.current.state);
    return null;
  }
  render(<Probe />);
  return { view: view as { current: UpdateInstall }, rendered };
}

describe('useUpdateInstall', () => {
  const phases = (states: InstallState[]) => states.map((s) => (s.phase === 'failed' ? `failed:${s.reason}` : s.phase));

  async function run(script: Script, save: () => Promise<void>) {
    const { log } = updaterShell({ release: { version: '1.2.0' }, ...script });
    await checkForUpdate();
    log.length = 0;
    const { view, rendered } = mountInstall();
    act(() =>
      view.current.start(async () => {
        log.push('save');
        await save();
      }),
    );
    for (let i = 0; i < 5; i += 1) await flush();
    return { view, log, seen: phases(rendered) };
  }

  it.each<[string, Script, () => Promise<void>, string[], string[], boolean]>([
    ['a complete run', {}, async () => {}, ['downloading', 'saving', 'installing', 'restarting'], ['download:300000', 'save', 'reopen:true', 'install', 'restart'], true],
    ['a failed download', { downloadFailure: 'bad signature' }, async () => {}, ['downloading', 'failed:download'], ['download:300000'], false],
    ['a failed save', {}, async () => Promise.reject(new Error('Workspace unavailable')), ['downloading', 'saving', 'failed:save'], ['download:300000', 'save'], false],
    ['a failed install', { installFailure: 'disk full' }, async () => {}, ['downloading', 'saving', 'failed:install'], ['download:300000', 'save', 'reopen:true', 'install', 'reopen:false'], false],
  ])('%s', async (_name, script, save, states, steps, locked) => {
    const { view, log, seen } = await run(script, save);
    expect(seen[seen.length - 1]).toBe(states[states.length - 1]);
    expect(log).toEqual(steps);
    expect(view.current.locked).toBe(locked);
  });

  it('shows each phase while its step runs', async () => {
    const gates: Record<string, () => void> = {};
    const gate = (name: string) => () => new Promise<void>((resolve) => (gates[name] = resolve));
    updaterShell({
      release: { version: '1.2.0' },
      events: [{ event: 'Started', data: { contentLength: 2_097_152 } }, { event: 'Progress', data: { chunkLength: 1_048_576 } }],
      hold: { download: gate('download'), install: gate('install') },
    });
    await checkForUpdate();
    const { view } = mountInstall();
    act(() => view.current.start(gate('save')));
    await flush();
    expect(view.current.state).toEqual({ phase: 'downloading', progress: { downloaded: 1_048_576, total: 2_097_152 } });
    await act(async () => gates.download());
    await flush();
    expect(view.current.state).toEqual({ phase: 'saving' });
    await act(async () => gates.save());
    await flush();
    expect(view.current.state).toEqual({ phase: 'installing' });
    await act(async () => gates.install());
    await flush();
    expect(view.current.state).toEqual({ phase: 'restarting' });
    expect(view.current.locked).toBe(true);
  });

  it('ignores a second start while running and stays locked after success', async () => {
    const { view, log } = await run({}, async () => {});
    act(() => view.current.start(async () => {}));
    act(() => view.current.reset());
    await flush();
    expect(view.current.state.phase).toBe('restarting');
    expect(log.filter((step) => step.startsWith('download'))).toHaveLength(1);
  });

  it('resets a failure to idle, and a retry runs again', async () => {
    const { view, log } = await run({ downloadFailure: 'timeout' }, async () => {});
    act(() => view.current.reset());
    expect(view.current.state.phase).toBe('idle');
    act(() => view.current.start(async () => {}));
    await flush();
    expect(log.filter((step) => step.startsWith('download'))).toHaveLength(2);
  });
});
