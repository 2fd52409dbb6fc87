// The main view's dialog layer: the one open dialog, by kind, with what each needs from the view.
import type { CanvasRow, CloudController } from '../services/cloudController/types';
import { translate } from '../base/i18n/translate';
import type { PreferencesView } from '../base/preferences/usePreferences';
import { SettingsDialog, openDevicesPage, DEVICES_PAGE_FAILURE, type SettingsPage } from '../features/settings';
import { AccountDialog, FeedbackDialog } from '../features/account';
import { CollaborationList, LeaveCollaborationDialog, ShareDialog, openCollaboration } from '../features/sharing';
import { CanvasManager } from '../features/manager';
import { managerActions, managerRow } from './managerActions';
import {
  CanvasNameDialog,
  DeleteConfirmDialog,
  HelpDialog,
  createNamedCanvas,
  deleteCanvasMessage,
  deleteCloudRow,
  deleteProject,
  deleteProjectMessage,
  renameCanvas,
  type ActionHost,
  type SharedCanvas,
} from '../features/sidebar';
import { AddMediaDialog } from '../board/editing/AddMediaDialog';
import type { BoardSideHandle } from '../board/editing/BoardSide';
import { UpdateDialog, type UpdateCheck, type UpdateInstall } from '../features/update';
import { exportPackage } from '../services/packages/packages';
import { DeleteLegacyDialog, LegacyCanvasList, type LegacyActions, type MigrationPromptState, type Slots } from '../features/legacy';
import type { DialogState, OpenDialog } from './dialogs';

/** Opens a canvas another account shared in the browser; an error toast when it cannot. */
export function openSharedCanvas(token: string, notify: (message: string, error?: boolean) => void): void {
  void openCollaboration(token).catch(() => notify(translate('无法打开链接'), true));
}

export interface DialogContext {
  /** The store holds the account workspace. */
  accountScope: () => boolean;
  closeTitleMenu: () => void;
  dialog: DialogState;
  close: () => void;
  openDialog: OpenDialog;
  host: ActionHost;
  controller: CloudController;
  busyText: string;
  blockedReason: string | null;
  preferencesView: PreferencesView;
  updateCheck: UpdateCheck;
  updateInstall: UpdateInstall;
  startInstall: () => void;
  board: { current: BoardSideHandle | null };
  notify: (message: string, error?: boolean, detail?: string) => void;
  legacy: LegacyActions;
  /** The controller is busy, the store switches or a legacy action runs. */
  legacyBusy: boolean;
  legacyMessage: (error: unknown) => string;
  migration: MigrationPromptState;
  slots: Slots | undefined;
  online: boolean;
  switching: boolean;
}

/** The open dialog, by kind; a kind whose dialog is not built yet shows nothing. */
export function DialogHost(context: DialogContext) {
  const { dialog, close, host, controller, busyText } = context;
  const workspace = host.workspace();
  switch (dialog.kind) {
    case 'new':
    case 'rename': {
      const canvasId = typeof dialog.canvasId === 'string' ? dialog.canvasId : undefined;
      const canvas = workspace?.projects.find((c) => c.id === canvasId);
      if (dialog.kind === 'rename' && !canvas) return null;
      return (
        <CanvasNameDialog
          kind={dialog.kind}
          initialName={dialog.kind === 'rename' ? (canvas?.name ?? '') : ''}
          busyText={busyText}
          blockedReason={dialog.kind === 'new' ? context.blockedReason : null}
          onSubmit={(name) => {
            if (dialog.kind === 'rename') {
              if (canvasId && renameCanvas(host, canvasId, name)) close();
            } else {
              void createNamedCanvas(host, name).then((closes) => {
                if (closes) close();
              });
            }
          }}
          onClose={close}
        />
      );
    }
    case 'deleteProject': {
      const canvas = workspace?.projects.find((c) => c.id === dialog.canvasId);
      if (!canvas) return null;
      return (
        <DeleteConfirmDialog
          message={deleteProjectMessage(canvas.name)}
          confirmDisabled={busyText !== ''}
          onConfirm={() => {
            void deleteProject(host, canvas.id).then((closes) => {
              if (closes) close();
            });
          }}
          onClose={close}
        />
      );
    }
    case 'deleteCanvas': {
      const row = dialog.row as CanvasRow;
      const openedBy = (dialog.accountId as string | null) ?? null;
      return (
        <DeleteConfirmDialog
          message={deleteCanvasMessage(row.title)}
          cancelDisabled={busyText !== ''}
          confirmDisabled={busyText !== '' || controller.state.activity !== null}
          onConfirm={() => {
            const exists = controller.state.canvases.some((r) => r.id === row.id);
            void deleteCloudRow(host, row.id, openedBy, exists).then((closes) => {
              if (closes) close();
            });
          }}
          onClose={close}
        />
      );
    }
    case 'help':
      return (
        <HelpDialog
          immersiveShortcut={context.preferencesView.preferences.immersiveShortcut}
          onCollectClipboard={() => {
            close();
            context.board.current?.paste();
          }}
          onFeedback={() => context.openDialog('feedback')}
          onClose={close}
        />
      );
    case 'deleteLegacy': {
      const canvas = workspace?.projects.find((c) => c.id === dialog.canvasId);
      if (!canvas) return null;
      return (
        <DeleteLegacyDialog
          name={canvas.name}
          busy={controller.state.activity !== null}
          onCancel={close}
          onConfirm={() => void context.legacy.deleteViewed()}
        />
      );
    }
    case 'import':
      return (
        <AddMediaDialog
          busy={busyText !== ''}
          onImport={(files) => {
            close();
            context.board.current?.importFiles(files);
          }}
          onAddLink={() => {
            close();
            context.board.current?.addLink();
          }}
          onAddNote={() => {
            close();
            context.board.current?.addNote();
          }}
          onClose={close}
        />
      );
    case 'settings': {
      const { preferences, updatePreferences } = context.preferencesView;
      return (
        <SettingsDialog
          preferences={preferences}
          onPreferences={updatePreferences}
          updateState={context.updateCheck.state}
          onCheckUpdate={() => context.updateCheck.check()}
          onShowUpdate={() => {
            context.updateInstall.reset();
            context.openDialog('update');
          }}
          onUpdateError={(message) => context.notify(message, true)}
          onFeedback={() => context.openDialog('feedback')}
          onManageDevices={
            controller.state.signedIn
              ? () => void openDevicesPage(preferences.language).catch(() => context.notify(translate(DEVICES_PAGE_FAILURE), true))
              : undefined
          }
          canvases={
            controller.state.signedIn ? (
              <CanvasManager
                signedIn
                online={context.online}
                busy={busyText !== '' || context.switching || controller.state.activity !== null}
                rows={[...controller.state.canvases.filter((row) => row.kind === 'cloud'), ...controller.state.canvases.filter((row) => row.kind === 'local')].map(managerRow)}
                quota={controller.state.quota}
                actions={managerActions({
                  host,
                  controller,
                  rows: () => controller.state.canvases,
                  accountScope: context.accountScope,
                  exportPackage: (canvas) => exportPackage(canvas),
                  closeSettings: () => {
                    context.closeTitleMenu();
                    close();
                  },
                  ...(controller.session ? { share: (row) => context.openDialog('share', { row: controller.state.canvases.find((each) => each.id === row.id), accountId: controller.session?.accountId ?? null }) } : {}),
                })}
              />
            ) : undefined
          }
          collaborations={
            controller.state.signedIn ? (
              <CollaborationList
                rows={controller.state.collaborations ?? []}
                busy={!context.online}
                open={(row) => openSharedCanvas(row.token, context.notify)}
                leave={(row) => context.openDialog('leaveCollaboration', { shared: row })}
              />
            ) : undefined
          }
          legacy={
            controller.legacyCanvases.length > 0 || dialog.page === 'legacy' ? (
              <LegacyCanvasList
                rows={controller.legacyCanvases}
                busy={controller.state.activity !== null || context.switching}
                online={context.online}
                slots={context.slots}
                reason={context.legacyMessage}
                view={(row) => void context.legacy.show(row)}
                convert={() => context.migration.open(controller.legacyCanvases)}
                export={(row) => context.legacy.exportOne(row)}
                delete={(row) => context.legacy.remove(row)}
              />
            ) : undefined
          }
          initialPage={typeof dialog.page === 'string' ? (dialog.page as SettingsPage) : undefined}
          onClose={close}
        />
      );
    }
    case 'account': {
      const { preferences, updatePreferences } = context.preferencesView;
      return (
        <AccountDialog
          preferences={preferences}
          onPreferences={updatePreferences}
          state={controller.state}
          actions={controller}
          onSettings={(page) => context.openDialog('settings', page ? { page } : {})}
          onClose={close}
        />
      );
    }
    case 'feedback':
      return <FeedbackDialog onClose={close} />;
    case 'share': {
      // Only for a server canvas, and only while the account that opened the dialog is signed in.
      const row = dialog.row as CanvasRow | undefined;
      const openedBy = (dialog.accountId as string | null) ?? null;
      if (!row || row.kind !== 'cloud' || openedBy === null || controller.session?.accountId !== openedBy) return null;
      return <ShareDialog canvasName={row.title} load={(body) => controller.sharing(row.id, body)} onClose={close} />;
    }
    case 'leaveCollaboration': {
      const token = (dialog.shared as SharedCanvas).token;
      const collaboration = controller.state.collaborations?.find((row) => row.token === token);
      if (!collaboration) return null;
      return (
        <LeaveCollaborationDialog
          collaboration={collaboration}
          leave={(leaving) => controller.leaveCollaboration(leaving)}
          onClose={close}
          notify={context.notify}
        />
      );
    }
    case 'update': {
      const state = context.updateCheck.state;
      if (state.status !== 'available') return null;
      return (
        <UpdateDialog
          release={state.release}
          state={context.updateInstall.state}
          onInstall={context.startInstall}
          onClose={() => {
            if (!context.updateInstall.locked) close();
          }}
        />
      );
    }
    default:
      return null;
  }
}
