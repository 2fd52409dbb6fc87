// Canvases that others shared with this account and that it has edited: open them in the web
// application, or leave them.
import type { Collaboration } from '../../services/cloudSync/client';
import { currentLanguage } from '../../base/i18n/current';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { collaborationName } from './rules';
import '../account/account.css';
import './sharing.css';

export interface CollaborationListProps {
  rows: readonly Collaboration[];
  /** A leave runs, or the device is offline. */
  busy: boolean;
  open: (row: Collaboration) => void;
  leave: (row: Collaboration) => void;
}

function dateText(seconds: number): string {
  return new Intl.DateTimeFormat(currentLanguage(), { dateStyle: 'medium' }).format(seconds * 1000);
}

export function CollaborationList({ rows, busy, open, leave }: CollaborationListProps) {
  useLanguage();
  if (rows.length === 0) return null;
  return (
    <section className="collaborations">
      <h3>{translate('合作画布')}</h3>
      <p className="account-muted">{translate('别人分享给你、你编辑过的画布。它们属于分享者，不占用你的云画布数量和空间。')}</p>
      <ul>
        {rows.map((row) => {
          const name = collaborationName(row.name);
          return (
            <li key={row.token} className="collaboration-row">
              <div className="collaboration-text">
                <span className="collaboration-name" title={name}>
                  {name}
                </span>
                <span className="account-muted">{translate('{owner} 分享 · {date} 更新', { owner: row.ownerName, date: dateText(row.updatedAt) })}</span>
              </div>
              <button type="button" className="kd-button kd-small" disabled={busy} onClick={() => open(row)}>
                {translate('打开')}
              </button>
              <button type="button" className="kd-button kd-small" disabled={busy} onClick={() => leave(row)}>
                {translate('退出合作')}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
