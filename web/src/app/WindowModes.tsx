// The window mode buttons: immersive mode (the board alone) and keeping the window above others.
import { translate } from '../i18n/translate';

export interface WindowModesProps {
  immersive: boolean;
  pinned: boolean;
  /** The immersive shortcut as shown to the user. */
  shortcut: string;
  onToggleImmersive: () => void;
  onTogglePin: () => void;
}

function ImmersiveIcon({ on }: { on: boolean }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      {on ? (
        <path d="M6 2v4H2M10 2v4h4M6 14v-4H2M10 14v-4h4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
      ) : (
        <path d="M2 6V2h4M14 6V2h-4M2 10v4h4M14 10v4h-4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
      )}
    </svg>
  );
}

function PinIcon({ on }: { on: boolean }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path
        d="M10.5 1.8l3.7 3.7-2.4 1.2-2 2 .3 3.2-1.2 1.2-2.6-2.6-3.3 3.3M6.3 10l-2.6-2.6 1.2-1.2 3.2.3 2-2 1.2-2.4"
        fill={on ? 'currentColor' : 'none'}
        stroke="currentColor"
        strokeWidth="1.4"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

export function WindowModes({ immersive, pinned, shortcut, onToggleImmersive, onTogglePin }: WindowModesProps) {
  const immersiveLabel = immersive ? translate('退出沉浸模式') : translate('沉浸模式');
  const pinLabel = pinned ? translate('取消置顶') : translate('置顶窗口');
  return (
    <div className="window-modes" role="group">
      <button
        type="button"
        className="icon-button"
        aria-label={immersiveLabel}
        aria-pressed={immersive}
        title={`${immersiveLabel} (${shortcut})`}
        onClick={onToggleImmersive}
      >
        <ImmersiveIcon on={immersive} />
      </button>
      <button type="button" className="icon-button" aria-label={pinLabel} aria-pressed={pinned} title={pinLabel} onClick={onTogglePin}>
        <PinIcon on={pinned} />
      </button>
    </div>
  );
}
