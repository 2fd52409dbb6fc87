// Colour helpers for item fills, strokes and text.

const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

/** "none" or "#" and six hexadecimal digits: the colour values items store. */
export function isItemColor(value: unknown): value is string {
  return value === 'none' || (typeof value === 'string' && HEX_COLOR.test(value));
}

function clampOpacity(opacity: number): number {
  // An unreadable opacity shows the colour as it is.
  if (Number.isNaN(opacity)) return 1;
  return Math.min(1, Math.max(0, opacity));
}

/** The colour with its opacity as a CSS colour: "#526fe8" at 0.5 gives "#526fe880". */
export function withOpacity(color: string, opacity = 1): string {
  if (color === 'none') return 'transparent';
  const alpha = Math.round(clampOpacity(opacity) * 255);
  return color + alpha.toString(16).padStart(2, '0');
}

function linearChannel(value: number): number {
  const c = value / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

/** The relative luminance of "#rrggbb". */
export function relativeLuminance(color: string): number {
  const r = linearChannel(parseInt(color.slice(1, 3), 16));
  const g = linearChannel(parseInt(color.slice(3, 5), 16));
  const b = linearChannel(parseInt(color.slice(5, 7), 16));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

/**
 * Whether text on this background should be dark ("light" background) or light ("dark" background);
 * undefined when the colour is not "#rrggbb" or too transparent to matter.
 */
export function contrastClass(color: string, opacity = 1): 'light' | 'dark' | undefined {
  if (!HEX_COLOR.test(color) || opacity < 0.5) return undefined;
  return relativeLuminance(color) > 0.18 ? 'light' : 'dark';
}
