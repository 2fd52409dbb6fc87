// The canvas area while a new account's first canvas is being prepared, or after that failed.
import { translate } from '../base/i18n/translate';

export function PreparingCanvas({ failed, onRetry }: { failed: boolean; onRetry: () => void }) {
  if (failed) {
    return (
      <div className="preparing-canvas" role="alert">
        <h2>{translate('新画布没有准备好')}</h2>
        <p>{translate('请检查网络后重试。你的账号已经登录，不会丢失任何内容。')}</p>
        <button type="button" className="primary-button" onClick={onRetry}>
          {translate('重试')}
        </button>
      </div>
    );
  }
  return (
    <div className="preparing-canvas" role="status" aria-busy="true">
      <div className="preparing-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </div>
      <h2>{translate('正在为你准备新画布…')}</h2>
      <p>{translate('第一次登录需要一点时间，请稍候。')}</p>
    </div>
  );
}
