// The collector window's page, as the page root shows it for "?collector=1".
import '../../src/i18n/current';
import '../../src/fonts/fonts.css';
import { createRoot } from 'react-dom/client';
import { Collector } from '../../src/collector';

createRoot(document.getElementById('root')!).render(<Collector />);
