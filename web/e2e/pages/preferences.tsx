// Mounts the real preferences hook with the account dialog's preferences block on the board's
// background, until the main view and its dialogs exist.
import '../../src/base/i18n/current';
import '../../src/base/preferences/theme.css';
import { createRoot } from 'react-dom/client';
import { AccountPreferences } from '../../src/base/preferences/AccountPreferences';
import { usePreferences } from '../../src/base/preferences/usePreferences';

function Page() {
  const { preferences, dark, updatePreferences } = usePreferences();
  return (
    <main className="board-background" style={{ minHeight: '100vh', padding: 32, boxSizing: 'border-box' }}>
      <div style={{ width: 420, padding: 20, borderRadius: 12, background: 'var(--surface)', border: '1px solid var(--border)' }}>
        <AccountPreferences
          preferences={preferences}
          disabled={false}
          onPreferences={updatePreferences}
          onSettings={() => document.body.setAttribute('data-settings', 'opened')}
        />
        <p id="state" data-dark={String(dark)} data-language={preferences.language} />
      </div>
    </main>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
