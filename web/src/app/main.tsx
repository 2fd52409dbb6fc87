// The page entry: localisation first (the interface language is chosen before any other code
// touches the page), then the theme, the bridge and the root; views load on demand. The main
// window's first reads and the main view's code start before the first render.
import '../base/i18n/current';
import '../base/preferences/theme.css';
import '../base/fonts/fonts.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './Root';
import { startMainWindow } from './mainWindowStart';

startMainWindow();
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
