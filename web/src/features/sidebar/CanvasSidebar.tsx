// The canvas sidebar: the brand, the account's cloud canvases in the user's own order (drag or
// Alt+arrow keys to rearrange), the account's canvases not uploaded yet (recovery copies and the
// like), the canvases others share with the account, and the import, help
// and account entries at the bottom. It shows what the main view hands it and reports every
// choice through its callbacks; the only thing it writes itself is the stored row order.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent, type ReactNode, type SyntheticEvent } from 'react';
import type { Collaboration } from '../../services/cloudSync/client';
import { AccountEntry } from '../account/AccountEntry';
import { statusLabel } from '../account/status';
import type { CanvasRow, CanvasStatus } from '../../services/cloudController/types';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { ContextMenu, type MenuEntry } from '../../board/editing/ContextMenu';
import { Logo } from '../../base/ui/Logo';
import { CloudIcon, DeviceIcon, HelpIcon, ImportIcon, PeopleIcon, PlusIcon } from './icons';
import { orderedRows } from './order';
import { ROW_KEY, useRowReorder } from './useRowReorder';
import './sidebar.css';

/** A canvas shared with the account by someone else (the collaboration list of the controller). */
export type SharedCanvas = Pick<Collaboration, 'token' | 'canvasId' | 'name' | 'ownerName'>;

export interface CanvasSidebarProps {
  /** The controller's canvas rows: those of kind "cloud", then those of kind "local" (not uploaded). */
  rows: readonly CanvasRow[];
  /** The signed-in account (its own stored order), null when signed out. */
  accountId: string | null;
  /** Canvases others share with this account. */
  shared?: readonly SharedCanvas[] | null;
  /** The shell's channel; "test" shows the test badge. */
  channel?: string;
  /** The main view's busy label ("" when idle). */
  busyText: string;
  /** The controller runs an operation. */
  controllerBusy: boolean;
  online: boolean;
  /** The workspace switches: the sidebar is inert. */
  switching: boolean;
  /** A session is held (sharing needs one). */
  hasSession: boolean;
  /** The controller is signing out. */
  signingOut: boolean;
  /** The signed-in account's e-mail address and profile name. */
  account: { email?: string | null; name?: string | null } | null;
  /** The sync status of the open canvas; shown as its label unless all is well. */
  status?: CanvasStatus | null;
  /** Ids of the canvases held in the loaded document (those can be renamed in place). */
  loadedCanvasIds: ReadonlySet<string>;
  /** Replaces the built-in account button (e.g. the account dialog's own entry). */
  accountEntry?: ReactNode;
  onNewCanvas: () => void;
  onOpenRow: (row: CanvasRow) => void;
  onRenameRow: (row: CanvasRow) => void;
  onShareRow: (row: CanvasRow) => void;
  onDeleteRow: (row: CanvasRow) => void;
  onOpenShared: (canvas: SharedCanvas) => void;
  onLeaveShared: (canvas: SharedCanvas) => void;
  onImport: () => void;
  onHelp: () => void;
  onAccount: () => void;
}

type Menu = { x: number; y: number } & ({ row: CanvasRow } | { shared: SharedCanvas });

export function CanvasSidebar(props: CanvasSidebarProps) {
  useLanguage();
  const { rows, accountId, busyText, controllerBusy, online, switching } = props;
  const listRef = useRef<HTMLDivElement>(null);
  const [orderVersion, setOrderVersion] = useState(0);
  const [menu, setMenu] = useState<Menu | null>(null);
  const busy = busyText !== '' || controllerBusy || switching;
  // orderVersion re-reads the stored order after a move.
  const listed = useMemo(() => (orderVersion >= 0 ? orderedRows(rows, 'cloud', accountId) : []), [rows, accountId, orderVersion]);
  // Canvases of the account not uploaded yet follow in the order the workspace holds them; their
  // order is not stored (the stored order of the kind "local" belongs to the older local canvases).
  const unsent = useMemo(() => rows.filter((row) => row.kind === 'local'), [rows]);
  const reorder = useRowReorder({ rows, accountId, busy, listRef, onMoved: () => setOrderVersion((n) => n + 1) });
  const view = reorder.view;
  const shared = props.shared ?? [];

  // One stable handler for every row, so unchanged rows skip rendering when one row moves.
  const latest = useRef({ props, listed, reorder });
  useLayoutEffect(() => {
    latest.current = { props, listed, reorder };
  });
  const onRowEvent = useCallback((kind: RowEvent, row: CanvasRow, event: SyntheticEvent) => {
    const { props: p, listed: shown, reorder: r } = latest.current;
    switch (kind) {
      case 'press':
        if (row.kind === 'cloud') r.rowHandlers(row.id).onPointerDown(event as ReactPointerEvent<HTMLElement>);
        break;
      case 'menu': {
        event.preventDefault();
        const { clientX, clientY } = event as ReactMouseEvent;
        setMenu({ x: clientX, y: clientY, row });
        break;
      }
      case 'open':
        p.onOpenRow(row);
        break;
      case 'rename':
        if (p.loadedCanvasIds.has(row.id)) p.onRenameRow(row);
        break;
      case 'key':
        if (row.kind === 'cloud') r.onRowKeyDown(row.id, shown, event as ReactKeyboardEvent<HTMLElement>);
        break;
    }
  }, []);

  const rowMenu = (row: CanvasRow): MenuEntry[] => {
    const entries: MenuEntry[] = [];
    if (props.loadedCanvasIds.has(row.id)) {
      entries.push({ label: translate('重命名画布'), disabled: busyText !== '' || controllerBusy, run: () => props.onRenameRow(row) });
    }
    if (row.kind === 'local') {
      // Held only on this device: deleted like any canvas of the document, offline too.
      entries.push({ label: translate('删除画布'), danger: true, disabled: busyText !== '' || controllerBusy, run: () => props.onDeleteRow(row) });
      return entries;
    }
    if (props.hasSession) {
      entries.push({ label: translate('分享画布'), disabled: controllerBusy || !online, run: () => props.onShareRow(row) });
    }
    entries.push({ label: translate('删除画布'), danger: true, disabled: busyText !== '' || controllerBusy || !online, run: () => props.onDeleteRow(row) });
    return entries;
  };
  const sharedMenu = (canvas: SharedCanvas): MenuEntry[] => [
    { label: translate('在浏览器中打开'), run: () => props.onOpenShared(canvas) },
    { label: translate('退出合作'), danger: true, disabled: !online, run: () => props.onLeaveShared(canvas) },
  ];

  return (
    <aside className="sb-sidebar" inert={switching} aria-label={translate('画布栏')}>
      <div className="sb-brand">
        <Logo size={22} />
        <span className="sb-brand-name">{translate('岚苇')}</span>
        {props.channel === 'test' && <span className="sb-badge">{translate('测试版')}</span>}
      </div>
      <div className="sb-heading">
        <h2>{translate('画布')}</h2>
        <button type="button" className="sb-icon-button" aria-label={translate('新建画布')} title={translate('新建画布')} onClick={props.onNewCanvas}>
          <PlusIcon />
        </button>
      </div>
      <div className="sb-list" ref={listRef} role="list" aria-label={translate('画布列表')} onClickCapture={reorder.onClickCapture}>
        <ul className="sb-group" role="group" aria-label={translate('云画布列表')} data-row-group="cloud">
          {listed.map((row) => {
            const dragging = view?.id === row.id;
            const drag: RowDrag = dragging ? (view?.blocked ? 'blocked' : 'dragging') : view && !view.blocked && view.target === row.id ? view.placement : 'none';
            return <CloudRowItem key={row.id} row={row} disabled={(controllerBusy && !row.active) || (!online && !row.cached)} drag={drag} onEvent={onRowEvent} />;
          })}
        </ul>
        {unsent.length > 0 && (
          <>
            <h3 className="sb-subheading">{translate('仅保存在本机')}</h3>
            <ul className="sb-group" role="group" aria-label={translate('仅保存在本机')} data-row-group="local">
              {unsent.map((row) => (
                <CloudRowItem key={row.id} row={row} disabled={controllerBusy && !row.active} drag="none" onEvent={onRowEvent} />
              ))}
            </ul>
          </>
        )}
        {shared.length > 0 && (
          <>
            <h3 className="sb-subheading">{translate('合作画布')}</h3>
            <ul className="sb-group" role="group" aria-label={translate('合作画布')} data-row-group="shared">
              {shared.map((canvas) => {
                const name = canvas.name || translate('未命名画布');
                return (
                  <li
                    key={canvas.token}
                    role="listitem"
                    {...{ [ROW_KEY]: `shared:${canvas.token}` }}
                    data-kind="shared"
                    className="sb-row-item"
                    onContextMenu={(event) => {
                      event.preventDefault();
                      setMenu({ x: event.clientX, y: event.clientY, shared: canvas });
                    }}
                  >
                    <button type="button" className="sb-row" data-truncates title={translate('{owner} 分享', { owner: canvas.ownerName })} onClick={() => props.onOpenShared(canvas)}>
                      <PeopleIcon />
                      <span className="sb-row-title">{name}</span>
                      <span className="sb-row-owner">{canvas.ownerName}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          </>
        )}
      </div>
      <SidebarBottom {...props} />
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} entries={'row' in menu ? rowMenu(menu.row) : sharedMenu(menu.shared)} onClose={() => setMenu(null)} />
      )}
    </aside>
  );
}

type RowEvent = 'press' | 'menu' | 'open' | 'rename' | 'key';
/** How a row takes part in a drag: none, dragged (or dragged where it cannot land), or the target. */
type RowDrag = 'none' | 'dragging' | 'blocked' | 'before' | 'after';

interface CloudRowItemProps {
  row: CanvasRow;
  disabled: boolean;
  drag: RowDrag;
  onEvent: (kind: RowEvent, row: CanvasRow, event: SyntheticEvent) => void;
}

const CloudRowItem = memo(function CloudRowItem({ row, disabled, drag, onEvent }: CloudRowItemProps) {
  return (
    <li
      role="listitem"
      {...{ [ROW_KEY]: row.id }}
      data-kind={row.kind}
      data-dragging={drag === 'dragging' || drag === 'blocked' || undefined}
      data-blocked={drag === 'blocked' || undefined}
      data-drop={drag === 'before' || drag === 'after' ? drag : undefined}
      className="sb-row-item"
      onPointerDown={(event) => onEvent('press', row, event)}
      onContextMenu={(event) => onEvent('menu', row, event)}
    >
      <button
        type="button"
        className="sb-row"
        data-truncates
        aria-current={row.active ? 'true' : undefined}
        disabled={disabled}
        title={row.title}
        onClick={(event) => onEvent('open', row, event)}
        onDoubleClick={(event) => onEvent('rename', row, event)}
        onKeyDown={(event) => onEvent('key', row, event)}
      >
        {row.kind === 'cloud' ? <CloudIcon /> : <DeviceIcon />}
        <span className="sb-row-title">{row.title}</span>
        {row.itemCount ? <span className="sb-row-count">{row.itemCount}</span> : null}
      </button>
    </li>
  );
});

/** The account entry's status line: the label of the open canvas's sync status, none while all is well. */
export function sidebarStatusLabel(status: CanvasStatus | null | undefined): string | null {
  if (!status || status === 'local_only' || status === 'synced' || status === 'live') return null;
  return statusLabel(status);
}

/** The sidebar's foot: import, help and the account entry. */
export function SidebarBottom(props: Pick<CanvasSidebarProps, 'busyText' | 'signingOut' | 'account' | 'status' | 'accountEntry' | 'onImport' | 'onHelp' | 'onAccount'>) {
  return (
    <div className="sb-bottom">
      <button type="button" className="sb-foot-button" disabled={props.busyText !== ''} onClick={props.onImport}>
        <ImportIcon />
        <span>{translate('导入画布')}</span>
      </button>
      <button type="button" className="sb-foot-button" aria-haspopup="dialog" onClick={props.onHelp}>
        <HelpIcon />
        <span>{translate('使用帮助')}</span>
      </button>
      {props.accountEntry ?? (
        <AccountEntry
          signedIn={props.account !== null}
          email={props.account?.email}
          name={props.account?.name}
          status={sidebarStatusLabel(props.status)}
          disabled={props.busyText !== '' || props.signingOut}
          onOpen={props.onAccount}
        />
      )}
    </div>
  );
}
