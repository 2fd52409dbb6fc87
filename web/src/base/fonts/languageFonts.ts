// The interface's Chinese fonts come in pieces by unicode range, each fetched when text first
// needs it. A page that switched language before those pieces arrived would draw its new texts in
// a fallback font, or as empty boxes where the system has no Chinese font. So the pieces that the
// interface's own texts in a language need are loaded before the switch.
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

/** Every Chinese character and punctuation mark of the interface's texts in the language, once each. */
function interfaceCharacters(language: Language): string {
  const texts = language === 'zh-TW' ? Object.values(ZH_TW) : Object.keys(EN);
  return [...new Set(texts.join(''))].filter((c) => c.codePointAt(0)! >= FIRST_EAST_ASIAN).join('');
}

const loads = new Map<Language, Promise<void>>();

/**
 * Resolves once the pieces of the language's face that its interface texts need are loaded, or
 * could not be (a failed piece falls back as before), or after FONT_WAIT_LIMIT_MS.
 */
export function languageFontsLoaded(language: Language): Promise<void> {
  const face = CHINESE_FACE[language];
  const fonts = typeof document === 'undefined' ? undefined : document.fonts;
  if (face === undefined || fonts === undefined || typeof fonts.load !== 'function') return Promise.resolve();
  let load = loads.get(language);
  if (load === undefined) {
    const loaded = fonts.load(`1em "${face}"`, interfaceCharacters(language)).then(
      () => undefined,
      () => undefined,
    );
    load = Promise.race([loaded, new Promise<void>((resolve) => setTimeout(resolve, FONT_WAIT_LIMIT_MS))]);
    loads.set(language, load);
  }
  return load;
}
