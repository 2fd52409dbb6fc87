// The one road from the interface to native commands. Library and shell commands carry the
// session generation the interface last accepted and their replies are dropped when it moved
// while they ran; account-workspace commands are not sent at all while the selected account
// workspace belongs to another account or generation.
import { translateNativeError } from '../i18n/translate';
import { currentShell, onShellReplaced, type CommandArguments, type InvokeOptions, type ShellFlag } from './flag';
import { GenerationGuard, GUARD_ERRORS } from './generationGuard';

export const GENERATION_HEADER = 'x-kelpdawn-generation';
export const NO_SHELL = 'The desktop shell is unavailable';
const DOWNLOAD_WAIT_MS = 60_000;

/** The raw channel: a command name, JSON arguments or a byte body, optional headers. */
export type RawChannel = (command: string, args?: CommandArguments, options?: InvokeOptions) => Promise<unknown>;

function isBytes(value: unknown): value is ArrayBuffer | ArrayBufferView {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

/** The text of a failure: command errors arrive as bare strings, others as errors. */
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const MISSING_MEDIA = [/media file is missing/i, /no such file/i, /os error 2/i, /cannot find the file/i];

/** Whether a failure says the media file is not there. */
export function isMissingMedia(error: unknown): boolean {
  const text = failureText(error);
  return MISSING_MEDIA.some((pattern) => pattern.test(text));
}

export class NativeBridge {
  readonly guard: GenerationGuard;

  constructor(
    private readonly shell: Pick<ShellFlag, 'invoke' | 'convertFileSrc'> | undefined,
    guard: GenerationGuard = new GenerationGuard(),
  ) {
    this.guard = guard;
  }

  /** A call on the shell's channel with no generation added. */
  raw(command: string, args?: CommandArguments, options?: InvokeOptions): Promise<unknown> {
    const shell = this.shell;
    if (!shell) return Promise.reject(new Error(NO_SHELL));
    try {
      return options === undefined ? shell.invoke(command, args) : shell.invoke(command, args, options);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  /** Reads the session metadata once per page; a failed read is tried again by the next call. */
  ensureSessionMetadata(): Promise<void> {
    return this.guard.metadataLoad ?? this.loadSessionMetadata(this.raw('cloud_auth_metadata'));
  }

  /**
   * Takes a `cloud_auth_metadata` read already sent on this page as the page's one read, so that
   * `ensureSessionMetadata` sends none; ignored once a read is loaded or on its way. A failed read
   * is tried again by the next `ensureSessionMetadata`.
   */
  shareSessionMetadata(read: Promise<unknown>): void {
    if (!this.guard.metadataLoad) void this.loadSessionMetadata(read).catch(() => undefined);
  }

  private loadSessionMetadata(read: Promise<unknown>): Promise<void> {
    const guard = this.guard;
    const load = read.then((reply) => {
      const generation = (reply as { generation?: unknown } | null)?.generation;
      if (!Number.isSafeInteger(generation) || (generation as number) < 0) {
        throw new Error(GUARD_ERRORS.invalidMetadata);
      }
      if ((generation as number) >= guard.knownGeneration) {
        guard.acceptSessionMetadata(reply as { accountId?: unknown; generation: number });
        guard.adoptNativeWorkspace(reply as { mode?: unknown; accountId?: unknown; generation: number });
      }
    });
    guard.metadataLoad = load;
    load.catch(() => {
      if (guard.metadataLoad === load) guard.metadataLoad = undefined;
    });
    return load;
  }

  /** A library or shell command with the accepted generation; errors translated for display. */
  async callNative<T = unknown>(command: string, args?: CommandArguments, options?: InvokeOptions): Promise<T> {
    try {
      await this.ensureSessionMetadata();
      const generation = this.guard.knownGeneration;
      let reply: unknown;
      if (isBytes(args)) {
        const headers = { ...(options?.headers ?? {}), [GENERATION_HEADER]: String(generation) };
        reply = await this.raw(command, args, { ...options, headers });
      } else {
        const body = { ...(args ?? {}), expectedGeneration: generation };
        reply = await (options === undefined ? this.raw(command, body) : this.raw(command, body, options));
      }
      if (this.guard.knownGeneration !== generation) throw new Error(GUARD_ERRORS.changed);
      return reply as T;
    } catch (error) {
      throw new Error(translateNativeError(failureText(error)), { cause: error });
    }
  }

  /** An account-workspace command; errors keep their text for the cloud client to map. */
  async callCloud<T = unknown>(command: string, args?: Record<string, unknown>, expectedAccountId?: string | null): Promise<T> {
    try {
      await this.ensureSessionMetadata();
      if (!this.guard.accountWorkspaceCurrent(expectedAccountId)) throw new Error(GUARD_ERRORS.changed);
      const generation = this.guard.knownGeneration;
      const reply = await this.raw(command, { ...(args ?? {}), expectedGeneration: generation });
      if (this.guard.knownGeneration !== generation) throw new Error(GUARD_ERRORS.changed);
      return reply as T;
    } catch (error) {
      throw error instanceof Error ? error : new Error(failureText(error), { cause: error });
    }
  }

  /** Starts a library operation unless a switch runs; a running switch waits for it. */
  runGuarded<T>(operation: () => Promise<T>): Promise<T> {
    const guard = this.guard;
    if (guard.switching) return Promise.reject(new Error(GUARD_ERRORS.changing));
    let started: Promise<T>;
    try {
      started = operation();
    } catch (error) {
      return Promise.reject(error);
    }
    guard.inFlight.add(started);
    const settle = () => {
      guard.inFlight.delete(started);
    };
    started.then(settle, settle);
    return started;
  }

  /**
   * A library command (imports, exports, the clipboard, media reads, page fetches) as one guarded
   * operation: refused with "Workspace is changing" while a switch runs, and a switch waits for it.
   */
  callLibrary<T = unknown>(command: string, args?: CommandArguments, options?: InvokeOptions): Promise<T> {
    return this.runGuarded(() => this.callNative<T>(command, args, options));
  }

  /** The account's workspace is the selected one (its canvases live in the cloud). */
  accountWorkspace(): boolean {
    return this.guard.workspaceMode === 'cloud';
  }

  /** The URL under which the interface shows a media file of the selected workspace. */
  assetUrl(assetId: string): string {
    const guard = this.guard;
    if (!this.shell) return '';
    if (guard.workspaceMode === 'local') {
      return this.shell.convertFileSrc(`${guard.assetsDir}/${assetId}`, 'asset');
    }
    if (guard.downloadPending(assetId)) return '';
    return this.shell.convertFileSrc(`${guard.knownGeneration}/${assetId}`, 'cloudasset');
  }

  /** Records a cloud download of the asset in flight until the promise settles. */
  trackDownload(assetId: string, download: Promise<unknown>): void {
    const guard = this.guard;
    guard.downloadEpochs.set(assetId, guard.assetEpoch);
    guard.downloads.set(assetId, download);
    const settle = () => {
      if (guard.downloads.get(assetId) !== download) return;
      guard.downloads.delete(assetId);
      guard.downloadEpochs.delete(assetId);
    };
    download.then(settle, settle);
  }

  /** Resolves once a download of the asset in flight has settled, or after 60 seconds; never fails. */
  waitForDownload(assetId: string): Promise<void> {
    const download = this.guard.downloads.get(assetId);
    if (!download) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, DOWNLOAD_WAIT_MS);
      const done = () => {
        clearTimeout(timer);
        resolve();
      };
      download.then(done, done);
    });
  }
}

/** What the board and its tools reach the library through: guarded calls, downloads and media URLs. */
export type LibraryBridge = Pick<NativeBridge, 'callLibrary' | 'waitForDownload' | 'assetUrl'> & Partial<Pick<NativeBridge, 'accountWorkspace'>>;

/** A call on the raw channel in the form older callers use: JSON arguments, the reply typed by them. */
export type InvokeFunction = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

const shellInvoke: InvokeFunction = <T>(command: string, args?: Record<string, unknown>) => {
  const shell = currentShell();
  if (!shell) return Promise.reject(new Error(NO_SHELL));
  return shell.invoke(command, args) as Promise<T>;
};

let invokeImplementation: InvokeFunction = shellInvoke;

/**
 * The page shell's raw channel (no generation added, errors as the command's text). Callers that
 * need the generation guard use `pageBridge()`.
 */
export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return invokeImplementation<T>(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Replaces the raw channel of `invoke` (tests); null restores the page shell's. */
export function setInvokeImplementation(next: InvokeFunction | null): void {
  invokeImplementation = next ?? shellInvoke;
}

// The page's one bridge, made on first use from the page's shell.
let pageBridgeInstance: NativeBridge | undefined;
onShellReplaced(() => {
  pageBridgeInstance = undefined;
});

/** The bridge of this page (one guard per page); tests get a new one after `installShell`. */
export function pageBridge(): NativeBridge {
  pageBridgeInstance ??= new NativeBridge(currentShell());
  return pageBridgeInstance;
}
