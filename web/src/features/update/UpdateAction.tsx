// The action offered for an available release: "更新" when the feed's release can be installed,
// else the maker's download page in the system browser.
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { makerDownloadUrl, openExternal } from './maker';
import { isInstallable, type Release } from './updater';

export interface UpdateActionProps {
  release: Release;
  /** Opens the update dialog. */
  onUpdate: () => void;
  /** Shows an error toast with the message. */
  onError: (message: string) => void;
}

export function UpdateAction({ release, onUpdate, onError }: UpdateActionProps) {
  useLanguage();
  if (isInstallable(release)) {
    return (
      <button type="button" className="primary" onClick={onUpdate}>
        {translate('更新')}
      </button>
    );
  }
  const openDownload = () => {
    openExternal(makerDownloadUrl()).catch(() => onError(translate('无法打开下载页面')));
  };
  return (
    <button type="button" className="primary" onClick={openDownload}>
      {translate('前往官网下载')}
    </button>
  );
}
