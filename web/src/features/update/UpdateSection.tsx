// The "updates" page of the settings: the running version with a manual check, the automatic
// check preference, the status with the release's action, and the way to the maker's web site.
import { useState } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { makerHomeUrl, openExternal } from './maker';
import { updateStatusText, type CheckState } from './status';
import { UpdateAction } from './UpdateAction';
import { CURRENT_DISPLAY_VERSION } from './version';
import './update.css';

export interface UpdateSectionProps {
  autoCheck: boolean;
  onAutoChange: (autoCheck: boolean) => void;
  state: CheckState;
  /** Runs a manual check. */
  onCheck: () => void;
  /** Shows an error toast with the message. */
  onError: (message: string) => void;
  /** Opens the update dialog. */
  onUpdate: () => void;
}

export function UpdateSection({ autoCheck, onAutoChange, state, onCheck, onError, onUpdate }: UpdateSectionProps) {
  const language = useLanguage();
  const [siteFailed, setSiteFailed] = useState(false);
  const checking = state.status === 'checking';
  const status = updateStatusText(state);
  const openSite = () => {
    setSiteFailed(false);
    openExternal(makerHomeUrl(language)).catch(() => setSiteFailed(true));
  };
  return (
    <section className="update-section settings-section" aria-label={translate('软件更新')}>
      <div className="settings-row">
        <span className="settings-label">{translate('软件更新')}</span>
        <span className="update-version">v{CURRENT_DISPLAY_VERSION}</span>
        <button type="button" disabled={checking} onClick={onCheck}>
          {checking ? translate('正在检查更新…') : translate('检查更新')}
        </button>
      </div>
      <label className="settings-row settings-check">
        <input type="checkbox" checked={autoCheck} onChange={(event) => onAutoChange(event.target.checked)} />
        <span>{translate('启动时自动检查更新')}</span>
      </label>
      <div className="update-status" role="status" aria-live="polite">
        {status !== '' && <span>{status}</span>}
        {state.status === 'available' && <UpdateAction release={state.release} onUpdate={onUpdate} onError={onError} />}
      </div>
      <div className="settings-row">
        <span className="settings-label">{translate('官网')}</span>
        {siteFailed && (
          <span className="settings-error" role="alert">
            {translate('无法打开官网，请检查浏览器。')}
          </span>
        )}
        <button type="button" onClick={openSite}>
          {translate('访问官网')}
        </button>
      </div>
    </section>
  );
}
