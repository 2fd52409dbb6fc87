// The short preferences block of the account dialog: language, appearance and the way to the
// full settings.
import { translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';
import { LanguageSelect } from './LanguageSelect';
import type { Preferences } from './record';
import { ThemeButtons } from './ThemeButtons';

export interface AccountPreferencesProps {
  preferences: Preferences;
  disabled: boolean;
  onPreferences: (patch: Partial<Preferences>) => void;
  onSettings: () => void;
}

export function AccountPreferences({ preferences, disabled, onPreferences, onSettings }: AccountPreferencesProps) {
  useLanguage();
  return (
    <section className="account-preferences" aria-label={translate('个人设置和信息')}>
      <LanguageSelect value={preferences.language} onChange={(language) => onPreferences({ language })} />
      <div className="account-preferences-row">
        <span>{translate('外观')}</span>
        <ThemeButtons value={preferences.theme} onChange={(theme) => onPreferences({ theme })} />
      </div>
      <button type="button" disabled={disabled} onClick={onSettings}>
        {translate('更多设置')}
      </button>
    </section>
  );
}
