// The one-time offer after a sign-in to turn this device's older canvases into cloud canvases of
// the account: one box per canvas, never more boxes checked than cloud-canvas slots remain.
import { useRef, useState } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Modal } from '../../base/ui/Modal';
import { checkable, fits, initialChecks, legacyReason, slotsText, type LegacyRow, type Slots } from './legacyState';
import './legacy.css';

export interface MigrationPromptProps {
  /** The canvases offered. */
  rows: readonly LegacyRow[];
  /** Remaining cloud-canvas slots of the account. */
  slots: Slots;
  /** The account's e-mail address ("" when unknown). */
  email?: string;
  /** Converts one canvas; a failure is recorded under its row and the next one is still tried. */
  convert: (row: LegacyRow) => Promise<void>;
  /** The message of a failed conversion (default: `legacyReason`). */
  reason?: (error: unknown) => string;
  /** "以后自行选择" or the close button: the caller marks the prompt as offered. */
  onClose: () => void;
}

interface RowResult {
  ok: boolean;
  text: string;
}

export function MigrationPrompt({ rows, slots, email = '', convert, reason = (error) => legacyReason(error), onClose }: MigrationPromptProps) {
  useLanguage();
  const [checked, setChecked] = useState<ReadonlySet<string>>(() => initialChecks(rows, slots));
  const [converted, setConverted] = useState<ReadonlySet<string>>(new Set());
  const [results, setResults] = useState<ReadonlyMap<string, RowResult>>(new Map());
  const [converting, setConverting] = useState(false);
  const convertingRef = useRef(false);

  const offered = rows.filter((row) => !row.hasCloudCopy && !converted.has(row.id)).length;

  function toggle(row: LegacyRow, on: boolean) {
    setChecked((previous) => {
      const next = new Set(previous);
      if (on) next.add(row.id);
      else next.delete(row.id);
      return next;
    });
  }

  async function convertChecked() {
    if (convertingRef.current) return;
    convertingRef.current = true;
    setConverting(true);
    try {
      for (const row of rows) {
        if (!checked.has(row.id)) continue;
        let result: RowResult;
        try {
          await convert(row);
          result = { ok: true, text: translate('已转为云画布') };
          setConverted((previous) => new Set(previous).add(row.id));
        } catch (error) {
          result = { ok: false, text: reason(error) || translate('未完成，旧画布仍在这台设备') };
        }
        setResults((previous) => new Map(previous).set(row.id, result));
      }
      setChecked(new Set());
    } finally {
      convertingRef.current = false;
      setConverting(false);
    }
  }

  const tooMany = !fits(checked.size, slots);
  return (
    <Modal title={translate('将本机旧画布转为云画布')} onClose={onClose} dismissible={!converting} closeOnBackdrop={false} wide className="migration-prompt">
      <div className="legacy-list">
        <p className="legacy-intro">{translate('选择要保存到当前账号的画布：{email}', { email })}</p>
        <p className="legacy-note">
          {translate('转换会在账号中新建一张云画布，这台设备上的原画布会保留。原画布可以在「设置 > 本机旧画布」中导出或删除。')}
        </p>
        <p className="legacy-slots" role="status">
          {translate('剩余云画布名额：{count}', { count: slotsText(slots) })}
        </p>
        {slots === 0 ? (
          <p className="legacy-note is-warning">{translate('云画布名额已用完，这些画布可以导出保存。')}</p>
        ) : (
          !fits(offered, slots) && <p className="legacy-note is-warning">{translate('剩余名额不够转换全部画布，其余的可以导出保存。')}</p>
        )}
        <ul className="legacy-rows migration-rows">
          {rows.map((row) => {
            const result = results.get(row.id);
            const enabled = checkable(row, { checked, converted, converting, slots });
            return (
              <li key={row.id} className="legacy-row" data-row={row.id}>
                <label className="migration-choice">
                  <input type="checkbox" checked={checked.has(row.id)} disabled={!enabled} onChange={(event) => toggle(row, event.currentTarget.checked)} />
                  <span className="legacy-row-title">{row.title}</span>
                </label>
                {result ? (
                  <span className={result.ok ? 'legacy-row-result' : 'legacy-row-result is-error'} role={result.ok ? undefined : 'alert'}>
                    {result.text}
                  </span>
                ) : (
                  row.hasCloudCopy && <span className="legacy-row-copy">{translate('已转为云画布')}</span>
                )}
              </li>
            );
          })}
        </ul>
        <div className="legacy-confirm-actions">
          <button type="button" className="legacy-button" disabled={converting} onClick={onClose}>
            {translate('以后自行选择')}
          </button>
          <button
            type="button"
            className="legacy-button primary"
            disabled={converting || checked.size === 0 || tooMany}
            onClick={() => void convertChecked()}
          >
            {converting ? translate('正在转换…') : translate('转换所选画布')}
          </button>
        </div>
      </div>
    </Modal>
  );
}
