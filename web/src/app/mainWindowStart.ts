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

/** Reads sent at the page's start and not taken yet. */
interface StartedReads {
  metadata?: Promise<unknown>;
  deviceHint?: Promise<unknown>;
}
let started: StartedReads = {};
onShellReplaced(() => {
  started = {};
});

/**
 * The main window's start, before its first render: sends the session metadata and device hint
 * reads and loads the main view's code. Nothing outside a shell or in the collector window.
 */
export function startMainWindow(search: string = window.location.search): void {
  if (!currentShell() || isCollectorPage(search)) return;
  const bridge = pageBridge();
  started = { metadata: bridge.raw('cloud_auth_metadata'), deviceHint: bridge.raw('cloud_device_hint') };
  // Whoever takes a read handles its failure; an untaken one fails silently.
  started.metadata?.catch(() => undefined);
  started.deviceHint?.catch(() => undefined);
  preloadMainView().catch(() => undefined);
}

/** The session metadata read sent at the start, once; later checks read afresh. */
export function takeStartedMetadata(): Promise<unknown> | undefined {
  const read = started.metadata;
  started.metadata = undefined;
  return read;
}

/** The device hint read sent at the start, once. */
export function takeStartedDeviceHint(): Promise<unknown> | undefined {
  const read = started.deviceHint;
  started.deviceHint = undefined;
  return read;
}
