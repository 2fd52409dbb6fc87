// The public surface of the cloud controller: what the main view, the sidebar, the account dialog
// and the canvas manager read and call. The controller itself is in controller.ts; the view hook
// in useCloudController.ts.
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import type { CloudClient, AccountProfile, AccountQuota, ClientSession, Collaboration, SentSessionCheck } from '../cloudSync/client';
import type { Clock, PageSignals } from '../cloudSync/clock';
import type { Language } from '../../base/i18n';
import type { LiveJournalOptions } from '../live/journal';
import type { LiveCheckpoint } from '../live/protocol';
import type { LiveRegistry, RegistryEnvironment, RegistrySession } from '../live/registry';
import type { LiveSessionOptions } from '../live/session';
import type { Canvas, Workspace } from '../../base/model/document';

/** What the controller is doing (also the `op` of its diagnostic entries). */
export type Activity = 'checking' | 'signing_in' | 'signing_out' | 'refreshing' | 'downloading' | 'uploading' | 'resolving';

/** The last result to show. */
export interface ControllerNotice {
  /**
   * The text for the user, shown through `translate`: a fixed notice holds its source text, so it
   * follows a change of language while on screen; a failure's text is translated when made.
   */
  message: string;
  /** Shown as a failure (red) rather than as information. */
  error: boolean;
  /** Technical text for the "details" line, when there is one. */
  detail?: string;
  /** The start-up check failed for the network and is asked again (after the main view closed too). */
  retry?: true;
}

/** The sync status of the active canvas. */
export type CanvasStatus =
  | 'local_only'
  | 'queued'
  | 'uploading'
  | 'synced'
  | 'live'
  | 'offline'
  | 'needs_login'
  | 'quota_exceeded'
  | 'conflict'
  | 'remote_deleted'
  | 'error'
  | 'other_account'
  | 'upload_too_large';

/** One account canvas as the sidebar, the canvas manager and the account dialog list it (keys in this order). */
export interface CanvasRow {
  /** The canvas id. */
  id: string;
  /** The canvas name; an unnamed server canvas shows the translated "云画布 {number}" (position from 1). */
  title: string;
  /** Always "account" for these rows. */
  origin: 'account';
  /** "cloud" when the server holds the canvas, else "local" (held only on this device). */
  kind: 'cloud' | 'local';
  /** The canvas is held in the account workspace on this device. */
  cached: boolean;
  /** Number of items (held canvases only). */
  itemCount?: number;
  /** The update time formatted for the interface language; "" when unknown. */
  updatedAt: string;
  /** The canvas is the active canvas of the active account workspace. */
  active: boolean;
  /** The canvas is in live mode. */
  live: boolean;
  /** Live mode is paused. */
  paused: boolean;
  /** The server keeps live history of the canvas. */
  canHistory: boolean;
  /** The canvas counts against the account's live canvas limit. */
  slotOccupied: boolean;
  /**
   * The current canvas status on the active row; on another row the status of its live session
   * while it still has one (unsent or held edits).
   */
  status?: CanvasStatus;
}

/** A canvas of the local workspace offered for conversion (the legacy list). */
export interface LegacyRow {
  /** "local:" and the canvas id. */
  id: string;
  title: string;
  origin: 'local';
  kind: 'local';
  cached: true;
  itemCount: number;
  /** The canvas's own `updatedAt` text. */
  updatedAt: string;
  /** The canvas is the active canvas of the active local workspace. */
  active: boolean;
  live: false;
  /** Present (true) only when the canvas was converted and its cloud copy is listed. */
  hasCloudCopy?: true;
}

/** The status of the active canvas; null in the state when there is no active canvas. */
export interface CurrentCanvas {
  status: CanvasStatus;
  /** `resolveConflict` can act on the active canvas now. */
  canResolveConflict: boolean;
}

/** The welcome canvas preparation as the main view shows it. */
export type WelcomeView = 'idle' | 'pending' | 'preparing' | 'failed';

/** The view state of the controller; a new object after every change. */
export interface CloudControllerState {
  /** The account's profile (only while it belongs to the signed-in account). */
  profile: AccountProfile | null;
  /** A session is held. */
  signedIn: boolean;
  /** The cloud client can be used on this page (desktop shell present). */
  available: boolean;
  /** The browser's online flag. */
  online: boolean;
  /** The running operation's kind; "refreshing" while the store switches and no operation runs. */
  activity: Activity | null;
  notice: ControllerNotice | null;
  /** While a browser sign-in waits and no browser could be opened: the address to open by hand. */
  signInAddress: string | null;
  /** Signed in, the account workspace is active, and sync is paused (after a cancel or sign-out). */
  syncPaused: boolean;
  /** The account's quota (only while it belongs to the signed-in account). */
  quota: AccountQuota | null;
  /** The client offers the live routes. */
  liveAvailable: boolean;
  /** The checkpoints of the loaded live history, newest as the server orders them. */
  history: LiveCheckpoint[] | null;
  /** The canvas the loaded history belongs to. */
  historyCanvasId: string | null;
  /** The account canvas rows (empty unless the workspace is this user's). */
  canvases: CanvasRow[];
  /** Canvases others shared with this account. */
  collaborations: Collaboration[] | null;
  /** Status of the active canvas; null when there is none. */
  currentCanvas: CurrentCanvas | null;
}

/** Where a canvas to upload lives. */
export type CanvasOrigin = 'local' | 'account';

/** Builds the welcome canvas with the given id for a language. */
export type WelcomeBuilder = (canvasId: string, language: Language) => Canvas | Promise<Canvas>;

/** Options of the controller; everything but `firstPaint` is optional. */
export interface CloudControllerOptions {
  /**
   * Settles once the view's first screen has painted. Until then the controller holds the work that
   * screen does not wait for: the sync watch, the read of the active canvas's outbox record and the
   * read of the local workspace's catalogue while the account's is shown (`Promise.resolve()` holds
   * nothing).
   */
  firstPaint: Promise<void>;
  /** The native bridge (the page's by default). */
  bridge?: NativeBridge;
  /** The cloud client (one made on the bridge by default). */
  client?: CloudClient;
  /** Whether the cloud can be used here (by default: the page runs in the desktop shell). */
  enabled?: boolean;
  /** The device hint for the credential help (8 lower-case hex digits, else ignored). */
  deviceHint?: string | null;
  /**
   * Gives the start-up session check the page sent before the view opened (none when it sent
   * none); the first check takes it instead of asking, every later check asks afresh.
   */
  takeSentCheck?: () => SentSessionCheck | undefined;
  /** Builds the welcome canvas; without it the welcome preparation counts as skipped. */
  buildWelcomeCanvas?: WelcomeBuilder;
  /** Whether a canvas is an untouched welcome canvas. */
  isPristineWelcome?: (canvas: Canvas) => boolean;
  /** Writes a canvas of the local workspace as a package file; resolves whether it was written (false: cancelled). */
  exportPackage?: (canvas: Canvas, workspace: Workspace) => Promise<boolean>;
  /** Local storage (the page's by default). */
  storage?: Storage;
  /** Online flag, visibility and page events (the page's by default). */
  page?: PageSignals;
  /** Timers and the current time (the platform's by default). */
  clock?: Clock;
  /** New canvas ids (crypto.randomUUID by default). */
  randomUUID?: () => string;
  /** The interface language for the welcome canvas (the current one by default). */
  language?: () => Language;
  /** Where the live journals live (the page's indexed database by default). */
  journal?: LiveJournalOptions;
  /** The live registry's session factory and environment (tests). */
  live?: {
    createSession?: (options: LiveSessionOptions) => RegistrySession;
    sessionDefaults?: Pick<LiveSessionOptions, 'factory' | 'environment'>;
    environment?: RegistryEnvironment;
  };
}

/**
 * Makes the canvas `addLocalCanvas` adds, from the account workspace it will be added to. It runs
 * once that workspace is selected, so the media it imports are stored with the account's media.
 */
export type CanvasMaker = (workspace: Workspace) => Canvas | null | undefined | Promise<Canvas | null | undefined>;

/** What the hook returns. */
export interface CloudController {
  state: CloudControllerState;
  /** The held session, with a later expiry learnt by a session check applied. */
  session: ClientSession | null;
  /** The live registry of the window (sessions of live canvases). */
  live: LiveRegistry;

  /** Sign-in through the system browser; failures become the notice. */
  signInBrowser(): Promise<void>;
  /** Signs out (switches to the local workspace first); "已退出账号。". */
  signOut(): Promise<void>;
  /** Stops the running operation, pauses sync; "操作已取消，本机内容已保留。" when one ran. */
  cancel(): void;

  /** Leaves a canvas shared with this account; true on success. */
  leaveCollaboration(token: string): Promise<boolean>;
  /** Reads (no body) or changes the sharing of a canvas; resolves the service's reply. */
  sharing(canvasId: string, body?: unknown): Promise<unknown>;

  /** Reloads the account data (quota, list, profile, collaborations) and the active record. */
  refresh(): Promise<void>;
  /**
   * Reads the account data again in the background, as the window's focus does: only when visible,
   * online and idle, never two at a time; failures wait for the next one.
   */
  refreshData(): void;
  /** Opens a row (by row id); true when its canvas is then active in its workspace. */
  openCanvas(rowId: string): Promise<boolean>;
  /**
   * Opens what the window opens by itself in place of the row: the account workspace this device
   * keeps, as it was left, while the local workspace is shown; else the row. True when a canvas of
   * the account workspace is then active.
   */
  openByItself(rowId: string): Promise<boolean>;
  /** Keeps a local copy and takes the server version of the active canvas. */
  resolveConflict(): Promise<void>;
  /** Ends a paused sync. */
  resumeSync(): Promise<void>;
  /** Whether a canvas of the account workspace is live. */
  isLiveCanvas(canvasId: string): boolean;
  /** The canvases of the local workspace offered for conversion. */
  legacyCanvases: LegacyRow[];
  /** The local workspace's summaries are known (signed in, this user's workspace). */
  legacyKnown: boolean;
  /** The account workspace's summaries are known (signed in, this user's workspace). */
  accountKnown: boolean;
  /**
   * Nothing more is to be learnt of the account workspace's own canvases before the next workspace
   * change: they are known, their read ended without them, or nobody (or another user) is shown.
   */
  accountSettled: boolean;

  /** Makes the canvas a cloud canvas and opens it live; with `rethrow` a failure is passed on. */
  upload(canvasId: string, origin: CanvasOrigin, rethrow?: boolean): Promise<void>;
  /** Adds the canvas `make` creates to the account workspace and makes it active; true when one was added. */
  addLocalCanvas(make: CanvasMaker): Promise<boolean>;
  /** On: enables live mode or uploads; off: deletes the cloud canvas. */
  toggleCanvas(rowId: string, on: boolean, strict?: boolean): Promise<void>;
  /** Deletes a cloud canvas; true on success. */
  deleteCloudCanvas(rowId: string): Promise<boolean>;
  /** Reads the live history of the canvas (the active one by default). */
  loadHistory(canvasId?: string): Promise<void>;
  /** Opens a checkpoint of the loaded history as a new cloud canvas. */
  restoreCheckpoint(seq: number, canvasId?: string): Promise<void>;
  /** The active canvas is bound live. */
  liveEnabled: boolean;
  /** The welcome canvas preparation. */
  welcome: WelcomeView;
  /** Lets a failed welcome preparation run again. */
  retryWelcome(): void;
  /** Signed in, and the profile is loaded and names no welcome canvas. */
  onboardingReady: boolean;
  /** Shows the local workspace (legacy canvases). */
  viewLocal(): Promise<void>;
  /** Exports a canvas of the local workspace as a package file; resolves whether it was written. */
  exportLocal(canvasId: string): Promise<boolean>;
  /** Deletes a canvas of the local workspace (after a checkpoint of it). */
  deleteLocal(canvasId: string): Promise<void>;
}
