import { renderHook } from '@testing-library/react';
import { StrictMode } from 'react';
import { describe, expect, it } from 'vitest';
import type { Workspace } from '../../base/model/document';
import type { RegistryStore } from './registry';
import { canvas } from '../../testing/testCanvas';
import { useLiveRegistry } from './useLiveRegistry';

function store(): RegistryStore & { journals: number } {
  const workspace: Workspace = { schemaVersion: 3, activeProjectId: 'c1', projects: [canvas([])] };
  const target = {
    journals: 0,
    getState: () => ({ workspace, scopeKey: 'local', generation: 0, switching: false, recovered: false }),
    subscribe: () => () => undefined,
    change: () => undefined,
    onLocalChange: () => {
      target.journals += 1;
      return () => {
        target.journals -= 1;
      };
    },
  };
  return target;
}

describe('useLiveRegistry', () => {
  it('installs the local-change hook while mounted (also under StrictMode) and removes it on unmount', () => {
    const target = store();
    const options = {
      store: target,
      client: null,
      lease: () => null,
      readBindings: async () => ({}),
      rows: () => [],
      rowsKnown: () => false,
      environment: { online: () => true, hidden: () => false, setTimeout: () => 0, clearTimeout: () => undefined },
    };
    const { result, rerender, unmount } = renderHook(() => useLiveRegistry(options), { wrapper: StrictMode });
    const first = result.current;
    rerender();
    expect(result.current).toBe(first);
    expect(target.journals).toBe(1);
    expect(result.current.active).toBe(false);
    expect(result.current.status).toBe('connecting');
    unmount();
    expect(target.journals).toBe(0);
  });
});
