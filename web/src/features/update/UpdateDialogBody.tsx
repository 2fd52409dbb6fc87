// The content of the update dialog: release notes while idle, the status line, the download
// progress, and the cancel and install (or retry) buttons. The body takes the focus when the
// dialog becomes busy, so keyboard users stay inside it while the buttons are disabled.
import { useEffect, useRef } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { downloadAmountText, installBusy, installStatusText, type InstallState } from './status';
import { notesFor, type Release } from './updater';

export interface UpdateDialogBodyProps {
  release: Release;
  state: InstallState;
  onInstall: () => void;
  onClose: () => void;
}

export function UpdateDialogBody({ release, state, onInstall, onClose }: UpdateDialogBodyProps) {
  const language = useLanguage();
  const busy = installBusy(state);
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (busy) body.current?.focus();
  }, [busy]);
  const notes = notesFor(release, language);
  return (
    <div className="update-dialog-body" ref={body} tabIndex={-1}>
      {!busy && notes !== '' && <p className="update-notes">{notes}</p>}
      <p className={state.phase === 'failed' ? 'update-dialog-status failed' : 'update-dialog-status'} role="status" aria-live="polite">
        {installStatusText(state)}
      </p>
      {state.phase === 'downloading' && (
        <div className="update-progress">
          {state.progress.total === undefined ? (
            <progress aria-label={translate('下载进度')} max={1} />
          ) : (
            <progress aria-label={translate('下载进度')} max={state.progress.total} value={state.progress.downloaded} />
          )}
          <span className="update-progress-text">{downloadAmountText(state.progress)}</span>
        </div>
      )}
      <div className="dialog-actions">
        <button type="button" disabled={busy} onClick={onClose}>
          {translate('取消')}
        </button>
        <button type="button" className="primary" disabled={busy} onClick={onInstall}>
          {state.phase === 'failed' ? translate('重试') : translate('下载并安装')}
        </button>
      </div>
    </div>
  );
}
