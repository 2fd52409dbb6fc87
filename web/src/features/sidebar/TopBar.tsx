// The bar above the board: the sidebar toggle, the canvas title with its menu (rename, export,
// delete), and the actions on the right (save state, add media, theme, settings, window modes,
// the floating collector). Every choice goes to the main view through a callback.
import { useEffect, useRef } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { shortcutLabel } from '../../base/preferences/shortcuts';
import { useNativeTooltipsOff } from '../../base/ui/nativeTooltips';
import type { SaveStatus } from '../../services/workspace/store';
import { AlertIcon, BubbleIcon, CheckIcon, ChevronIcon, CloudIcon, ExpandIcon, GearIcon, MoonIcon, PinIcon, PlusIcon, SidebarIcon, Spinner, SunIcon } from './icons';
import './sidebar.css';

/** The sidebar toggle: its label says what a press does. */
export function SidebarToggle({ collapsed, onToggle }: { collapsed: boolean; onToggle: () => void }) {
  useLanguage();
  return (
    <button type="button" className="sb-icon-button" aria-label={collapsed ? translate('展开画布栏') : translate('收起画布栏')} aria-expanded={!collapsed} title={translate('画布栏')} onClick={onToggle}>
      <SidebarIcon />
    </button>
  );
}

export interface TitleMenuProps {
  /** The open canvas's name. */
  name: string;
  /** A cloud canvas is open (shows the cloud icon). */
  cloud: boolean;
  /** The open canvas is live: it is deleted from the canvas manager instead. */
  live: boolean;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onRename: () => void;
  onExport: () => void;
  onDelete: () => void;
}

/** The canvas title button and its menu; the menu closes on a press outside, Escape or window blur. */
export function TitleMenu({ name, cloud, live, open, onOpenChange, onRename, onExport, onDelete }: TitleMenuProps) {
  useLanguage();
  useNativeTooltipsOff(open);
  const anchor = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const close = () => onOpenChange(false);
    const onPress = (event: PointerEvent) => {
      if (!anchor.current?.contains(event.target as Node)) close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
        anchor.current?.querySelector<HTMLButtonElement>('.sb-title-button')?.focus();
      }
    };
    window.addEventListener('pointerdown', onPress, true);
    window.addEventListener('keydown', onKey);
    window.addEventListener('blur', close);
    anchor.current?.querySelector<HTMLButtonElement>('[role="menuitem"]:not(:disabled)')?.focus();
    return () => {
      window.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('blur', close);
    };
  }, [open, onOpenChange]);
  const choose = (run: () => void) => () => {
    onOpenChange(false);
    run();
  };
  return (
    <div className="sb-title" ref={anchor}>
      <button type="button" className="sb-title-button" data-truncates aria-haspopup="menu" aria-expanded={open} onClick={() => onOpenChange(!open)}>
        {cloud && <CloudIcon />}
        <span className="sb-title-name">{name}</span>
        <ChevronIcon />
      </button>
      {open && (
        <div className="sb-menu" role="menu" aria-label={name}>
          <button type="button" role="menuitem" onClick={choose(onRename)}>{translate('重命名画布')}</button>
          <button type="button" role="menuitem" onClick={choose(onExport)}>{translate('导出画布包')}</button>
          <button type="button" role="menuitem" className="danger" disabled={live} title={live ? translate('请在设置的画布管理中处理这张云画布。') : undefined} onClick={choose(onDelete)}>
            {translate('删除画布')}
          </button>
        </div>
      )}
    </div>
  );
}

export interface SaveStateButtonProps {
  status: SaveStatus;
  /** The store's save error ("" without one). */
  error: string;
  /** Flushes the store. */
  onSave: () => void;
  mac?: boolean;
}

export function SaveStateButton({ status, error, onSave, mac = false }: SaveStateButtonProps) {
  useLanguage();
  const label = status === 'saving' ? translate('正在保存') : status === 'error' ? translate('保存失败，重试') : translate('已自动保存');
  const tooltip = error || (status === 'saving' ? translate('正在保存') : `${translate('已自动保存')} · ${shortcutLabel('Mod+S', mac)}`);
  return (
    <button type="button" className={`sb-icon-button sb-save${status === 'error' ? ' sb-save-error' : ''}`} aria-label={label} title={tooltip} data-status={status} onClick={onSave}>
      {/* Every icon stays in the button and the status shows one: an element added or removed lays
          the page out again, which on a page painted without layers repaints the whole board. */}
      <span className="sb-save-icons" aria-hidden="true">
        <span data-for="saving">
          <Spinner />
        </span>
        <span data-for="saved">
          <CheckIcon />
        </span>
        <span data-for="error">
          <AlertIcon />
        </span>
      </span>
      {status === 'error' && <span>{translate('保存失败 · 重试')}</span>}
    </button>
  );
}

export interface WindowModesProps {
  immersive: boolean;
  /** The immersive shortcut preference ("Mod+Shift+KeyF"). */
  immersiveShortcut: string;
  pinned: boolean;
  onImmersive: () => void;
  onPin: () => void;
  mac?: boolean;
}

/** The immersive and pin buttons; shown in the top bar, or floating over the board while immersive. */
export function WindowModes({ immersive, immersiveShortcut, pinned, onImmersive, onPin, mac = false }: WindowModesProps) {
  useLanguage();
  const immersiveLabel = immersive ? translate('退出沉浸模式') : translate('沉浸模式');
  return (
    <div className="sb-window-modes" role="group">
      <button type="button" className="sb-icon-button" aria-label={immersiveLabel} aria-pressed={immersive} title={`${immersiveLabel} (${shortcutLabel(immersiveShortcut, mac)})`} onClick={onImmersive}>
        <ExpandIcon />
      </button>
      <button type="button" className="sb-icon-button" aria-label={pinned ? translate('取消置顶') : translate('置顶窗口')} aria-pressed={pinned} title={pinned ? translate('取消置顶') : translate('置顶窗口')} onClick={onPin}>
        <PinIcon />
      </button>
    </div>
  );
}

export interface TopBarActionsProps extends SaveStateButtonProps, WindowModesProps {
  /** The main view's busy label ("" when idle). */
  busyText: string;
  onAddMedia: () => void;
  dark: boolean;
  onTheme: (theme: 'light' | 'dark') => void;
  onSettings: () => void;
  floatingCollector: boolean;
  onFloatingCollector: () => void;
}

export function TopBarActions(props: TopBarActionsProps) {
  useLanguage();
  return (
    <div className="sb-actions">
      <SaveStateButton status={props.status} error={props.error} onSave={props.onSave} mac={props.mac} />
      <button type="button" className="sb-button sb-primary" disabled={props.busyText !== ''} onClick={props.onAddMedia}>
        <PlusIcon />
        <span>{translate('添加素材')}</span>
      </button>
      <button
        type="button"
        className="sb-icon-button"
        aria-label={props.dark ? translate('切换白天模式') : translate('切换黑暗模式')}
        title={props.dark ? translate('白天模式') : translate('黑暗模式')}
        onClick={() => props.onTheme(props.dark ? 'light' : 'dark')}
      >
        {props.dark ? <SunIcon /> : <MoonIcon />}
      </button>
      <button type="button" className="sb-icon-button" aria-label={translate('设置')} title={translate('设置')} aria-haspopup="dialog" onClick={props.onSettings}>
        <GearIcon />
      </button>
      <WindowModes {...props} />
      <button type="button" className="sb-icon-button" aria-label={translate('悬浮窗')} title={translate('悬浮窗')} aria-pressed={props.floatingCollector} onClick={props.onFloatingCollector}>
        <BubbleIcon />
      </button>
    </div>
  );
}

export interface TopBarProps extends TopBarActionsProps {
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
  /** The title menu of the open canvas; none in the reduced bar of the empty canvas area. */
  title?: TitleMenuProps;
  /** `mac`: laid out for the native title bar. */
}

/** The full top bar (hidden by the main view while immersive). */
export function TopBar(props: TopBarProps) {
  return (
    <header className={`sb-topbar${props.mac ? ' sb-topbar-mac' : ''}`}>
      <SidebarToggle collapsed={props.sidebarCollapsed} onToggle={props.onToggleSidebar} />
      {props.title && <TitleMenu {...props.title} />}
      <div className="sb-spacer" />
      <TopBarActions {...props} />
    </header>
  );
}

/** The reduced top bar over the empty canvas area: the sidebar toggle and the settings button. */
export function ReducedTopBar({ sidebarCollapsed, onToggleSidebar, onSettings }: Pick<TopBarProps, 'sidebarCollapsed' | 'onToggleSidebar' | 'onSettings'>) {
  useLanguage();
  return (
    <header className="sb-topbar">
      <SidebarToggle collapsed={sidebarCollapsed} onToggle={onToggleSidebar} />
      <div className="sb-spacer" />
      <button type="button" className="sb-icon-button" aria-label={translate('设置')} title={translate('设置')} aria-haspopup="dialog" onClick={onSettings}>
        <GearIcon />
      </button>
    </header>
  );
}
