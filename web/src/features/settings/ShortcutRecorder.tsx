// The immersive-mode shortcut: a button that records the next allowed key combination, and a
// way back to the default.
import { useState, type KeyboardEvent } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { DEFAULT_IMMERSIVE_SHORTCUT } from '../../base/preferences/record';
import { isAllowedShortcut, shortcutFromKey, shortcutLabel } from '../../base/preferences/shortcuts';

export interface ShortcutRecorderProps {
  shortcut: string;
  onChange: (shortcut: string) => void;
  /** Shows "⌘" for "Mod". */
  mac?: boolean;
}

export const SHORTCUT_REFUSED = '请使用其他组合键，避免与已有快捷键冲突。';

export function ShortcutRecorder({ shortcut, onChange, mac = false }: ShortcutRecorderProps) {
  useLanguage();
  const [recording, setRecording] = useState(false);
  const [message, setMessage] = useState('');

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!recording) return;
    if (event.key === 'Tab') {
      setRecording(false);
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    if (event.key === 'Escape') {
      setRecording(false);
      setMessage('');
      return;
    }
    if (event.repeat || event.nativeEvent.isComposing || event.getModifierState('AltGraph')) return;
    const text = shortcutFromKey(event.nativeEvent);
    if (!text) return;
    if (!isAllowedShortcut(text)) {
      setMessage(translate(SHORTCUT_REFUSED));
      return;
    }
    setMessage('');
    setRecording(false);
    onChange(text);
  };

  return (
    <section className="settings-section shortcut-recorder" aria-label={translate('快捷键')}>
      <h3>{translate('快捷键')}</h3>
      <div className="settings-row">
        <span className="settings-label">{translate('进入 / 退出沉浸模式')}</span>
        <button
          type="button"
          className={recording ? 'shortcut-button recording' : 'shortcut-button'}
          aria-label={translate('沉浸模式快捷键')}
          data-shortcut-recorder={recording ? '' : undefined}
          onClick={() => {
            setRecording(true);
            setMessage('');
          }}
          onBlur={() => setRecording(false)}
          onKeyDown={onKeyDown}
        >
          {recording ? translate('按下快捷键…') : shortcutLabel(shortcut, mac)}
        </button>
        <button
          type="button"
          disabled={shortcut === DEFAULT_IMMERSIVE_SHORTCUT}
          onClick={() => onChange(DEFAULT_IMMERSIVE_SHORTCUT)}
        >
          {translate('恢复默认')}
        </button>
      </div>
      {message !== '' && (
        <p className="settings-error" role="alert">
          {message}
        </p>
      )}
      <p className="settings-note">{translate('沉浸模式中，拖动窗口；空格 + 拖动或中键平移画布。')}</p>
    </section>
  );
}
