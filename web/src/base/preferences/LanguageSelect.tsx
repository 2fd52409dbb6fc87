// The language picker: its option labels are shown as they stand in every language.
import { LANGUAGE_OPTIONS, type Language } from '../i18n/languages';
import { translate } from '../i18n/translate';
import { ThemedSelect } from './ThemedSelect';

const OPTIONS = LANGUAGE_OPTIONS.map(({ code, label }) => ({ value: code, label }));

export function LanguageSelect({ value, onChange }: { value: Language; onChange: (language: Language) => void }) {
  return <ThemedSelect label={translate('语言')} value={value} options={OPTIONS} onChange={onChange} />;
}
