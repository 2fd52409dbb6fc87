// The current interface language of this page. It is chosen when the page's code loads, from what
// the page can read without asking the native side; the page element's lang attribute follows it.
import { browserLanguages, readSignInHint, readStoredLanguage, readUsedBefore } from './environment';
import { isLanguage, resolveLanguage, type Language } from './languages';

type Listener = (language: Language) => void;

// Read before anything on the page writes to the storage: this module loads with the first script.
const usedBefore = readUsedBefore();

let current: Language = resolveLanguage({
  stored: readStoredLanguage(),
  usedBefore,
  signIn: readSignInHint(),
  system: browserLanguages(),
});
const listeners = new Set<Listener>();

applyDocumentLanguage(current);

function applyDocumentLanguage(language: Language): void {
  if (typeof document !== 'undefined' && document.documentElement) {
    document.documentElement.lang = language;
  }
}

export function currentLanguage(): Language {
  return current;
}

/** Whether this interface had kept records on this device when the page loaded. */
export function usedBeforeAtLoad(): boolean {
  return usedBefore;
}

/** Changes the current language and tells every listener; the same language again does nothing. */
export function setLanguage(language: Language): void {
  if (!isLanguage(language) || language === current) return;
  current = language;
  applyDocumentLanguage(language);
  for (const listener of [...listeners]) listener(language);
}

/** Calls the listener after every change of the current language; returns the unsubscribe. */
export function onLanguageChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
