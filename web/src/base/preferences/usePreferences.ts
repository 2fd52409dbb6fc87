// View hook of the preferences: reads the record once, applies it to the page before it is
// painted (language, titles, theme, background opacity), shows the window title and the program's
// menu in the language, writes the record back on every change and adopts the detected language
// once when none was chosen.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { currentShell } from '../bridge/flag';
import { languageFontsLoaded } from '../fonts/languageFonts';
import { currentLanguage, setLanguage } from '../i18n/current';
import { prepareLanguage } from '../i18n/prepare';
import { detectLanguage } from '../i18n/detect';
import type { Language } from '../i18n/languages';
import { translate } from '../i18n/translate';
import { PREFERENCES_KEY, preferencesText, readPreferences, type Preferences } from './record';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function readStoredText(): string | null {
  try {
    return pageStorage()?.getItem(PREFERENCES_KEY) ?? null;
  } catch {
    return null;
  }
}

function darkQuery(): MediaQueryList | undefined {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : undefined;
}

function subscribeSystemDark(listener: () => void): () => void {
  const query = darkQuery();
  query?.addEventListener('change', listener);
  return () => query?.removeEventListener('change', listener);
}

function systemPrefersDark(): boolean {
  return darkQuery()?.matches ?? false;
}

/** The native window title for a language. */
export function windowTitle(language: Language): string {
  return language === 'en' ? 'KelpDawn' : '岚苇';
}

/**
 * Resolves once the page is ready to show the language: the pieces of its fonts the page's texts
 * need are loaded and every view has prepared for it (each within its own limit).
 */
function readyFor(language: Language): Promise<void> {
  return Promise.all([languageFontsLoaded(language), prepareLanguage(language)]).then(() => undefined);
}

export interface PreferencesView {
  preferences: Preferences;
  dark: boolean;
  updatePreferences: (patch: Partial<Preferences>) => void;
}

interface Held {
  preferences: Preferences;
  explicit: boolean;
}

export function usePreferences(): PreferencesView {
  const [held, setHeld] = useState<Held>(() => readPreferences(readStoredText(), currentLanguage()));
  const explicitAtStart = useRef(held.explicit);
  const systemDark = useSyncExternalStore(subscribeSystemDark, systemPrefersDark, () => false);
  const { preferences, explicit } = held;
  const dark = preferences.theme === 'dark' || (preferences.theme === 'system' && systemDark);

  useLayoutEffect(() => {
    const root = document.documentElement;
    setLanguage(preferences.language);
    root.lang = preferences.language;
    document.title = translate('岚苇 · 参考画布');
    root.style.setProperty('--background-opacity', String(preferences.backgroundOpacity));
    root.dataset.theme = dark ? 'dark' : 'light';
    try {
      pageStorage()?.setItem(PREFERENCES_KEY, preferencesText(preferences, explicit));
    } catch {
      // A record that cannot be written is read with its defaults at the next start.
    }
  }, [preferences, explicit, dark]);

  useEffect(() => {
    const shell = currentShell();
    shell?.window?.setTitle(windowTitle(preferences.language)).catch((error: unknown) => console.error(error));
    shell?.menu
      ?.setAppLabels({
        title: translate('岚苇'),
        about: translate('关于岚苇'),
        quit: translate('退出岚苇'),
        language: preferences.language,
      })
      .catch((error: unknown) => console.error(error));
  }, [preferences.language]);

  useEffect(() => {
    if (explicitAtStart.current) return;
    let alive = true;
    detectLanguage().then(
      async (language) => {
        await readyFor(language);
        if (!alive) return;
        setHeld((previous) =>
          previous.explicit ? previous : { explicit: true, preferences: { ...previous.preferences, language } },
        );
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  // A language switch waits until the page is ready for the new language; a later switch replaces
  // one that still waits.
  const switching = useRef(0);
  const updatePreferences = useCallback((patch: Partial<Preferences>) => {
    const apply = () =>
      setHeld((previous) => ({
        explicit: previous.explicit || Object.prototype.hasOwnProperty.call(patch, 'language'),
        preferences: { ...previous.preferences, ...patch },
      }));
    if (patch.language === undefined) {
      apply();
      return;
    }
    const ticket = ++switching.current;
    void readyFor(patch.language).then(() => {
      if (ticket === switching.current) apply();
    });
  }, []);

  return { preferences, dark, updatePreferences };
}
