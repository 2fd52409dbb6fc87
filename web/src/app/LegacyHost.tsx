// Canvases an older version kept on this device, in the main view: viewing one read-only,
// converting, exporting and deleting them, and the one-time prompt that offers them for conversion.
import { useCallback, useRef, useState } from 'react';
import type { CloudController } from '../services/cloudController/types';
import { codedFailure, failureMessageOf } from '../services/cloudController/messages';
import { LEGACY_ROW_PREFIX, LegacyViewer, MigrationPrompt, legacyReason, remainingSlots, useLegacyActions, useMigrationPrompt, type LegacyActions, type MigrationPromptState, type Slots } from '../features/legacy';
import type { Canvas, Workspace } from '../base/model/document';
import type { Preferences } from '../base/preferences/record';
import { orderedRows } from '../features/sidebar';
import type { BoardSideHandle } from '../board/editing/BoardSide';

export interface LegacyHostOptions {
  controller: CloudController;
  workspace: Workspace | null;
  /** The store shows the local workspace. */
  localScope: boolean;
  switching: boolean;
  deviceHint: string | null;
  board: { current: BoardSideHandle | null };
  closeDialog(): void;
  notify(message: string, error?: boolean): void;
}

export interface LegacyHost {
  actions: LegacyActions;
  migration: MigrationPromptState;
  /** The account's remaining cloud canvases, once its quota is known. */
  slots: Slots | undefined;
  /** The message of a failed legacy action. */
  message(error: unknown): string;
  /** The controller is busy, the store switches or a legacy action runs. */
  busy: boolean;
  /** The older canvas being viewed, while the local workspace shows it. */
  viewed: Canvas | undefined;
}

export function useLegacyHost(options: LegacyHostOptions): LegacyHost {
  const { controller, deviceHint } = options;
  const latest = useRef(options);
  latest.current = options;
  const cstate = controller.state;
  const [operation, setOperation] = useState(false);
  const slots: Slots | undefined = cstate.quota ? remainingSlots(cstate.quota) : undefined;
  const message = useCallback((error: unknown) => legacyReason(error, (e) => failureMessageOf(e, deviceHint)), [deviceHint]);
  const actions = useLegacyActions({
    controller,
    slots,
    openCloudRow: () => latest.current.controller.state.canvases.find((row) => row.active && row.kind === 'cloud')?.id ?? null,
    cloudRows: () => orderedRows(latest.current.controller.state.canvases, 'cloud', latest.current.controller.session?.accountId ?? null).map((row) => row.id),
    setCanvasOperation: setOperation,
    clearSelection: () => latest.current.board.current?.clearSelection(),
    closeDialog: () => latest.current.closeDialog(),
    notify: (text, error) => latest.current.notify(text, error),
    reason: message,
  });
  const migration = useMigrationPrompt({
    accountId: cstate.signedIn ? (controller.session?.accountId ?? null) : null,
    rows: controller.legacyKnown ? controller.legacyCanvases : null,
    onboardingReady: controller.onboardingReady,
    idle: cstate.activity === null,
    quotaKnown: cstate.quota !== null,
  });
  const viewedId = actions.view?.id;
  const viewed = viewedId !== undefined && options.localScope ? options.workspace?.projects.find((canvas) => canvas.id === viewedId) : undefined;
  return { actions, migration, slots, message, busy: cstate.activity !== null || options.switching || operation, viewed };
}

export interface LegacyViewerHostProps {
  legacy: LegacyHost;
  canvas: Canvas;
  controller: CloudController;
  openDialog(kind: 'deleteLegacy', options: { canvasId: string }): void;
  notify(message: string, error?: boolean): void;
  assetUrl(assetId: string): string;
  mediaScope: string;
  preferences: Pick<Preferences, 'grid' | 'imageNames'>;
}

/** The read-only viewer of the older canvas being viewed, with its actions. */
export function LegacyViewerHost({ legacy, canvas, controller, openDialog, notify, assetUrl, mediaScope, preferences }: LegacyViewerHostProps) {
  return (
    <LegacyViewer
      canvas={canvas}
      busy={legacy.busy}
      online={controller.state.online}
      hasCloudCopy={controller.legacyCanvases.some((row) => row.id === LEGACY_ROW_PREFIX + canvas.id && row.hasCloudCopy === true)}
      slots={legacy.slots}
      limitMessage={failureMessageOf(codedFailure('Cloud canvas limit reached', 'live_canvas_limit'))}
      onBack={() => void legacy.actions.back()}
      onConvert={() => void legacy.actions.convertViewed()}
      onExport={() => void legacy.actions.exportViewed()}
      onDelete={() => openDialog('deleteLegacy', { canvasId: canvas.id })}
      notify={(message, error) => notify(message, error)}
      assetUrl={assetUrl}
      mediaScope={mediaScope}
      grid={preferences.grid}
      imageNames={preferences.imageNames}
    />
  );
}

/** The one-time prompt that offers the older canvases for conversion, while signed in. */
export function MigrationHost({ legacy, controller }: { legacy: LegacyHost; controller: CloudController }) {
  const rows = legacy.migration.rows;
  if (!controller.state.signedIn || !rows) return null;
  return (
    <MigrationPrompt
      rows={rows}
      slots={legacy.slots ?? 'unlimited'}
      email={controller.state.quota?.accountEmail ?? ''}
      convert={(row) => legacy.actions.convert(row)}
      reason={legacy.message}
      onClose={legacy.migration.close}
    />
  );
}
