// Files dragged in from another program. The desktop shell's web view hands the page such a drop
// without its files, so the shell takes the drop itself and sends the event "desktop-file-drop" to
// the window it landed on: the drop point in CSS pixels, the regular files with their paths, names
// and sizes, and the names of everything else the drag carried (folders, other addresses). The
// page applies its own drop rules and imports the files by path. The drag itself (enter, over,
// leave) still reaches the page as DOM events, and the page's drop effect decides whether the
// shell takes the drop.
import { currentShell, SHELL_EVENTS } from './flag';

export interface NativeDroppedFile {
  readonly path: string;
  readonly name: string;
  readonly size: number;
}

export interface NativeFileDrop {
  /** The drop point in the window's CSS pixels. */
  readonly x: number;
  readonly y: number;
  readonly files: readonly NativeDroppedFile[];
  /** Names of what the drag carried besides regular files. */
  readonly refused: readonly string[];
}

function isDroppedFile(value: unknown): value is NativeDroppedFile {
  if (typeof value !== 'object' || value === null) return false;
  const { path, name, size } = value as Record<string, unknown>;
  return typeof path === 'string' && path !== '' && typeof name === 'string' && typeof size === 'number' && Number.isFinite(size) && size >= 0;
}

/** The drop an event payload describes, or null when it is not one. */
export function readNativeFileDrop(payload: unknown): NativeFileDrop | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { x, y, files, refused } = payload as Record<string, unknown>;
  if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  if (!Array.isArray(files) || !files.every(isDroppedFile)) return null;
  if (!Array.isArray(refused) || !refused.every((name) => typeof name === 'string')) return null;
  return { x, y, files, refused };
}

/**
 * Calls the handler with each file drop on this window; returns the unsubscribe. Nothing happens
 * outside the desktop shell.
 */
export function listenFileDrops(handler: (drop: NativeFileDrop) => void): () => void {
  const shell = currentShell();
  if (!shell) return () => {};
  let stopped = false;
  let stop: (() => void) | null = null;
  shell
    .listen(SHELL_EVENTS.fileDrop, ({ payload }) => {
      const drop = readNativeFileDrop(payload);
      if (drop && !stopped) handler(drop);
    })
    .then(
      (unlisten) => {
        if (stopped) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
  return () => {
    stopped = true;
    stop?.();
  };
}
