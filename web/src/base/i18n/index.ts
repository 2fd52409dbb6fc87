// Localisation: interface languages, the current language, translation and detection.
export {
  FALLBACK_LANGUAGE,
  LANGUAGES,
  LANGUAGE_OPTIONS,
  SOURCE_LANGUAGE,
  firstLanguageOf,
  isLanguage,
  languageFromTag,
  resolveLanguage,
  type Language,
  type LanguageSources,
  type SignInHint,
} from './languages';
export { currentLanguage, onLanguageChange, setLanguage } from './current';
export { isUserFacingText, placeholdersOf, sourceText, translate, translateIn, translateNativeError, translatorIn, type TranslationValues } from './translate';
export { addLanguagePreparer, prepareLanguage } from './prepare';
export { detectLanguage, storedLanguage } from './detect';
export { useLanguage } from './useLanguage';
