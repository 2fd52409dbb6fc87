// The page flag: the object a host defines as `window.__KELPDAWN__` before any page script runs.
// Its presence says the page runs inside a desktop shell (the program, or the test host); its
// members are the shell's channel, events and services for this window. Hosts that lack a service
// leave its member out. The interface reads the flag once, at start-up, and reaches it only
// through this module; tests replace the whole object with `installShell`.

/** A JSON object of arguments, or a raw byte body. */
export type CommandArguments = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

export interface InvokeOptions {
  /** Request headers sent with the call (for example "x-name"). */
  headers?: Record<string, string>;
}

/** One event delivered to this window. */
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void;

export type DialogKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
}

export interface ConfirmOptions extends MessageOptions {
  cancelLabel?: string;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: FileFilter[];
}

/** The question asked before a name completed with `extension` replaces an existing file. */
export interface ReplaceQuestion {
  /** "{name}" stands for the file name. */
  message: string;
  okLabel?: string;
  cancelLabel?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
  /**
   * Added (after a ".") to a chosen name that does not end with it; when the completed path names
   * an existing file the shell asks `replace` first, and a refusal answers as a cancelled dialog.
   */
  extension?: string;
  replace?: ReplaceQuestion;
}

export interface ShellDialogs {
  open(options?: OpenDialogOptions): Promise<null | string | string[]>;
  save(options?: SaveDialogOptions): Promise<null | string>;
  message(text: string, options?: MessageOptions | string): Promise<void>;
  confirm(text: string, options?: ConfirmOptions | string): Promise<boolean>;
  ask(text: string, options?: ConfirmOptions | string): Promise<boolean>;
}

export interface ShellWindow {
  minimize(): Promise<void>;
  hide(): Promise<void>;
  close(): Promise<void>;
  toggleMaximize(): Promise<void>;
  setTitle(title: string): Promise<void>;
  /** Keeps the window above other windows, or stops doing so. */
  setAlwaysOnTop?(onTop: boolean): Promise<void>;
  /** Holds the window's native tooltips off (they would cover an open menu or dialog), or not. */
  setTooltips?(shown: boolean): Promise<void>;
  /** Moves the window with the pointer from the last button press in the page. */
  startDragging?(): Promise<void>;
}

/** The texts of the program's application menu, in the interface's language. */
export interface AppMenuLabels {
  title: string;
  about: string;
  quit: string;
  /** The interface's language ("zh-CN", "zh-TW", "en"): the program's own native texts speak it. */
  language?: string;
}

export interface ShellMenu {
  /** Shows the application menu with these texts (the main window's interface only). */
  setAppLabels(labels: AppMenuLabels): Promise<void>;
}

export interface ClipboardImage {
  width: number;
  height: number;
  rgba: Uint8Array;
}

export interface ShellClipboard {
  readText(): Promise<string | null>;
  writeText(text: string): Promise<void>;
  readImage(): Promise<ClipboardImage | null>;
}

export type DownloadProgress =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  notes?: string;
  date?: string;
  rawJson?: unknown;
  download(onProgress?: (progress: DownloadProgress) => void, options?: { timeout?: number }): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export interface ShellUpdater {
  check(options?: { timeout?: number }): Promise<AvailableUpdate | null>;
}

export interface ShellWindowState {
  filename(): Promise<string>;
  save(): Promise<void>;
  restore(label?: string, flags?: number): Promise<void>;
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}

/** What every host offers; services a host or a window may lack are optional. */
export interface ShellFlag {
  readonly desktop: true;
  /** "linux" in the program; the test host names itself. */
  readonly platform: string;
  readonly productName?: string;
  /** The label of this window: "main" or "collector". */
  readonly windowLabel: string;
  /** The native canvas input (pinch and scroll gestures) reaches this page as DOM events. */
  readonly canvasInput?: boolean;
  /** The web address of the cloud service the program talks to. */
  readonly cloudWebUrl?: string;
  /** The maker's release page, where the program can be downloaded. */
  readonly releasePageUrl?: string;
  /** The maker's support e-mail address. */
  readonly supportEmail?: string;
  /**
   * Calls a native command. Resolves with the JSON reply, or a Uint8Array for a raw byte reply;
   * rejects with the command's error text (a string).
   */
  invoke(name: string, args?: CommandArguments, options?: InvokeOptions): Promise<unknown>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  once?<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  emit?(event: string, payload?: unknown): Promise<void>;
  emitTo?(label: string, event: string, payload?: unknown): Promise<void>;
  /** "<scheme>://localhost/" and the path percent-encoded as one component. */
  convertFileSrc(path: string, scheme?: string): string;
  /** The address a media element loads an "asset" or "cloudasset" URL from. */
  mediaSrc?(url: string): string;
  /**
   * An "asset" or "cloudasset" picture URL as a copy reduced to fit side × side pixels, or with a
   * height, to cover side × height pixels.
   */
  renditionSrc?(url: string, side: number, height?: number): string;
  openUrl?(url: string): Promise<void>;
  window?: ShellWindow;
  menu?: ShellMenu;
  restart?(): Promise<void>;
  appInfo?(): Promise<AppInfo>;
  dialog?: ShellDialogs;
  clipboard?: ShellClipboard;
  updater?: ShellUpdater;
  windowState?: ShellWindowState;
}

/** Native events the shell sends to the main window. */
export const SHELL_EVENTS = {
  /** The user quits from the menu, the tray or the collector, or the system asks to exit. */
  quitRequest: 'desktop-quit-request',
  /** The close button of the main window; the shell hides the window when no page listens. */
  closeRequest: 'desktop-close-request',
  openCanvas: 'desktop-open-canvas',
  collectorAction: 'collector-action',
  collectorCanvas: 'collector-canvas',
  /** Files dragged in from another program and dropped on this window (see fileDrop.ts). */
  fileDrop: 'desktop-file-drop',
} as const;

function isFunction(value: unknown): value is (...args: never[]) => unknown {
  return typeof value === 'function';
}

/**
 * The flag as the interface accepts it: an object with `desktop` true, a window label and the
 * channel, event and file-source functions. Anything else counts as no shell.
 */
export function readShellFlag(value: unknown): ShellFlag | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const flag = value as Partial<Record<keyof ShellFlag, unknown>>;
  if (flag.desktop !== true || typeof flag.windowLabel !== 'string') return undefined;
  if (!isFunction(flag.invoke) || !isFunction(flag.listen) || !isFunction(flag.convertFileSrc)) return undefined;
  return value as ShellFlag;
}

function pageFlag(): ShellFlag | undefined {
  const holder = globalThis as { __KELPDAWN__?: unknown };
  return readShellFlag(holder.__KELPDAWN__);
}

// Read once when the interface's first script loads: the host defines the flag before that.
let shell: ShellFlag | undefined = pageFlag();
const replacements = new Set<() => void>();

/** The shell of this page, or undefined outside a desktop shell. */
export function currentShell(): ShellFlag | undefined {
  return shell;
}

/** This window's label; "main" outside a shell. */
export function windowLabel(): string {
  return shell?.windowLabel ?? 'main';
}

/**
 * Replaces the whole shell object (tests, test pages); undefined means no shell. Whatever was
 * built on the previous shell (the page's bridge) is dropped.
 */
export function installShell(next: ShellFlag | undefined): void {
  shell = next;
  for (const dropped of [...replacements]) dropped();
}

/** Calls the function whenever `installShell` replaces the shell; returns the unsubscribe. */
export function onShellReplaced(listener: () => void): () => void {
  replacements.add(listener);
  return () => {
    replacements.delete(listener);
  };
}
