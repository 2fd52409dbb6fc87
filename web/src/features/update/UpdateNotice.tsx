// The update banner of the main view: the check's status text with the release's action and a
// close button. The main view shows it while a release is available and the notice not dismissed.
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { updateStatusText, type CheckState } from './status';
import { UpdateAction } from './UpdateAction';
import './update.css';

export interface UpdateNoticeProps {
  state: CheckState;
  onUpdate: () => void;
  onError: (message: string) => void;
  /** The check's `dismiss`. */
  onClose: () => void;
}

export function UpdateNotice({ state, onUpdate, onError, onClose }: UpdateNoticeProps) {
  useLanguage();
  if (state.status !== 'available') return null;
  return (
    <div className="update-notice" role="status">
      <span className="update-notice-text">{updateStatusText(state)}</span>
      <UpdateAction release={state.release} onUpdate={onUpdate} onError={onError} />
      <button type="button" className="update-notice-close" aria-label={translate('关闭更新提示')} onClick={onClose}>
        ×
      </button>
    </div>
  );
}
