// Screens of the page frame that the product reaches only through rare states: the first canvas
// being prepared or failed, a rendering failure, and the banners over the canvas area (a shortened
// edit, a canvas not yet in the cloud, a failed save, a restored state). "?screen=" picks one; the
// language comes from the stored preferences as on the product page.
import '../../src/base/i18n/current';
import '../../src/base/preferences/theme.css';
// The interface's built-in fonts, after the theme as the page entry has them (CJK glyphs included).
import '../../src/base/fonts/fonts.css';
import { createRoot } from 'react-dom/client';
import { Banners, type BannersProps } from '../../src/app/Banners';
import { PreparingCanvas } from '../../src/app/PreparingCanvas';
import { RenderErrorBoundary } from '../../src/app/RenderErrorBoundary';
import '../../src/app/app.css';
import { translateNativeError } from '../../src/base/i18n/translate';
import { usePreferences } from '../../src/base/preferences/usePreferences';

function Broken(): never {
  throw new TypeError("Cannot read properties of undefined (reading 'items')");
}

/** The banners over an empty canvas area, as the main view shows them. */
function BannerScreen({ recovered }: { recovered: boolean }) {
  const props: BannersProps = {
    view: {
      recovered,
      // A failure the user cannot read is shown as technical detail; a readable one (as the bridge
      // translates native failures) in the text.
      saveError: recovered ? translateNativeError('画布数据超出允许大小') : 'SQLITE_FULL: database or disk is full',
      dismissRecovery: () => undefined,
    },
    controller: { state: { activity: null, online: true } as BannersProps['controller']['state'] },
    immersive: false,
    contentFitted: !recovered,
    onCloseFitted: () => undefined,
    settling: false,
    busyText: '',
    unuploadedCanvasId: recovered ? undefined : 'canvas-1',
    update: { check: { state: { status: 'idle' }, check: () => undefined, dismissed: false, dismiss: () => undefined }, onUpdate: () => undefined },
    onUpload: () => undefined,
    notify: () => undefined,
  };
  return (
    <div className="board-area" style={{ background: 'var(--canvas, #f4f6f5)' }}>
      <Banners {...props} />
    </div>
  );
}

function Page() {
  usePreferences();
  const screen = new URLSearchParams(window.location.search).get('screen');
  return (
    <div style={{ width: '100vw', height: '100vh', display: 'flex' }}>
      {screen === 'preparing' && <PreparingCanvas failed={false} onRetry={() => undefined} />}
      {screen === 'preparing-failed' && <PreparingCanvas failed onRetry={() => document.body.setAttribute('data-retried', '1')} />}
      {screen === 'banners' && <BannerScreen recovered={false} />}
      {screen === 'banner-recovered' && <BannerScreen recovered />}
      {screen === 'render-error' && (
        <RenderErrorBoundary>
          <Broken />
        </RenderErrorBoundary>
      )}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
