// The colour editor of the pen options and the item dialog: colour well, palette swatches,
// transparency slider and, where a row may follow the theme, the follow-theme switch.
import { translate } from '../../base/i18n/translate';
import { withOpacity } from '../../base/model/colors';
import { PALETTE } from './drawing';

export interface ThemeFollowing {
  themeColor: string;
  /** Whether the opacity stays adjustable while following the theme. */
  opacityWhileFollowing: boolean;
}

export interface ColorControlProps {
  label: string;
  color: string | undefined;
  opacity?: number;
  fallback?: string;
  onChange: (color: string | undefined, opacity: number) => void;
  following?: ThemeFollowing;
}

export function ColorControl({ label, color, opacity = 1, fallback = '#000000', onChange, following }: ColorControlProps) {
  const followsTheme = following !== undefined && (color === undefined || color === '');
  const shown = followsTheme ? following.themeColor : !color || color === 'none' ? fallback : color;
  const p = color === 'none' ? 0 : opacity;
  const transparency = Math.round((1 - p) * 100);
  return (
    <div className="color-control">
      <div className="color-control-row">
        <span>{label}</span>
        {following && (
          <label className="color-control-row">
            <input
              type="checkbox"
              role="switch"
              aria-label={translate('{v0}跟随主题', { v0: label })}
              checked={followsTheme}
              onChange={() => (followsTheme ? onChange(fallback, p) : onChange(undefined, p))}
            />
            {translate('跟随主题')}
          </label>
        )}
      </div>
      <div className="color-control-row">
        <span className="color-well" title={translate('选择{v0}颜色', { v0: label })}>
          <span style={{ background: withOpacity(shown, p) }} />
          <input type="color" aria-label={translate('{v0}颜色', { v0: label })} value={shown} onChange={(e) => onChange(e.target.value, p)} />
        </span>
        {PALETTE.map((swatch) => (
          <button
            key={swatch}
            type="button"
            className="color-swatch"
            style={{ background: swatch }}
            aria-label={`${label} ${swatch}`}
            aria-pressed={!followsTheme && shown.toLowerCase() === swatch}
            onClick={() => onChange(swatch, p)}
          />
        ))}
      </div>
      <label className="color-control-row">
        {translate('透明度')}
        <input
          type="range"
          min={0}
          max={100}
          step={1}
          aria-label={translate('{v0}透明度', { v0: label })}
          value={transparency}
          disabled={followsTheme && !following?.opacityWhileFollowing}
          onChange={(e) => onChange(followsTheme ? undefined : shown, 1 - Number(e.target.value) / 100)}
        />
        <span>{transparency}%</span>
      </label>
    </div>
  );
}
