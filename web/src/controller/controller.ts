// The main window's cloud logic (stub while it is being built).
import type { WorkspaceStore } from '../workspace/store';
import type { CloudController, CloudControllerOptions } from './types';

const notYet = (): never => {
  throw new Error('not yet built');
};

export class CloudControllerCore {
  private version = 0;
  private readonly listeners = new Set<() => void>();
  constructor(
    readonly store: WorkspaceStore,
    readonly options: CloudControllerOptions,
  ) {}
  attach(): () => void {
    return () => undefined;
  }
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getVersion = (): number => this.version;
  view(): CloudController {
    return notYet();
  }
}
