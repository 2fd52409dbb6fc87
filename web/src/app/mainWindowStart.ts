// What the main window's first screen needs whatever the session turns out to be, started when the
// page's script runs instead of after the first render: the stored session's read and the device
// hint (the account gate's first check takes them) and the main view's code.
import type { ComponentType } from 'react';
import { currentShell, onShellReplaced } from '../base/bridge/flag';
import { pageBridge } from '../base/bridge/nativeBridge';
import type { MainViewProps } from './MainView';

/** Whether this page is the collector window's. */
export function isCollectorPage(search: string = window.location.search): boolean {
  return new URLSearchParams(search).has('collector');
}

type MainViewModule = { default: ComponentType<MainViewProps> };

const loadMainView = () => import('./MainView').then((module): MainViewModule => ({ default: module.MainView }));
let mainViewCode: Promise<MainViewModule> | undefined;
let mainViewLoaded: ComponentType<MainViewProps> | undefined;

/** Starts loading the main view's code (once per page). */
export function preloadMainView(): Promise<MainViewModule> {
  mainViewCode ??= loadMainView().then((module) => {
    mainViewLoaded = module.default;
    return module;
  });
  return mainViewCode;
}

/** The main view once its code is in. */
export function loadedMainView(): ComponentType<MainViewProps> | undefined {
  return mainViewLoaded;
}

/** The service's check of a session, kept apart so that its failure is not the read's. */
export interface StartedCheck {
  reply: Promise<unknown>;
}

/** Reads sent at the page's start and not taken yet. */
interface StartedReads {
  metadata?: Promise<unknown>;
  deviceHint?: Promise<unknown>;
  check?: Promise<StartedCheck | undefined>;
}

/**
 * Whether a session metadata reply holds a session that has not expired (read as the account
 * gate's check reads it; any other reply sends no check).
 */
function holdsSession(reply: unknown, nowMs: number): boolean {
  if (typeof reply !== 'object' || reply === null) return false;
  const { accountId, expiresAt } = reply as { accountId?: unknown; expiresAt?: unknown };
  return accountId != null && Number.isSafeInteger(expiresAt) && (expiresAt as number) * 1000 > nowMs;
}
let started: StartedReads = {};
onShellReplaced(() => {
  started = {};
});

/**
 * The main window's start, before its first render: sends the session metadata and device hint
 * reads and loads the main view's code. When the metadata shows a session, the service's check of
 * it (which the main view's controller asks first) is sent as soon as the reply is in, not when
 * the first screen has been drawn. Nothing outside a shell or in the collector window.
 */
export function startMainWindow(search: string = window.location.search, now: () => number = Date.now): void {
  if (!currentShell() || isCollectorPage(search)) return;
  const bridge = pageBridge();
  const metadata = bridge.raw('cloud_auth_metadata');
  const check = metadata.then(
    (reply): StartedCheck | undefined => {
      if (!holdsSession(reply, now())) return undefined;
      const status = bridge.raw('cloud_auth_status');
      status.catch(() => undefined);
      return { reply: status };
    },
    () => undefined,
  );
  started = { metadata, deviceHint: bridge.raw('cloud_device_hint'), check };
  // Whoever takes a read handles its failure; an untaken one fails silently.
  started.metadata?.catch(() => undefined);
  started.deviceHint?.catch(() => undefined);
  preloadMainView().catch(() => undefined);
}

/**
 * The session metadata read sent at the start with the check of its session (when it showed one),
 * once; later checks read afresh.
 */
export function takeStartedMetadata(): { metadata: Promise<unknown>; check: Promise<StartedCheck | undefined> } | undefined {
  const { metadata, check } = started;
  started.metadata = undefined;
  started.check = undefined;
  return metadata ? { metadata, check: check ?? Promise.resolve(undefined) } : undefined;
}

/** The device hint read sent at the start, once. */
export function takeStartedDeviceHint(): Promise<unknown> | undefined {
  const read = started.deviceHint;
  started.deviceHint = undefined;
  return read;
}
