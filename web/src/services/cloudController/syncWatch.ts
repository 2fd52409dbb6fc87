// The outbox watch of the account workspace and whether the user paused sync. `CanvasSync` decides
// when the watch runs; a workspace transition stops it first, and sessions pause and resume it.
// It holds no other owner: every owner that starts, stops or pauses the watch may import it.

/** The outbox watch of the account workspace, and whether the user paused sync. */
export class SyncWatch {
  private handle: { abort: AbortController; stop: () => void } | null = null;
  private isPaused = false;

  get running(): boolean {
    return this.handle !== null;
  }

  get paused(): boolean {
    return this.isPaused;
  }

  pause(): void {
    this.isPaused = true;
  }

  resume(): void {
    this.isPaused = false;
  }

  /** Keeps a started watch: `stop` ends it, then its context is aborted. */
  hold(abort: AbortController, stop: () => void): void {
    this.handle = { abort, stop };
  }

  stop(): void {
    const handle = this.handle;
    this.handle = null;
    if (handle === null) return;
    handle.stop();
    handle.abort.abort();
  }
}
