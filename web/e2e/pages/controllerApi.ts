// What the controller test page offers the browser tests (window.__ctl).
import type { CloudController } from '../../src/services/cloudController/types';
import type { Workspace } from '../../src/base/model/document';

export interface Settled {
  ok?: unknown;
  error?: { message: string; code?: string };
}

export interface ControllerPage {
  controller(): CloudController;
  workspace(): Workspace | null;
  scope(): string;
  notices: string[];
  /** Runs an operation of the controller; failures come back as data. */
  run(name: string, ...args: unknown[]): Promise<Settled>;
  rename(canvasId: string, name: string): void;
  addNote(canvasId: string, text: string): void;
  addCanvas(name: string): string;
  flush(): Promise<void>;
  setOnline(online: boolean): void;
  outbox(): Promise<unknown>;
}

declare global {
  interface Window {
    __ctl: ControllerPage;
  }
}
