// Screens of the page frame that the product reaches only through rare states: the first canvas
// being prepared or failed, and a rendering failure. "?screen=" picks one; the language comes from
// the stored preferences as on the product page.
import '../../src/i18n/current';
import '../../src/preferences/theme.css';
// The interface's built-in fonts, after the theme as the page entry has them (CJK glyphs included).
import '../../src/fonts/fonts.css';
import { createRoot } from 'react-dom/client';
import { PreparingCanvas } from '../../src/app/PreparingCanvas';
import { RenderErrorBoundary } from '../../src/app/RenderErrorBoundary';
import '../../src/app/app.css';
import { usePreferences } from '../../src/preferences/usePreferences';

function Broken(): never {
  throw new TypeError("Cannot read properties of undefined (reading 'items')");
}

function Page() {
  usePreferences();
  const screen = new URLSearchParams(window.location.search).get('screen');
  return (
    <div style={{ width: '100vw', height: '100vh', display: 'flex' }}>
      {screen === 'preparing' && <PreparingCanvas failed={false} onRetry={() => undefined} />}
      {screen === 'preparing-failed' && <PreparingCanvas failed onRetry={() => document.body.setAttribute('data-retried', '1')} />}
      {screen === 'render-error' && (
        <RenderErrorBoundary>
          <Broken />
        </RenderErrorBoundary>
      )}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
