// The collector window's page, as the page root shows it for "?collector=1".
import '../../src/base/i18n/current';
// The theme and the built-in fonts, in the order the page entry loads them.
import '../../src/base/preferences/theme.css';
import '../../src/base/fonts/fonts.css';
import { createRoot } from 'react-dom/client';
import { Collector } from '../../src/features/collector';

createRoot(document.getElementById('root')!).render(<Collector />);
