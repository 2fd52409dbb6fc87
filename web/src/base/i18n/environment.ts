// What the page itself knows about the preferred language: its own records in local storage and the
// browser's preferred languages. Every read tolerates a storage that cannot be used.
import { isLanguage, type Language, type SignInHint } from './languages';

export const PREFERENCES_KEY = 'orvel-preferences-v1';
export const SIGN_IN_LANGUAGE_KEY = 'kelpdawn.auth.language';

type ReadableStorage = Pick<Storage, 'getItem' | 'key' | 'length'>;

function pageStorage(): ReadableStorage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

/** The "language" member of the stored preferences when it is a language. */
export function readStoredLanguage(storage: ReadableStorage | undefined = pageStorage()): Language | undefined {
  try {
    const text = storage?.getItem(PREFERENCES_KEY);
    if (text == null) return undefined;
    const record: unknown = JSON.parse(text);
    if (typeof record !== 'object' || record === null || Array.isArray(record)) return undefined;
    const language = (record as Record<string, unknown>).language;
    return isLanguage(language) ? language : undefined;
  } catch {
    return undefined;
  }
}

/** The sign-in page's language hint; any value other than "en" or "zh" counts as absent. */
export function readSignInHint(storage: ReadableStorage | undefined = pageStorage()): SignInHint | undefined {
  try {
    const value = storage?.getItem(SIGN_IN_LANGUAGE_KEY);
    return value === 'en' || value === 'zh' ? value : undefined;
  } catch {
    return undefined;
  }
}

/** True when the storage holds a record of this interface other than the language records. */
export function readUsedBefore(storage: ReadableStorage | undefined = pageStorage()): boolean {
  try {
    if (!storage) return false;
    for (let index = 0; index < storage.length; index += 1) {
      const name = storage.key(index);
      if (name === null || name === PREFERENCES_KEY || name === SIGN_IN_LANGUAGE_KEY) continue;
      if (name.startsWith('orvel-') || name.startsWith('kelpdawn')) return true;
    }
    return false;
  } catch {
    return false;
  }
}

/** The browser's preferred language tags: its list, else its one language, else none. */
export function browserLanguages(): string[] {
  const navigator = globalThis.navigator as Navigator | undefined;
  if (!navigator) return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0) return [...navigator.languages];
  return typeof navigator.language === 'string' && navigator.language !== '' ? [navigator.language] : [];
}
