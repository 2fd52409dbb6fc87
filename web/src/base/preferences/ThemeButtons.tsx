// The three theme buttons: light, dark and following the system.
import { translate } from '../i18n/translate';
import type { Theme } from './record';

export function ThemeButtons({ value, onChange }: { value: Theme; onChange: (theme: Theme) => void }) {
  const labels: Record<Theme, string> = { light: translate('白天'), dark: translate('黑暗'), system: translate('跟随系统') };
  return (
    <div className="theme-buttons" role="group" aria-label={translate('外观')}>
      {(['light', 'dark', 'system'] as const).map((theme) => (
        <button key={theme} type="button" aria-pressed={value === theme} onClick={() => onChange(theme)}>
          {labels[theme]}
        </button>
      ))}
    </div>
  );
}
