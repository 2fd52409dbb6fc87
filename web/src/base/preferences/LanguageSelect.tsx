// The language picker: its option labels are shown as they stand in every language. While it is
// shown, the fonts the other languages need are fetched, so a pick seldom waits for them.
import { useEffect } from 'react';
import { prefetchLanguageFonts } from '../fonts/languageFonts';
import { LANGUAGE_OPTIONS, type Language } from '../i18n/languages';
import { translate } from '../i18n/translate';
import { ThemedSelect } from './ThemedSelect';

const OPTIONS = LANGUAGE_OPTIONS.map(({ code, label }) => ({ value: code, label }));

export function LanguageSelect({ value, onChange }: { value: Language; onChange: (language: Language) => void }) {
  useEffect(() => prefetchLanguageFonts(value), [value]);
  return <ThemedSelect label={translate('语言')} value={value} options={OPTIONS} onChange={onChange} />;
}
