// What the main view exchanges with the desktop shell: the window's presentation, the channel
// badge, the collector (its state, its menu's actions and its drops, one at a time) and deep links
// to cloud canvases.
import { useEffect, useMemo, useRef, useState } from 'react';
import { currentShell, SHELL_EVENTS } from '../base/bridge/flag';
import type { NativeBridge } from '../base/bridge/nativeBridge';
import type { CanvasRow } from '../services/cloudController/types';
import { translate } from '../base/i18n/translate';
import type { Workspace } from '../base/model/document';
import type { BoardSideHandle } from '../board/editing/BoardSide';
import type { Preferences } from '../base/preferences/record';
import type { ImportedAsset } from '../board/editing/drop';
import type { WorkspaceStore } from '../services/workspace/store';
import { collectorDropImport } from './collectorImport';
import { CollectorDrops } from './collectorDrops';
import type { OpenDialog } from './dialogs';
import { usePendingLink } from './pendingLink';

/** The size of the board on screen, when it is shown. */
export function boardSize(): { width: number; height: number } | undefined {
  return document.querySelector('.board-canvas')?.getBoundingClientRect();
}

export interface ShellEventsOptions {
  bridge: NativeBridge;
  store: WorkspaceStore;
  /** The view's routed change (dropped while the local workspace is shown). */
  change(edit: (workspace: Workspace) => Workspace): void;
  preferences: Pick<Preferences, 'floatingCollector' | 'theme'>;
  updatePreferences(patch: Partial<Preferences>): void;
  immersive: boolean;
  /** The active canvas's name ("" without one). */
  canvasName: string;
  /** The main view has shown its first board: the collector's window may load its page. */
  startedUp: boolean;
  notify(message: string, error?: boolean): void;
  notifyError(error: unknown): void;
  openDialog: OpenDialog;
  /** The view as it is now, for the listeners. */
  /** `settling`: an operation covers the canvas area (a canvas being made, imported or uploaded). */
  now(): { dialogOpen: boolean; mediaOps: number; updateLocked: boolean; settling: boolean };
  /** Media work starts (+1) or ends (-1). */
  countMediaWork(delta: 1 | -1): void;
  /** The board on screen, if any: a drop is added through it (one undo step that selects the items). */
  board: { current: BoardSideHandle | null };
  links: { rows: readonly CanvasRow[]; idle: boolean; signedIn: boolean; open(id: string): Promise<boolean> };
}

/** Runs the shell's side of the main view; returns the shell's channel for the sidebar's badge. */
export function useShellEvents(options: ShellEventsOptions): string | undefined {
  const { bridge, store, change, preferences, updatePreferences, immersive, canvasName, startedUp, notify, notifyError, openDialog } = options;
  const shell = currentShell();
  const [channel, setChannel] = useState<string | undefined>(undefined);
  const latest = useRef(options);
  latest.current = options;

  // The window's presentation follows immersive mode and the theme.
  useEffect(() => {
    if (!shell) return;
    const theme = preferences.theme;
    bridge
      .raw('set_mac_window_presentation', { immersive, dark: theme === 'system' ? null : theme === 'dark' })
      .catch((error: unknown) => console.error(error));
  }, [bridge, shell, immersive, preferences.theme]);

  // The test badge of the sidebar.
  useEffect(() => {
    if (!shell) return;
    bridge.raw('desktop_channel').then(
      (reply) => setChannel(typeof reply === 'string' ? reply : undefined),
      () => undefined,
    );
  }, [bridge, shell]);

  // The collector follows the preference and the active canvas's name, once the view has started
  // up; off when the view goes.
  useEffect(() => {
    if (!shell || !startedUp) return;
    bridge
      .raw('desktop_collector', { enabled: preferences.floatingCollector, canvasName })
      .catch((error: unknown) => notifyError(error));
  }, [bridge, shell, startedUp, preferences.floatingCollector, canvasName, notifyError]);
  useEffect(() => {
    if (!shell) return undefined;
    return () => {
      bridge.raw('desktop_collector', { enabled: false, canvasName: '' }).catch((error: unknown) => console.error(error));
    };
  }, [bridge, shell]);

  // Collector events: its menu's actions and its drops, one drop at a time.
  const drops = useMemo(
    () =>
      new CollectorDrops({
        sendStatus: async (status) => {
          await shell?.emitTo?.('collector', 'collector-status', status);
        },
        importDrop: async (payload) => {
          latest.current.countMediaWork(1);
          try {
            await collectorDropImport(
              {
                // Ready: a document, no switch, no other media work, no update install, no operation
                // covering the canvas area, and (outside the read-only local workspace, refused on
                // its own) the board of the canvas on screen.
                ready: () => {
                  const state = store.getState();
                  const now = latest.current.now();
                  const boardShown = state.scopeKey === 'local' || latest.current.board.current !== null;
                  return state.workspace !== null && !state.switching && boardShown && now.mediaOps === 0 && !now.updateLocked && !now.settling;
                },
                localScope: () => store.getState().scopeKey === 'local',
                scopeKey: () => store.getState().scopeKey,
                workspace: () => store.current,
                importFiles: (paths) => bridge.callLibrary<ImportedAsset[]>('import_files', { paths }),
                importBytes: (bytes, name) => bridge.callLibrary<ImportedAsset>('import_bytes', bytes, { headers: { 'x-name': encodeURIComponent(name) } }),
                importRemoteImage: (url) => bridge.callLibrary<ImportedAsset>('import_remote_image', { url }),
                // The board adds them as one undo step that selects them, as a drop on it would.
                // Should the board have left the screen meanwhile, they are still added, without a step.
                addItems: (canvasId, items) => {
                  const side = latest.current.board.current;
                  if (side) return side.addItems(items, canvasId);
                  if (!store.current?.projects.some((canvas) => canvas.id === canvasId)) return false;
                  change((workspace) => ({
                    ...workspace,
                    projects: workspace.projects.map((canvas) => (canvas.id === canvasId ? { ...canvas, items: [...canvas.items, ...items] } : canvas)),
                  }));
                  return true;
                },
                flush: () => store.flush(),
                boardSize,
              },
              payload,
            );
          } finally {
            latest.current.countMediaWork(-1);
          }
        },
        notifyError: (error) => latest.current.notifyError(error),
      }),
    [shell, bridge, store, change, latest],
  );
  useEffect(() => {
    if (!shell) return undefined;
    const stops = [
      shell.listen<string>(SHELL_EVENTS.collectorAction, (event) => {
        if (event.payload === 'hide') updatePreferences({ floatingCollector: false });
        else if (event.payload === 'settings' && !latest.current.now().dialogOpen) openDialog('settings');
      }),
      shell.listen('collector-drop', (event) => {
        void drops.handle(event.payload);
      }),
    ];
    for (const stop of stops) stop.catch((error: unknown) => notifyError(error));
    return () => {
      for (const stop of stops) void stop.then((unlisten) => unlisten(), () => undefined);
    };
  }, [shell, drops, updatePreferences, openDialog, notifyError, latest]);

  // Deep links to cloud canvases.
  usePendingLink({
    take: async () => {
      if (!shell) return null;
      const reply = await bridge.raw('desktop_take_open_canvas');
      return typeof reply === 'string' ? reply : null;
    },
    subscribe: (onArrival) => {
      if (!shell) return () => undefined;
      const stop = shell.listen(SHELL_EVENTS.openCanvas, () => onArrival());
      stop.catch((error: unknown) => notifyError(error));
      return () => void stop.then((unlisten) => unlisten(), () => undefined);
    },
    rows: options.links.rows,
    idle: options.links.idle,
    signedIn: options.links.signedIn,
    open: options.links.open,
    onGiveUp: (signedIn) => {
      if (signedIn) notify(translate('没有在当前账号中找到这张云画布。'), true);
      else {
        notify(translate('请先登录账号，再打开这张云画布。'), true);
        openDialog('account');
      }
    },
    onError: (error) => notifyError(error),
  });

  return channel;
}
