// The update dialog: shown by the main view while a release is available. It cannot be dismissed
// while the install controller works; "下载并安装" (or "重试") asks the main view to start it.
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Modal } from '../../base/ui/Modal';
import { installBusy, type InstallState } from './status';
import { UpdateDialogBody } from './UpdateDialogBody';
import type { Release } from './updater';
import { displayVersion } from './version';
import './update.css';

export interface UpdateDialogProps {
  release: Release;
  /** The install controller's state. */
  state: InstallState;
  /** Starts the install through the main view (its refusals and save step). */
  onInstall: () => void;
  /** Closes the dialog; the main view ignores it while the controller is locked. */
  onClose: () => void;
}

export function UpdateDialog({ release, state, onInstall, onClose }: UpdateDialogProps) {
  useLanguage();
  return (
    <Modal
      title={translate('更新到 {v0}', { v0: displayVersion(release.version) })}
      dismissible={!installBusy(state)}
      onClose={onClose}
      className="update-dialog"
    >
      <UpdateDialogBody release={release} state={state} onInstall={onInstall} onClose={onClose} />
    </Modal>
  );
}
