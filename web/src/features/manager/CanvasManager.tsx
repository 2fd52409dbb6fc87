// The table of the account's cloud canvases on the settings page "canvases": search, open,
// rename, share and export one canvas, export or delete several one after another with progress,
// an abort button and a report of what failed. It acts only through the actions it is given.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { statusLabel } from '../account/status';
import { currentLanguage } from '../../base/i18n/current';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { displayStatus, filterRows, isActionable, keepExisting, renameTarget, runBatch, type BatchKind, type BatchResult, type ManagerRow } from './batch';
import '../account/account.css';
import './manager.css';

/** What the main view lets the manager do. */
export interface CanvasManagerActions {
  /** Opens the row's canvas; resolves the controller's answer. */
  open(row: ManagerRow): Promise<unknown>;
  rename(row: ManagerRow, name: string): Promise<void>;
  exportCanvas(row: ManagerRow): Promise<void>;
  remove(row: ManagerRow): Promise<void>;
  /** Opens the share dialog for the row; present only with a session. */
  share?(row: ManagerRow): void;
  /** Resolves once the main view is idle (at most 20 seconds). */
  waitIdle(): Promise<void>;
  /** The current row with that id. */
  latest(id: string): ManagerRow | undefined;
  /** The translated text of a failure. */
  reason(error: unknown): string;
}

export interface CanvasManagerProps {
  signedIn: boolean;
  online: boolean;
  /** The main view or the controller is busy, or a workspace switch runs. */
  busy: boolean;
  /** The cloud rows in the sidebar's order. */
  rows: readonly ManagerRow[];
  quota: { liveCanvasLimit?: number | null; liveCanvasCount?: number } | null;
  actions: CanvasManagerActions;
}

interface Progress {
  kind: BatchKind;
  index: number;
  total: number;
  title: string;
}

type ShownResult = BatchResult & { kind: BatchKind };

export const MISSING_ROW = '这张画布已不在列表中。';

function actionName(kind: BatchKind): string {
  if (kind === 'export') return translate('导出');
  if (kind === 'delete') return translate('删除');
  return translate('重命名');
}

function timeText(updatedAt: string): string {
  if (updatedAt === '') return '—';
  // Rows carry display text; an ISO time is shown in the interface language's short form.
  if (/^\d{4}-\d{2}-\d{2}T/.test(updatedAt)) {
    const time = Date.parse(updatedAt);
    if (Number.isFinite(time)) {
      return new Intl.DateTimeFormat(currentLanguage(), { dateStyle: 'short', timeStyle: 'short' }).format(time);
    }
  }
  return updatedAt;
}

function CloudIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round">
      <path d="M4.5 12.5h7.25a3 3 0 0 0 .4-5.97A4.25 4.25 0 0 0 3.9 7.6 2.5 2.5 0 0 0 4.5 12.5z" />
    </svg>
  );
}

function DeviceIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round">
      <rect x="2" y="3" width="12" height="8" rx="1" />
      <path d="M5.5 13.5h5" />
    </svg>
  );
}

const iconProps = { width: 15, height: 15, viewBox: '0 0 16 16', 'aria-hidden': true, fill: 'none', stroke: 'currentColor', strokeWidth: 1.5, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

function PencilIcon() {
  return (
    <svg {...iconProps}>
      <path d="M10.5 2.75l2.75 2.75L6 12.75 2.75 13.25 3.25 10z" />
    </svg>
  );
}

function ShareIcon() {
  return (
    <svg {...iconProps}>
      <circle cx="4" cy="8" r="1.75" />
      <circle cx="12" cy="4" r="1.75" />
      <circle cx="12" cy="12" r="1.75" />
      <path d="M5.6 7.2l4.8-2.4M5.6 8.8l4.8 2.4" />
    </svg>
  );
}

function ExportIcon() {
  return (
    <svg {...iconProps}>
      <path d="M8 2.5v7.5M5 7l3 3 3-3M3 12.5h10" />
    </svg>
  );
}

function TrashIcon() {
  return (
    <svg {...iconProps}>
      <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5" />
    </svg>
  );
}

function RenameField({ row, onCommit, onCancel }: { row: ManagerRow; onCommit: (name: string) => void; onCancel: () => void }) {
  const [name, setName] = useState(row.title);
  const done = useRef(false);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (commit) onCommit(name);
    else onCancel();
  };
  return (
    <input
      className="kd-input manager-rename"
      aria-label={translate('画布名称')}
      maxLength={80}
      value={name}
      autoFocus
      onChange={(event) => setName(event.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          finish(true);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          finish(false);
        }
      }}
      // The dialog frame leaves Escape to elements marked as keeping it: here it cancels the rename.
      data-shortcut-recorder=""
    />
  );
}

export function CanvasManager({ signedIn, online, busy, rows, quota, actions }: CanvasManagerProps) {
  useLanguage();
  const [search, setSearch] = useState('');
  const [chosen, setChosen] = useState<Set<string>>(() => new Set());
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<{ kind: 'delete'; rows: ManagerRow[] } | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [result, setResult] = useState<ShownResult | null>(null);
  const [abortAsked, setAbortAsked] = useState(false);
  const abort = useRef(false);
  const latestActions = useRef(actions);
  useEffect(() => {
    latestActions.current = actions;
  });

  // Chosen ids of rows that no longer exist are dropped whenever the rows change.
  useEffect(() => {
    setChosen((current) => {
      const kept = keepExisting(current, rows);
      return kept.size === current.size ? current : kept;
    });
  }, [rows]);

  const running = progress !== null;
  const filtered = filterRows(rows, search);
  const chosenRows = rows.filter((row) => chosen.has(row.id));
  const offlineCloudChosen = !online && chosenRows.some((row) => row.kind === 'cloud');
  const deleteDisabled = busy || running || chosenRows.some((row) => !isActionable(row)) || offlineCloudChosen;

  const runKind = async (kind: 'export' | 'delete', targets: ManagerRow[]) => {
    setConfirmation(null);
    setRenaming(null);
    abort.current = false;
    setAbortAsked(false);
    if (targets.length === 0) return;
    setProgress({ kind, index: 0, total: targets.length, title: targets[0].title });
    try {
      const current = latestActions.current;
      const outcome = await runBatch(
        targets,
        async (row) => {
          await current.waitIdle();
          const fresh = latestActions.current.latest(row.id);
          if (!fresh) throw new Error(translate(MISSING_ROW));
          if (kind === 'export') await latestActions.current.exportCanvas(fresh);
          else await latestActions.current.remove(fresh);
        },
        {
          shouldStop: () => abort.current,
          onProgress: (index, total, row) => setProgress({ kind, index, total, title: row.title }),
          reason: (error) => latestActions.current.reason(error),
        },
      );
      if (targets.length > 1 || outcome.failed.length > 0 || outcome.notStarted.length > 0) setResult({ ...outcome, kind });
      const failedIds = new Set(outcome.failed.map((failure) => failure.id));
      setChosen((current) => new Set([...current].filter((id) => !targets.some((row) => row.id === id) || failedIds.has(id))));
    } finally {
      setProgress(null);
    }
  };

  const start = (kind: 'export' | 'delete', targets: ManagerRow[]) => {
    setResult(null);
    if (kind === 'export') void runKind('export', targets);
    else setConfirmation({ kind: 'delete', rows: targets });
  };

  const commitRename = async (row: ManagerRow, typed: string) => {
    setRenaming(null);
    const name = renameTarget(row.title, typed);
    if (name === undefined) return;
    try {
      await latestActions.current.rename(row, name);
    } catch (error) {
      setResult({ kind: 'rename', succeeded: 0, failed: [{ id: row.id, title: row.title, reason: latestActions.current.reason(error) }], notStarted: [] });
    }
  };

  const toggle = (id: string, on: boolean) => {
    setChosen((current) => {
      const next = new Set(current);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  };

  const allChosen = filtered.length > 0 && filtered.every((row) => chosen.has(row.id));
  const limitText = quota?.liveCanvasLimit === null ? translate('不限') : typeof quota?.liveCanvasLimit === 'number' ? String(quota.liveCanvasLimit) : '—';

  let body: ReactNode;
  if (filtered.length === 0) {
    body = (
      <tr>
        <td colSpan={6} className="manager-empty">
          {rows.length > 0 ? translate('没有符合条件的画布。') : translate('当前空间还没有画布。')}
        </td>
      </tr>
    );
  } else {
    body = filtered.map((row) => {
      const actionable = isActionable(row);
      const isCloud = row.kind === 'cloud';
      const offlineUncached = isCloud && !online && !row.cached;
      const locked = busy || running || !actionable;
      const canOpen = !running && !busy && actionable && (online || row.cached || row.kind === 'local' || row.active);
      return (
        <tr key={row.id} className={row.active ? 'manager-row active' : 'manager-row'}>
          <td className="manager-check">
            <input
              type="checkbox"
              aria-label={translate('选择「{name}」', { name: row.title })}
              checked={chosen.has(row.id)}
              disabled={running}
              onChange={(event) => toggle(row.id, event.target.checked)}
            />
          </td>
          <td>
            <div className="manager-name">
            {renaming === row.id ? (
              <RenameField row={row} onCommit={(name) => void commitRename(row, name)} onCancel={() => setRenaming(null)} />
            ) : (
              <button
                type="button"
                className="manager-open"
                aria-label={translate('打开「{name}」', { name: row.title })}
                disabled={!canOpen}
                onClick={() => void latestActions.current.open(row)}
                data-truncates=""
              >
                {row.title}
              </button>
            )}
            {row.active ? <span className="manager-badge">{translate('当前')}</span> : null}
            </div>
          </td>
          <td className="manager-where">
            {isCloud ? (
              <span>
                <CloudIcon /> {translate('云端')}
              </span>
            ) : (
              <span>
                <DeviceIcon /> {translate('本地')}
              </span>
            )}
          </td>
          <td className="manager-status" title={row.paused ? undefined : statusLabel(displayStatus(row))}>
            {row.paused ? translate('同步已暂停') : statusLabel(displayStatus(row))}
          </td>
          <td className="manager-time">{timeText(row.updatedAt)}</td>
          <td>
            <div className="manager-actions">
            <button
              type="button"
              className="kd-button kd-icon"
              title={translate('重命名画布')}
              aria-label={translate('重命名「{name}」', { name: row.title })}
              disabled={locked || offlineUncached}
              onClick={() => {
                setResult(null);
                setRenaming(row.id);
              }}
            >
              <PencilIcon />
            </button>
            {isCloud && actions.share ? (
              <button
                type="button"
                className="kd-button kd-icon"
                title={translate('分享画布')}
                aria-label={translate('分享「{name}」', { name: row.title })}
                disabled={locked || !online}
                onClick={() => latestActions.current.share?.(row)}
              >
                <ShareIcon />
              </button>
            ) : null}
            <button
              type="button"
              className="kd-button kd-icon"
              title={translate('导出画布包')}
              aria-label={translate('导出「{name}」', { name: row.title })}
              disabled={locked || offlineUncached}
              onClick={() => start('export', [row])}
            >
              <ExportIcon />
            </button>
            <button
              type="button"
              className="kd-button kd-icon kd-danger"
              title={translate('删除画布')}
              aria-label={translate('删除「{name}」', { name: row.title })}
              disabled={locked || (isCloud && !online)}
              onClick={() => start('delete', [row])}
            >
              <TrashIcon />
            </button>
            </div>
          </td>
        </tr>
      );
    });
  }

  return (
    <div className="canvas-manager">
      <div className="manager-toolbar">
        <input
          type="search"
          className="kd-input manager-search"
          placeholder={translate('搜索画布')}
          aria-label={translate('搜索画布')}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        {signedIn && quota ? (
          <span className="manager-quota">
            {translate('云画布')} {typeof quota.liveCanvasCount === 'number' ? quota.liveCanvasCount : '—'} / {limitText}
          </span>
        ) : null}
      </div>

      {!running && !confirmation ? (
        <div className="manager-batch">
          {chosenRows.length > 0 ? (
            <>
              <span>{translate('已选 {count} 项', { count: chosenRows.length })}</span>
              <button
                type="button"
                className="kd-button kd-small kd-danger"
                disabled={deleteDisabled}
                title={offlineCloudChosen ? translate('当前离线，联网后可以删除云画布。') : undefined}
                onClick={() => start('delete', chosenRows)}
              >
                {translate('删除')}
              </button>
              <button type="button" className="kd-button kd-small" onClick={() => setChosen(new Set())}>
                {translate('取消选择')}
              </button>
            </>
          ) : (
            <span className="account-muted">{translate('勾选画布后可以批量处理。')}</span>
          )}
        </div>
      ) : null}

      {!online ? <p className="manager-offline">{translate('当前离线，联网后可以删除云画布。')}</p> : null}

      {confirmation ? (
        <div className="manager-confirm" role="group" aria-label={translate(confirmation.rows.length === 1 ? '删除 1 张画布？' : '删除 {count} 张画布？', { count: confirmation.rows.length })}>
          <p className="manager-confirm-title">{translate(confirmation.rows.length === 1 ? '删除 1 张画布？' : '删除 {count} 张画布？', { count: confirmation.rows.length })}</p>
          <ul>
            {confirmation.rows.map((row) => (
              <li key={row.id}>
                {row.kind === 'cloud' ? <CloudIcon /> : <DeviceIcon />} <span>{row.title}</span>
              </li>
            ))}
          </ul>
          <p className="account-muted">
            {confirmation.rows.some((row) => row.kind === 'cloud')
              ? translate('云画布的云端内容将被删除，其他设备也将无法打开，此操作无法撤销。本地画布删除前会保留本机恢复点。')
              : translate('删除前会保留本机恢复点。')}
          </p>
          <div className="dialog-buttons">
            <button type="button" className="kd-button" onClick={() => setConfirmation(null)}>
              {translate('取消')}
            </button>
            <button type="button" className="kd-button kd-danger" disabled={busy || running} onClick={() => void runKind('delete', confirmation.rows)}>
              {translate('删除画布')}
            </button>
          </div>
        </div>
      ) : null}

      {progress ? (
        <div className="manager-progress" role="status">
          <span className="kd-spinner" aria-hidden="true" />
          <span className="manager-progress-text">
            {translate('正在{action}：第 {index} 项，共 {total} 项 · {name}', {
              action: actionName(progress.kind),
              index: progress.index + 1,
              total: progress.total,
              name: progress.title,
            })}
          </span>
          {progress.total > 1 ? (
            <button
              type="button"
              className="kd-button kd-small"
              disabled={abortAsked}
              onClick={() => {
                abort.current = true;
                setAbortAsked(true);
              }}
            >
              {translate('中止')}
            </button>
          ) : null}
        </div>
      ) : null}

      {result ? (
        <div className={result.failed.length > 0 ? 'manager-result failed' : 'manager-result'} role="status">
          <div className="manager-result-head">
            <span>
              {translate('{action}完成：成功 {ok} 项，失败 {failed} 项', {
                action: actionName(result.kind),
                ok: result.succeeded,
                failed: result.failed.length,
              })}
            </span>
            <button type="button" className="kd-button kd-small" onClick={() => setResult(null)}>
              {translate('关闭')}
            </button>
          </div>
          {result.notStarted.length > 0 ? <p>{translate('已中止，{count} 项未开始。', { count: result.notStarted.length })}</p> : null}
          {result.failed.map((failure) => (
            <p key={failure.id} className="manager-failure">
              {translate('{name}：{reason}', { name: failure.title, reason: translate(failure.reason) })}
            </p>
          ))}
        </div>
      ) : null}

      <table className="manager-table" aria-label={translate('画布列表')} aria-busy={running}>
        <thead>
          <tr>
            <th className="manager-check">
              <input
                type="checkbox"
                aria-label={translate('全选')}
                checked={allChosen}
                disabled={filtered.length === 0 || running}
                onChange={(event) => {
                  const on = event.target.checked;
                  setChosen((current) => {
                    const next = new Set(current);
                    for (const row of filtered) {
                      if (on) next.add(row.id);
                      else next.delete(row.id);
                    }
                    return next;
                  });
                }}
              />
            </th>
            <th>{translate('名称')}</th>
            <th>{translate('位置')}</th>
            <th>{translate('状态')}</th>
            <th>{translate('修改时间')}</th>
            <th>
              <span className="visually-hidden">{translate('操作')}</span>
            </th>
          </tr>
        </thead>
        <tbody>{body}</tbody>
      </table>
    </div>
  );
}
