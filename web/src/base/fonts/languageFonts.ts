// The interface's Chinese fonts come in pieces by unicode range, each fetched when text first
// needs it. A page that switched language before those pieces arrived would draw its new texts in
// a fallback font, or as empty boxes where the system has no Chinese font, and lay them out again
// as each piece arrives. So the pieces that the page's texts in a language need — the interface's
// own texts and those views add (a board's items) — are loaded before the switch.
import type { Language } from '../i18n/languages';
import { EN } from '../i18n/tables/en';
import { ZH_TW } from '../i18n/tables/zhTW';

/** The built-in face each language's Chinese is drawn with (Latin text never falls short). */
const CHINESE_FACE: Partial<Record<Language, string>> = {
  'zh-CN': 'Noto Sans SC Variable',
  'zh-TW': 'Noto Sans TC Variable',
};

/** A font load that never arrives does not hold a switch longer than this. */
export const FONT_WAIT_LIMIT_MS = 3000;

/** Where East Asian scripts and their punctuation begin; Latin and symbols come from Roboto. */
const FIRST_EAST_ASIAN = 0x2e80;

/** The East Asian characters of texts, once each. */
export function eastAsianCharacters(texts: Iterable<string>): Set<string> {
  const found = new Set<string>();
  for (const text of texts) {
    for (const c of text) if (c.codePointAt(0)! >= FIRST_EAST_ASIAN) found.add(c);
  }
  return found;
}

const interfaceTexts = new Map<Language, Set<string>>();

/** Every Chinese character and punctuation mark of the interface's texts in the language. */
function interfaceCharacters(language: Language): Set<string> {
  let found = interfaceTexts.get(language);
  if (!found) {
    found = eastAsianCharacters(language === 'zh-TW' ? Object.values(ZH_TW) : Object.keys(EN));
    interfaceTexts.set(language, found);
  }
  return found;
}

type TextSource = () => Iterable<string>;

const textSources = new Set<TextSource>();

/**
 * Adds texts a view shows in whatever language the interface is in (a board's items): a switch
 * loads the pieces of the new language's face they need too. Returns its removal.
 */
export function addLanguageTexts(source: TextSource): () => void {
  textSources.add(source);
  return () => {
    textSources.delete(source);
  };
}

/**
 * Resolves once the pieces of the language's face that the interface's texts and the views' texts
 * need are loaded, or could not be (a failed piece falls back as before), or after
 * FONT_WAIT_LIMIT_MS. Pieces already loaded cost nothing again.
 */
export function languageFontsLoaded(language: Language): Promise<void> {
  const face = CHINESE_FACE[language];
  const fonts = typeof document === 'undefined' ? undefined : document.fonts;
  if (face === undefined || fonts === undefined || typeof fonts.load !== 'function') return Promise.resolve();
  const characters = new Set(interfaceCharacters(language));
  for (const source of textSources) for (const c of eastAsianCharacters(source())) characters.add(c);
  const loaded = fonts.load(`1em "${face}"`, [...characters].join('')).then(
    () => undefined,
    () => undefined,
  );
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, FONT_WAIT_LIMIT_MS);
  });
  return Promise.race([loaded, limit]).finally(() => clearTimeout(timer));
}

/**
 * Starts loading what a switch to each other language would wait for, once the page is idle: a
 * view that offers the choice of language calls it, so the switch itself seldom waits.
 */
export function prefetchLanguageFonts(current: Language): () => void {
  const others = (['zh-CN', 'zh-TW', 'en'] as const).filter((language) => language !== current);
  const start = () => {
    for (const language of others) void languageFontsLoaded(language);
  };
  if (typeof requestIdleCallback === 'function') {
    const idle = requestIdleCallback(start, { timeout: 500 });
    return () => cancelIdleCallback(idle);
  }
  const timer = setTimeout(start, 50);
  return () => clearTimeout(timer);
}
