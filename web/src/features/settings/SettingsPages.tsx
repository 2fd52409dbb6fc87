// The pages of the settings dialog beside their vertical tab list. Optional pages appear only
// when the main view supplies their views; the shell's pages only inside the desktop shell.
import { useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { currentShell } from '../../base/bridge/flag';
import type { Language } from '../../base/i18n/languages';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { LanguageSelect } from '../../base/preferences/LanguageSelect';
import type { ImageNames, Preferences } from '../../base/preferences/record';
import { ThemeButtons } from '../../base/preferences/ThemeButtons';
import { ThemedSelect } from '../../base/preferences/ThemedSelect';
import type { CheckState } from '../update/status';
import { UpdateSection } from '../update/UpdateSection';
import { LaunchAtLogin } from './LaunchAtLogin';
import { ShortcutRecorder } from './ShortcutRecorder';
import './settings.css';

export type SettingsPage = 'general' | 'canvases' | 'legacy' | 'background' | 'shortcuts' | 'updates';

export const SETTINGS_PAGE_ORDER: readonly SettingsPage[] = ['general', 'canvases', 'legacy', 'background', 'shortcuts', 'updates'];

/** The tab label of a page in the current language. */
export function pageLabel(page: SettingsPage): string {
  switch (page) {
    case 'general':
      return translate('通用');
    case 'canvases':
      return translate('画布管理');
    case 'legacy':
      return translate('本机旧画布');
    case 'background':
      return translate('后台与悬浮窗');
    case 'shortcuts':
      return translate('快捷键');
    default:
      return translate('软件更新');
  }
}

export interface SettingsPagesProps {
  preferences: Preferences;
  onPreferences: (patch: Partial<Preferences>) => void;
  updateState: CheckState;
  /** Runs a manual update check. */
  onCheckUpdate: () => void;
  /** Opens the update dialog. */
  onShowUpdate: () => void;
  /** Shows an error toast with the message. */
  onUpdateError: (message: string) => void;
  /** Opens the feedback dialog; without it the feedback row is not shown. */
  onFeedback?: () => void;
  /** Opens the account's devices page (see `openDevicesPage`); given only while signed in. */
  onManageDevices?: () => void;
  initialPage?: SettingsPage;
  /** The canvas manager view. */
  canvases?: ReactNode;
  /** The legacy local canvases view. */
  legacy?: ReactNode;
  /** The list of collaborations shown under the canvas manager. */
  collaborations?: ReactNode;
}

/** The pages present, in order. */
export function presentPages(options: { canvases: boolean; legacy: boolean; desktop: boolean }): SettingsPage[] {
  return SETTINGS_PAGE_ORDER.filter((page) => {
    if (page === 'canvases') return options.canvases;
    if (page === 'legacy') return options.legacy;
    if (page === 'background' || page === 'updates') return options.desktop;
    return true;
  });
}

/** The transparency shown by the slider for a background opacity, in whole percent. */
export function transparencyOf(backgroundOpacity: number): number {
  return Math.round((1 - backgroundOpacity) * 100);
}

/** The background opacity stored for a slider value. */
export function opacityOf(transparency: number): number {
  return 1 - transparency / 100;
}

/** The cloud web application's devices page in the language. */
export function devicesPageUrl(cloudWebUrl: string, language: Language): string {
  const path = language === 'zh-CN' ? 'zh' : language === 'zh-TW' ? 'zh-tw' : 'en';
  return `${cloudWebUrl.replace(/\/+$/, '')}/account/${path}/#devices`;
}

export const DEVICES_PAGE_FAILURE = '无法打开会员页面，请检查浏览器。';

/** Opens the devices page of the cloud web application in the system browser. */
export async function openDevicesPage(language: Language): Promise<void> {
  const shell = currentShell();
  if (!shell?.openUrl || !shell.cloudWebUrl) throw new Error('The opener is not available');
  await shell.openUrl(devicesPageUrl(shell.cloudWebUrl, language));
}

function GeneralPage({ preferences, onPreferences, onFeedback, onManageDevices }: SettingsPagesProps) {
  const transparency = transparencyOf(preferences.backgroundOpacity);
  const imageNames: { value: ImageNames; label: string }[] = [
    { value: 'hover', label: translate('悬浮时显示') },
    { value: 'always', label: translate('始终显示') },
    { value: 'never', label: translate('隐藏') },
  ];
  return (
    <div className="settings-page-body">
      <div className="settings-row">
        <LanguageSelect value={preferences.language} onChange={(language) => onPreferences({ language })} />
      </div>
      <div className="settings-row">
        <span className="settings-label">{translate('外观')}</span>
        <ThemeButtons value={preferences.theme} onChange={(theme) => onPreferences({ theme })} />
      </div>
      <label className="settings-row">
        <span className="settings-label">{translate('背景透明度')}</span>
        <input
          type="range"
          min={0}
          max={100}
          step={1}
          value={transparency}
          onChange={(event) => onPreferences({ backgroundOpacity: opacityOf(Number(event.target.value)) })}
        />
        <output className="settings-value">{transparency}%</output>
      </label>
      <label className="settings-row settings-check">
        <input type="checkbox" checked={preferences.snapping} onChange={(event) => onPreferences({ snapping: event.target.checked })} />
        <span>{translate('磁吸对齐')}</span>
      </label>
      <label className="settings-row settings-check">
        <input type="checkbox" checked={preferences.grid} onChange={(event) => onPreferences({ grid: event.target.checked })} />
        <span>{translate('画布网点')}</span>
      </label>
      <div className="settings-row">
        <ThemedSelect
          label={translate('图片名称')}
          value={preferences.imageNames}
          options={imageNames}
          onChange={(value) => onPreferences({ imageNames: value })}
        />
      </div>
      {onManageDevices && (
        <div className="settings-row">
          <span className="settings-label">{translate('登录的设备')}</span>
          <button type="button" onClick={onManageDevices}>
            {translate('在官网管理')}
          </button>
        </div>
      )}
      {onFeedback && (
        <div className="settings-row">
          <span className="settings-label">{translate('意见与建议')}</span>
          <button type="button" onClick={onFeedback}>
            {translate('提建议')}
          </button>
        </div>
      )}
    </div>
  );
}

function BackgroundPage({ preferences, onPreferences }: SettingsPagesProps) {
  return (
    <div className="settings-page-body">
      <h3>{translate('后台与悬浮窗')}</h3>
      <LaunchAtLogin />
      <p className="settings-note">{translate('点叉会保存并进入后台。通过托盘打开或退出岚苇。')}</p>
      <label className="settings-row settings-switch">
        <span className="settings-label">{translate('显示悬浮收集图标')}</span>
        <input
          type="checkbox"
          role="switch"
          checked={preferences.floatingCollector}
          onChange={(event) => onPreferences({ floatingCollector: event.target.checked })}
        />
      </label>
      <p className="settings-note">{translate('拖入图片，加入活跃画布。双击打开岚苇。')}</p>
    </div>
  );
}

function isMac(): boolean {
  return typeof navigator !== 'undefined' && /^Mac/.test(navigator.platform ?? '');
}

export function SettingsPages(props: SettingsPagesProps) {
  useLanguage();
  const { canvases, legacy, collaborations, initialPage = 'general' } = props;
  const desktop = currentShell() !== undefined;
  const pages = presentPages({ canvases: canvases !== undefined, legacy: legacy !== undefined, desktop });
  const [chosen, setChosen] = useState<SettingsPage>(pages.includes(initialPage) ? initialPage : 'general');
  const page = pages.includes(chosen) ? chosen : 'general';
  const id = useId();
  const tabs = useRef(new Map<SettingsPage, HTMLButtonElement>());

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.key === 'ArrowDown' || event.key === 'ArrowRight' ? 1 : event.key === 'ArrowUp' || event.key === 'ArrowLeft' ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const index = pages.indexOf(page);
    const next = pages[(index + step + pages.length) % pages.length];
    setChosen(next);
    tabs.current.get(next)?.focus();
  };

  let content: ReactNode;
  if (page === 'general') content = <GeneralPage {...props} />;
  else if (page === 'canvases') {
    content = (
      <div className="settings-page-body">
        <h3>{translate('画布保存在云端')}</h3>
        <p className="settings-note">{translate('画布保存在你的云端账号，并缓存在这台设备，离线时也能继续编辑。也可以导出画布包。')}</p>
        {canvases}
        {collaborations}
      </div>
    );
  } else if (page === 'legacy') content = <div className="settings-page-body">{legacy}</div>;
  else if (page === 'background') content = <BackgroundPage {...props} />;
  else if (page === 'shortcuts') {
    content = (
      <div className="settings-page-body">
        <ShortcutRecorder
          shortcut={props.preferences.immersiveShortcut}
          mac={isMac()}
          onChange={(immersiveShortcut) => props.onPreferences({ immersiveShortcut })}
        />
      </div>
    );
  } else {
    content = (
      <div className="settings-page-body">
        <UpdateSection
          autoCheck={props.preferences.autoCheckUpdates}
          onAutoChange={(autoCheckUpdates) => props.onPreferences({ autoCheckUpdates })}
          state={props.updateState}
          onCheck={props.onCheckUpdate}
          onError={props.onUpdateError}
          onUpdate={props.onShowUpdate}
        />
      </div>
    );
  }

  return (
    <div className="settings-layout">
      <div className="settings-tabs" role="tablist" aria-orientation="vertical" aria-label={translate('设置分类')} onKeyDown={onKeyDown}>
        {pages.map((name) => (
          <button
            key={name}
            ref={(element) => {
              if (element) tabs.current.set(name, element);
              else tabs.current.delete(name);
            }}
            type="button"
            role="tab"
            id={`${id}-tab-${name}`}
            aria-selected={name === page}
            aria-controls={`${id}-panel`}
            tabIndex={name === page ? 0 : -1}
            data-label={pageLabel(name)}
            onClick={() => setChosen(name)}
          >
            {pageLabel(name)}
          </button>
        ))}
      </div>
      <div className="settings-panel" role="tabpanel" id={`${id}-panel`} aria-labelledby={`${id}-tab-${page}`} data-page={page}>
        {content}
      </div>
    </div>
  );
}
