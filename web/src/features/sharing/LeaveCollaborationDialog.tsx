// The "leaveCollaboration" dialog: confirms leaving a canvas another owner shared.
import { useState } from 'react';
import type { Collaboration } from '../../services/cloudSync/client';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Modal } from '../../base/ui/Modal';
import { collaborationName } from './rules';
import '../account/account.css';
import './sharing.css';

export interface LeaveCollaborationDialogProps {
  collaboration: Collaboration;
  /** The controller's `leaveCollaboration`: true when the account left. */
  leave: (token: string) => Promise<boolean>;
  onClose: () => void;
  /** Shows a toast. */
  notify: (message: string, error?: boolean) => void;
}

export function LeaveCollaborationDialog({ collaboration, leave, onClose, notify }: LeaveCollaborationDialogProps) {
  useLanguage();
  const [busy, setBusy] = useState(false);
  const name = collaborationName(collaboration.name);
  const confirm = async () => {
    setBusy(true);
    try {
      if (await leave(collaboration.token)) {
        onClose();
        notify(translate('已退出「{name}」的合作。', { name }));
      } else {
        notify(translate('未能退出合作，请检查网络后重试。'), true);
      }
    } catch {
      notify(translate('未能退出合作，请检查网络后重试。'), true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={translate('退出合作')} dismissible={!busy} onClose={onClose} className="leave-dialog">
      <p className="leave-text">
        {translate('退出「{name}」的合作？它会从你的合作画布里移除，你也不能再编辑它；需要 {owner} 重新邀请才能回来。', { name, owner: collaboration.ownerName })}
      </p>
      <div className="dialog-buttons">
        <button type="button" className="kd-button" disabled={busy} onClick={onClose}>
          {translate('取消')}
        </button>
        <button type="button" className="kd-button kd-danger" disabled={busy} onClick={() => void confirm()}>
          {translate('退出合作')}
        </button>
      </div>
    </Modal>
  );
}
