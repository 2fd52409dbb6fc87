import { act, render, renderHook } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { createWorkspace } from '../../base/model/document';
import { WorkspaceStore } from '../workspace/store';
import { MemoryStorage } from '../../testing/workspaceTestSupport';
import { NativeBridge } from '../../base/bridge/nativeBridge';
import { FakePage } from '../../testing/cloudTestSupport';
import { CloudClient } from '../cloudSync/client';
import { useCloudController } from './useCloudController';
import { until, World } from '../../testing/testWorld';
import type { CloudControllerOptions } from './types';

const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

function setup() {
  const world = new World();
  const bridge = new NativeBridge(world.shell);
  const store = new WorkspaceStore({ bridge, storage: new MemoryStorage(), events: new EventTarget(), createWorkspace: () => createWorkspace('我的第一个画布') });
  cleanups.push(store.attach());
  const page = new FakePage();
  page.isHidden = true;
  const client = new CloudClient({ bridge, page, desktop: true, cloudWebUrl: 'https://cloud.test', openUrl: async () => undefined });
  const options: CloudControllerOptions = { firstPaint: Promise.resolve(), bridge, client, page, enabled: true, storage: new MemoryStorage() };
  return { world, store, options };
}

describe('useCloudController', () => {
  it('checks the session once mounted (also under StrictMode) and redraws with its state', async () => {
    const { world, store, options } = setup();
    const { result, unmount } = renderHook(() => useCloudController(store, options), { wrapper: StrictMode });
    await act(() => until(() => result.current.state.signedIn && result.current.state.quota !== null, 'signed in'));
    expect(result.current.state.activity).toBeNull();
    expect(result.current.session?.accountId).toBe(world.accountId);
    unmount();
  });

  it('is checking the session from its first render when enabled; a disabled one is idle', () => {
    for (const [enabled, expected] of [
      [true, 'checking'],
      [false, null],
    ] as const) {
      const { store, options } = setup();
      const seen: (string | null)[] = [];
      function Probe() {
        seen.push(useCloudController(store, { ...options, enabled }).state.activity);
        return null;
      }
      const view = render(<Probe />);
      cleanups.push(() => view.unmount());
      expect(seen[0]).toBe(expected);
    }
  });

  it('uses the device hint of the latest render', async () => {
    const { world, store, options } = setup();
    world.statusFailure = 'cloud_credential_save_failed';
    let hint = 'aaaaaaaa';
    function Probe() {
      const controller = useCloudController(store, { ...options, deviceHint: hint });
      return <p>{controller.state.notice?.detail ?? ''}</p>;
    }
    const view = render(<Probe />);
    cleanups.push(() => view.unmount());
    hint = '0a1b2c3d';
    view.rerender(<Probe />);
    await act(() => until(() => view.container.textContent !== '', 'notice'));
    expect(view.container.textContent).toContain('0a1b2c3d');
  });
});
