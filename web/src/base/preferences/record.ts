// The preferences record "orvel-preferences-v1": reading it member by member with defaults, and
// the text written back (without "language" until the language is explicit).
import { isLanguage, type Language } from '../i18n/languages';
import { isAllowedShortcut } from './shortcuts';

export { PREFERENCES_KEY } from '../i18n/environment';

export type Theme = 'light' | 'dark' | 'system';
export type ImageNames = 'hover' | 'always' | 'never';

export interface PenPreferences {
  color: string;
  opacity: number;
  width: number;
}

export interface Preferences {
  floatingCollector: boolean;
  autoCheckUpdates: boolean;
  language: Language;
  theme: Theme;
  backgroundOpacity: number;
  sidebarCollapsed: boolean;
  grid: boolean;
  snapping: boolean;
  imageNames: ImageNames;
  immersiveShortcut: string;
  pen: PenPreferences;
}

export const THEMES: readonly Theme[] = ['light', 'dark', 'system'];
export const IMAGE_NAMES: readonly ImageNames[] = ['hover', 'always', 'never'];
export const DEFAULT_PEN: Readonly<PenPreferences> = { color: '#526fe8', opacity: 1, width: 3 };
export const DEFAULT_IMMERSIVE_SHORTCUT = 'Mod+Shift+KeyF';

export function defaultPreferences(language: Language): Preferences {
  return {
    floatingCollector: true,
    autoCheckUpdates: true,
    language,
    theme: 'light',
    backgroundOpacity: 1,
    sidebarCollapsed: false,
    grid: true,
    snapping: false,
    imageNames: 'hover',
    immersiveShortcut: DEFAULT_IMMERSIVE_SHORTCUT,
    pen: { ...DEFAULT_PEN },
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function oneOf<T extends string>(values: readonly T[], value: unknown, fallback: T): T {
  return values.includes(value as T) ? (value as T) : fallback;
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function readPen(value: unknown): PenPreferences {
  if (!isObject(value)) return { ...DEFAULT_PEN };
  const { color, opacity, width } = value;
  return {
    color: typeof color === 'string' && /^#[0-9A-Fa-f]{6}$/.test(color) ? color : DEFAULT_PEN.color,
    opacity: isFiniteNumber(opacity) && opacity >= 0 && opacity <= 1 ? opacity : DEFAULT_PEN.opacity,
    width: Number.isInteger(width) && (width as number) >= 1 && (width as number) <= 20 ? (width as number) : DEFAULT_PEN.width,
  };
}

export interface ReadPreferences {
  preferences: Preferences;
  /** The stored record held a valid language. */
  explicit: boolean;
}

/** The record read from its stored text (null when none is stored), every member present. */
export function readPreferences(text: string | null, currentLanguage: Language): ReadPreferences {
  let record: unknown;
  try {
    record = JSON.parse(text ?? '{}');
  } catch {
    record = undefined;
  }
  if (!isObject(record)) return { preferences: defaultPreferences(currentLanguage), explicit: false };
  const defaults = defaultPreferences(currentLanguage);
  const explicit = isLanguage(record.language);
  const opacity = record.backgroundOpacity;
  return {
    explicit,
    preferences: {
      floatingCollector: record.floatingCollector !== false,
      autoCheckUpdates: record.autoCheckUpdates !== false,
      language: explicit ? (record.language as Language) : currentLanguage,
      theme: oneOf(THEMES, record.theme, defaults.theme),
      backgroundOpacity: isFiniteNumber(opacity) ? Math.min(1, Math.max(0, opacity)) : 1,
      sidebarCollapsed: record.sidebarCollapsed === true,
      grid: record.grid !== false,
      snapping: record.snapping === true,
      imageNames: oneOf(IMAGE_NAMES, record.imageNames, defaults.imageNames),
      immersiveShortcut: isAllowedShortcut(record.immersiveShortcut) ? record.immersiveShortcut : defaults.immersiveShortcut,
      pen: readPen(record.pen),
    },
  };
}

/** The text stored for the record; "language" only once it is explicit. */
export function preferencesText(preferences: Preferences, explicit: boolean): string {
  if (explicit) return JSON.stringify(preferences);
  const { language: _language, ...rest } = preferences;
  return JSON.stringify(rest);
}
