// The settings dialog of the main window: the preferences page by page, with the pages the main
// view supplies (canvas manager, collaborations, legacy canvases) and the shell's pages.
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Modal } from '../../base/ui/Modal';
import { SettingsPages, type SettingsPagesProps } from './SettingsPages';

export interface SettingsDialogProps extends SettingsPagesProps {
  onClose: () => void;
}

export function SettingsDialog({ onClose, ...pages }: SettingsDialogProps) {
  useLanguage();
  return (
    <Modal title={translate('设置')} wide onClose={onClose} className="settings-dialog">
      <SettingsPages {...pages} />
    </Modal>
  );
}
