// Interface languages and how one is chosen from what the device tells us.

/** The interface languages, source language first. */
export const LANGUAGES = ['zh-CN', 'zh-TW', 'en'] as const;

export type Language = (typeof LANGUAGES)[number];

/** The language used when nothing points anywhere else. */
export const FALLBACK_LANGUAGE: Language = 'en';

/** The source language: every interface text is written in it. */
export const SOURCE_LANGUAGE: Language = 'zh-CN';

/** Entries of the language picker; each label is shown as it stands in every language. */
export const LANGUAGE_OPTIONS: readonly { readonly code: Language; readonly label: string }[] = [
  { code: 'zh-CN', label: '简体中文' },
  { code: 'zh-TW', label: '繁體中文' },
  { code: 'en', label: 'English' },
];

export function isLanguage(value: unknown): value is Language {
  return value === 'zh-CN' || value === 'zh-TW' || value === 'en';
}

/** The sign-in page's language hint as this interface reads it. */
export type SignInHint = 'en' | 'zh';

/**
 * Maps a language tag ("zh_Hant_TW", "de", "en-US") to an interface language, or undefined when
 * the text is not a language tag at all ("C", "", "english").
 */
export function languageFromTag(tag: string): Language | undefined {
  const text = tag.trim().replace(/_/g, '-');
  if (!/^[A-Za-z]{2,3}(?:-|$)/.test(text)) return undefined;
  if (/^zh(?:-|$)/i.test(text)) {
    return /^zh-(?:tw|hk|mo|hant)\b/i.test(text) ? 'zh-TW' : 'zh-CN';
  }
  return 'en';
}

/** The language of the first element of the list that is a language tag. */
export function firstLanguageOf(tags: readonly string[]): Language | undefined {
  for (const tag of tags) {
    const language = languageFromTag(tag);
    if (language) return language;
  }
  return undefined;
}

export interface LanguageSources {
  /** The language stored in the preferences. */
  stored?: Language;
  /** The language the installer left beside the program. */
  install?: Language;
  /** Whether this interface already kept records on this device. */
  usedBefore: boolean;
  /** The sign-in page's language hint. */
  signIn?: SignInHint;
  /** The system's and browser's preferred language tags, most preferred first. */
  system: readonly string[];
}

export function resolveLanguage(sources: LanguageSources): Language {
  if (sources.stored) return sources.stored;
  if (sources.install) return sources.install;
  if (sources.usedBefore) return 'zh-CN';
  if (sources.signIn === 'en') return 'en';
  const systemLanguage = firstLanguageOf(sources.system);
  if (sources.signIn === 'zh') return systemLanguage === 'zh-TW' ? 'zh-TW' : 'zh-CN';
  return systemLanguage ?? FALLBACK_LANGUAGE;
}
