// The collector window's page: the floating collector and nothing else. It takes the language the
// main window stores: at load, and whenever the main window changes it while both are open.
import { useEffect } from 'react';
import { Collector } from '../features/collector';
import { setLanguage } from '../base/i18n/current';
import { PREFERENCES_KEY, readStoredLanguage } from '../base/i18n/environment';

/** Follows the language the main window stores in the shared local storage (its "storage" events). */
export function useStoredLanguage(): void {
  useEffect(() => {
    const follow = (event: StorageEvent) => {
      if (event.key !== null && event.key !== PREFERENCES_KEY) return;
      const language = readStoredLanguage();
      if (language) setLanguage(language);
    };
    window.addEventListener('storage', follow);
    return () => window.removeEventListener('storage', follow);
  }, []);
}

export function CollectorPage() {
  useStoredLanguage();
  return <Collector />;
}
