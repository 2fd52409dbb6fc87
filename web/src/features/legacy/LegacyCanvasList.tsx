// The list of canvases an older version kept on this device, with what can be done to each: view
// it, convert it into a cloud canvas, export it as a package, delete it. Used by the settings page
// of those canvases and, before signing in, for exporting them.
import { useRef, useState } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { fits, legacyReason, rowDetail, slotsText, type LegacyRow, type Slots } from './legacyState';
import './legacy.css';

export interface LegacyCanvasListProps {
  rows: readonly LegacyRow[];
  /** The owner is busy: every button is disabled. */
  busy?: boolean;
  /** Default true; converting needs the network. */
  online?: boolean;
  /** Remaining cloud-canvas slots; absent hides the slot line. */
  slots?: Slots;
  /** Shows the canvas read-only ("查看" appears only with it). */
  view?: (row: LegacyRow) => void;
  /** Opens the conversion ("转为云画布…" appears only with it). */
  convert?: () => void;
  /** Exports one canvas; resolves whether the file was written (false: cancelled). */
  export: (row: LegacyRow) => Promise<boolean>;
  /** Deletes one canvas after the list's own confirmation ("删除画布" appears only with it). */
  delete?: (row: LegacyRow) => Promise<void>;
  /** The message of a failed action (default: `legacyReason`). */
  reason?: (error: unknown) => string;
}

interface RowResult {
  ok: boolean;
  text: string;
}

export function LegacyCanvasList(props: LegacyCanvasListProps) {
  const language = useLanguage();
  const { rows, online = true, slots } = props;
  const reason = props.reason ?? ((error: unknown) => legacyReason(error));
  const [running, setRunning] = useState(false);
  const [results, setResults] = useState<ReadonlyMap<string, RowResult>>(new Map());
  const [confirming, setConfirming] = useState<string | null>(null);
  const [summary, setSummary] = useState('');
  // Guards against a second action started before the busy state rendered.
  const runningRef = useRef(false);
  const busy = Boolean(props.busy) || running;

  const setResult = (id: string, result: RowResult) => setResults((previous) => new Map(previous).set(id, result));

  async function run(action: () => Promise<void>) {
    if (runningRef.current || props.busy) return;
    runningRef.current = true;
    setRunning(true);
    setSummary('');
    try {
      await action();
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  }

  const exportOne = (row: LegacyRow) =>
    run(async () => {
      try {
        if (await props.export(row)) setResult(row.id, { ok: true, text: translate('已导出') });
      } catch (error) {
        setResult(row.id, { ok: false, text: reason(error) });
      }
    });

  const exportAll = () =>
    run(async () => {
      let done = 0;
      for (const row of rows) {
        try {
          if (!(await props.export(row))) break;
          done += 1;
          setResult(row.id, { ok: true, text: translate('已导出') });
        } catch (error) {
          setResult(row.id, { ok: false, text: reason(error) });
        }
      }
      setSummary(translate('已导出 {done} 张，共 {total} 张。', { done, total: rows.length }));
    });

  const deleteOne = (row: LegacyRow) =>
    run(async () => {
      setConfirming(null);
      try {
        await props.delete?.(row);
      } catch (error) {
        setResult(row.id, { ok: false, text: reason(error) });
      }
    });

  const unconverted = rows.filter((row) => !row.hasCloudCopy).length;
  const convertDisabled = busy || !online || slots === 0 || unconverted === 0;
  const confirmRow = rows.find((row) => row.id === confirming);

  return (
    <div className="legacy-list" lang={language}>
      <p className="legacy-intro">
        {translate('这些画布由旧版本保存在这台设备。岚苇现在只使用云画布，它们不能再编辑，但会一直留在这台设备，直到你处理：')}
      </p>
      <ul className="legacy-choices">
        {props.convert && <li>{translate('转为云画布后可以继续编辑，并在其他设备打开。这台设备上的原画布会保留。')}</li>}
        <li>{translate('导出为 .kdawn 文件，可以保存在任何地方，以后再导入。')}</li>
        {props.delete && <li>{translate('不需要的可以删除。')}</li>}
      </ul>
      {slots !== undefined && (
        <p className="legacy-slots" role="status">
          {translate('剩余云画布名额：{count}', { count: slotsText(slots) })}
          {!fits(unconverted, slots) && <span className="legacy-note">{translate('剩余名额不够转换全部画布，其余的可以导出保存。')}</span>}
        </p>
      )}
      {rows.length === 0 ? (
        <p className="legacy-empty">{translate('这台设备上没有旧画布了。')}</p>
      ) : (
        <>
          <div className="legacy-toolbar">
            {props.convert && (
              <button
                type="button"
                className="legacy-button primary"
                disabled={convertDisabled}
                title={!online ? translate('当前离线，联网后可以转为云画布。') : undefined}
                onClick={() => props.convert?.()}
              >
                {translate('转为云画布…')}
              </button>
            )}
            <button type="button" className="legacy-button" disabled={busy || rows.length === 0} onClick={() => void exportAll()}>
              {translate('全部导出')}
            </button>
          </div>
          {summary !== '' && (
            <p className="legacy-summary" role="status">
              {summary}
            </p>
          )}
          <ul className="legacy-rows">
            {rows.map((row) => {
              const result = results.get(row.id);
              return (
                <li key={row.id} className="legacy-row" data-row={row.id}>
                  <div className="legacy-row-text">
                    <span className="legacy-row-title">{row.title}</span>
                    <span className="legacy-row-detail">{rowDetail(row, language)}</span>
                    {row.hasCloudCopy && <span className="legacy-row-copy">{translate('已转为云画布，这里是保留的原画布')}</span>}
                    {result && (
                      <span className={result.ok ? 'legacy-row-result' : 'legacy-row-result is-error'} role={result.ok ? undefined : 'alert'}>
                        {result.text}
                      </span>
                    )}
                  </div>
                  <div className="legacy-row-actions">
                    {props.view && (
                      <button type="button" className="legacy-button" disabled={busy} onClick={() => props.view?.(row)}>
                        {translate('查看')}
                      </button>
                    )}
                    <button type="button" className="legacy-button" disabled={busy} onClick={() => void exportOne(row)}>
                      {translate('导出画布包')}
                    </button>
                    {props.delete && (
                      <button type="button" className="legacy-button danger" disabled={busy} onClick={() => setConfirming(row.id)}>
                        {translate('删除画布')}
                      </button>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        </>
      )}
      {confirmRow && (
        <div className="legacy-confirm" role="alertdialog" aria-label={translate('删除本机旧画布「{name}」？', { name: confirmRow.title })}>
          <p className="legacy-confirm-title">{translate('删除本机旧画布「{name}」？', { name: confirmRow.title })}</p>
          <p className="legacy-note">{translate('删除后无法在岚苇中找回。需要保留的话，请先导出。')}</p>
          <div className="legacy-confirm-actions">
            <button type="button" className="legacy-button" onClick={() => setConfirming(null)}>
              {translate('取消')}
            </button>
            <button type="button" className="legacy-button danger-solid" disabled={busy} onClick={() => void deleteOne(confirmRow)}>
              {translate('删除画布')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
