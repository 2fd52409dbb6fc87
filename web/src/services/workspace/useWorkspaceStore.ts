// View hook of the main window's workspace store: one store per page, started while the view
// lives, with the guarded close listening to the shell's quit and close requests.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { currentShell } from '../../base/bridge/flag';
import { pageBridge } from '../../base/bridge/nativeBridge';
import { GuardedClose } from './guardedClose';
import type { Workspace } from '../../base/model/document';
import { WorkspaceStore, type Edit, type EditOrigin, type WorkspaceState } from './store';

export interface WorkspaceView extends WorkspaceState {
  store: WorkspaceStore;
  /** Always the latest document, for reading inside callbacks without waiting for a render. */
  current: { readonly current: Workspace | null };
  /** `change` bound to the generation this view rendered with. */
  change: (edit: Edit, origin?: EditOrigin) => void;
  flush: () => Promise<void>;
  transitionScope: WorkspaceStore['transitionScope'];
  dismissRecovery: () => void;
}

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export function useWorkspaceStore(): WorkspaceView {
  const [store] = useState(() => new WorkspaceStore({ bridge: pageBridge(), storage: pageStorage(), events: window }));
  const [current] = useState(() => ({
    get current() {
      return store.current;
    },
  }));
  useEffect(() => store.attach(), [store]);
  useEffect(() => {
    const shell = currentShell();
    if (!shell) return undefined;
    return new GuardedClose(store, pageBridge(), shell).listen();
  }, [store]);
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return {
    ...state,
    store,
    current,
    change: store.changeFor(state.generation),
    flush: () => store.flush(),
    transitionScope: store.transitionScope.bind(store),
    dismissRecovery: store.dismissRecovery,
  };
}
