// Test support for the workspace store: a local storage that can refuse writes, and a store on a
// fake shell with the library commands answered.
import { fakeShell, type FakeHandler, type FakeShell } from './fakeShell';
import { NativeBridge } from '../base/bridge/nativeBridge';
import { createWorkspace, type Workspace } from '../base/model/document';
import { WorkspaceStore } from '../services/workspace/store';

/** Local storage in memory; `failWrites` makes every write fail as a full storage does. */
export class MemoryStorage implements Storage {
  failWrites = false;
  readonly writes: string[] = [];
  private readonly items = new Map<string, string>();

  get length(): number {
    return this.items.size;
  }

  clear(): void {
    this.items.clear();
  }

  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }

  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }

  removeItem(key: string): void {
    this.items.delete(key);
  }

  setItem(key: string, value: string): void {
    if (this.failWrites) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    this.writes.push(key);
    this.items.set(key, String(value));
  }
}

export interface StoreFixture {
  shell: FakeShell;
  bridge: NativeBridge;
  storage: MemoryStorage;
  events: EventTarget;
  store: WorkspaceStore;
  detach: () => void;
}

export function loadResult(workspace: unknown, recovered = false) {
  // Stored documents of any shape: the store's check decides what passes.
  return { workspace: workspace as Workspace | null, assetsDir: '/data/assets', recovered, backupAvailable: false };
}

export function defaultWorkspace(): Workspace {
  return createWorkspace('我的第一个画布');
}

/** A store attached to a fake page; by default nothing is stored and every save succeeds. */
export function storeFixture(
  handlers: Record<string, FakeHandler> = {},
  storage = new MemoryStorage(),
  shell?: FakeShell,
): StoreFixture {
  const page =
    shell ??
    fakeShell({
      load_workspace: () => loadResult(null),
      save_workspace: () => null,
      checkpoint_workspace: () => null,
      desktop_exit: () => new Promise(() => {}),
      ...handlers,
    });
  const bridge = new NativeBridge(page);
  const events = new EventTarget();
  const store = new WorkspaceStore({ bridge, storage, events, createWorkspace: defaultWorkspace });
  const detach = store.attach();
  return { shell: page, bridge, storage, events, store, detach };
}
