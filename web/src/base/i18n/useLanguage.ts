// View hook: a view that shows translated text calls it so that it redraws when the language changes.
import { useSyncExternalStore } from 'react';
import { currentLanguage, onLanguageChange } from './current';
import type { Language } from './languages';

export function useLanguage(): Language {
  return useSyncExternalStore(onLanguageChange, currentLanguage, currentLanguage);
}
