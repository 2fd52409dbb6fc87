// The canvas area while no cloud canvas is open: start a new canvas or, for an account without
// canvases, open the welcome canvas; a line says why neither can be made now.
import { useId } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Logo } from '../../base/ui/Logo';
import './sidebar.css';

export interface EmptyCanvasesProps {
  /** The account has at least one cloud canvas row. */
  hasCloudRows: boolean;
  /** Why no cloud canvas can be made now (translated), or null. */
  blockedReason: string | null;
  /** The account has a live canvas limit. */
  hasCanvasLimit: boolean;
  /** Legacy canvases on this device (0 hides the button). */
  legacyCount: number;
  onNewCanvas: () => void;
  onWelcome: () => void;
  /** Opens the settings on the legacy page. */
  onLegacy: () => void;
}

export function EmptyCanvases({ hasCloudRows, blockedReason, hasCanvasLimit, legacyCount, onNewCanvas, onWelcome, onLegacy }: EmptyCanvasesProps) {
  useLanguage();
  const headingId = useId();
  const blocked = blockedReason !== null;
  const status = blockedReason ?? (hasCanvasLimit ? translate('每张画布占用一个云画布名额。') : null);
  return (
    <section className="sb-empty" aria-labelledby={headingId}>
      <Logo size={40} />
      <h2 id={headingId}>{hasCloudRows ? translate('从左侧选择一张画布') : translate('还没有画布')}</h2>
      <p>{hasCloudRows ? translate('也可以新建一张画布。') : translate('新建一张空白画布，或打开欢迎画布，看看岚苇能做什么。')}</p>
      <div className="sb-choices">
        <button type="button" className="sb-choice" disabled={blocked} onClick={onNewCanvas}>
          <strong>{translate('新建画布')}</strong>
          <span>{translate('从空白画布开始。')}</span>
        </button>
        {!hasCloudRows && (
          <button type="button" className="sb-choice" disabled={blocked} onClick={onWelcome}>
            <strong>{translate('打开欢迎画布')}</strong>
            <span>{translate('几分钟了解收集、整理和分享。')}</span>
          </button>
        )}
      </div>
      {status && (
        <p className={`sb-empty-status${blocked ? ' sb-blocked' : ''}`} role="status">
          {status}
        </p>
      )}
      {legacyCount > 0 && (
        <button type="button" className="sb-link-button" onClick={onLegacy}>
          {translate(legacyCount === 1 ? '这台设备上还有 1 张旧画布' : '这台设备上还有 {count} 张旧画布', { count: legacyCount })}
        </button>
      )}
    </section>
  );
}
