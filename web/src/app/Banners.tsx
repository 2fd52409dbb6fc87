// The banners over the canvas area: a shortened edit, a restored state, an available update, a
// canvas not yet in the cloud, the settling cover, and a failed save.
import type { CloudController } from '../services/cloudController/types';
import { displayableText } from '../base/i18n/errorNotice';
import { translate } from '../base/i18n/translate';
import { TechnicalDetail } from '../base/ui/TechnicalDetail';
import { UpdateNotice, type UpdateCheck } from '../features/update';
import type { WorkspaceView } from '../services/workspace/useWorkspaceStore';

export interface BannersProps {
  view: Pick<WorkspaceView, 'recovered' | 'saveError' | 'dismissRecovery'>;
  controller: Pick<CloudController, 'state'>;
  immersive: boolean;
  contentFitted: boolean;
  onCloseFitted: () => void;
  settling: boolean;
  busyText: string;
  /** The open account canvas that is not in the cloud yet (nothing settling). */
  unuploadedCanvasId: string | undefined;
  update: { check: UpdateCheck; onUpdate: () => void };
  onUpload: (canvasId: string) => void;
  notify: (message: string, error?: boolean) => void;
}

/** Two sentences in a row: Chinese full stops take no space after them, other languages one. */
export function joinSentences(first: string, second: string): string {
  if (second === '') return first;
  return /[。！？]$/.test(first) ? `${first}${second}` : `${first} ${second}`;
}

export function Banners({ view, controller, immersive, contentFitted, onCloseFitted, settling, busyText, unuploadedCanvasId, update, onUpload, notify }: BannersProps) {
  const saveText = view.saveError === '' ? '' : displayableText(view.saveError);
  return (
    <>
      {settling && (
        <div className="settling-cover" role="status" aria-live="polite">
          <span className="spinner" aria-hidden="true" />
          <span>{busyText}</span>
        </div>
      )}
      <div className="banners">
        {contentFitted && (
          <div className="banner banner-warning" role="status">
            <span>{translate('部分内容超出保存限制，已缩短文字或将长网址转为笔记，请检查内容。')}</span>
            <button type="button" onClick={onCloseFitted}>
              {translate('关闭')}
            </button>
          </div>
        )}
        {view.recovered && !contentFitted && (
          <div className="banner" role="status">
            <span>{translate('已恢复上次可用的画布状态。')}</span>
            <button type="button" className="banner-close" aria-label={translate('关闭恢复提示')} onClick={view.dismissRecovery}>
              ×
            </button>
          </div>
        )}
        {!immersive && !update.check.dismissed && update.check.state.status === 'available' && (
          <div className="banner banner-update">
            <UpdateNotice state={update.check.state} onUpdate={update.onUpdate} onError={(message) => notify(message, true)} onClose={update.check.dismiss} />
          </div>
        )}
        {unuploadedCanvasId !== undefined && (
          <div className="banner banner-warning" role="status">
            <span>{translate('这张画布还没有保存到云端。')}</span>
            <button
              type="button"
              disabled={controller.state.activity !== null || !controller.state.online || busyText !== ''}
              onClick={() => onUpload(unuploadedCanvasId)}
            >
              {translate('重试上传')}
            </button>
          </div>
        )}
        {view.saveError !== '' && (
          <div className="banner banner-error" role="alert">
            <span>
              {joinSentences(translate('保存失败，请保持窗口打开并重试。'), saveText)}
            </span>
            {saveText === '' && <TechnicalDetail detail={view.saveError} />}
          </div>
        )}
      </div>
    </>
  );
}
