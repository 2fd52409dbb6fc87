// The main view's "deleteLegacy" dialog: asks before an older canvas is deleted from this device.
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Modal } from '../../base/ui/Modal';
import './legacy.css';

export interface DeleteLegacyDialogProps {
  /** The canvas's name. */
  name: string;
  /** The controller is busy: confirming is disabled. */
  busy: boolean;
  onCancel: () => void;
  /** Closes the dialog and deletes the canvas (the caller does both). */
  onConfirm: () => void;
}

export function DeleteLegacyDialog({ name, busy, onCancel, onConfirm }: DeleteLegacyDialogProps) {
  useLanguage();
  return (
    <Modal title={translate('删除画布')} onClose={onCancel}>
      <p className="legacy-dialog-text">
        {translate('删除本机旧画布「{name}」？删除后无法在岚苇中找回。需要保留的话，请先导出。', { name })}
      </p>
      <div className="legacy-confirm-actions">
        <button type="button" className="legacy-button" onClick={onCancel}>
          {translate('取消')}
        </button>
        <button type="button" className="legacy-button danger-solid" disabled={busy} onClick={onConfirm}>
          {translate('删除画布')}
        </button>
      </div>
    </Modal>
  );
}
