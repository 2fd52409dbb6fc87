import { translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';

// The application root. It grows into the account gate and the board as the interface lands.
export function App() {
  useLanguage();
  return (
    <main className="app-root">
      <h1>{translate('岚苇')}</h1>
    </main>
  );
}
