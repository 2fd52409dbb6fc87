// Translating interface texts and native error texts for display.
import { currentLanguage } from './current';
import type { Language } from './languages';
import { NATIVE_ERROR_TEMPLATES } from './nativeErrors';
import { EN } from './tables/en';
import { ZH_TW } from './tables/zhTW';

export type TranslationValues = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{(\w+)\}/g;

function entry(table: Readonly<Record<string, string>>, source: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, source) ? table[source] : undefined;
}

function fill(text: string, values: TranslationValues): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The placeholder names of a text, in order of appearance. */
export function placeholdersOf(text: string): string[] {
  return Array.from(text.matchAll(PLACEHOLDER), (match) => match[1]);
}

/**
 * Shows a source text (Simplified Chinese) in the current language, with its placeholders filled
 * from the values. A text missing from the table is shown as written; a placeholder the values lack
 * stays as it is.
 */
export function translate(source: string, values: TranslationValues = {}): string {
  return translateIn(currentLanguage(), source, values);
}

/**
 * `translate` in a given language: for a view that moves to the current language on its own
 * schedule (a board's items), so each part of it shows one language throughout.
 */
export function translateIn(language: Language, source: string, values: TranslationValues = {}): string {
  const table = language === 'en' ? EN : language === 'zh-TW' ? ZH_TW : undefined;
  const text = (table && entry(table, source)) ?? source;
  return fill(text, values);
}

/**
 * The translator of one language, named `translate` where it is used (so the table check finds
 * the texts it is given).
 */
export function translatorIn(language: Language): (source: string, values?: TranslationValues) => string {
  return (source, values = {}) => translateIn(language, source, values);
}

/**
 * Marks a source text that is kept as it is and translated when it is shown, so that a notice
 * still on screen follows a change of language. The table check covers it like `translate`.
 */
export function sourceText(source: string): string {
  return source;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** A matcher of the whole text in which every placeholder captures any text, as little as possible. */
function templateMatcher(template: string): RegExp {
  let pattern = '';
  let last = 0;
  for (const match of template.matchAll(PLACEHOLDER)) {
    pattern += escapeRegExp(template.slice(last, match.index)) + '([\\s\\S]*?)';
    last = match.index + match[0].length;
  }
  pattern += escapeRegExp(template.slice(last));
  return new RegExp(`^${pattern}$`);
}

interface CompiledTemplate {
  readonly matcher: RegExp;
  readonly names: readonly string[];
  readonly source: string;
  readonly english: string;
}

// Compiled when a native failure is first shown in another language, not while the page starts.
let compiledTemplates: readonly CompiledTemplate[] | undefined;

function compiledTemplatesOf(): readonly CompiledTemplate[] {
  compiledTemplates ??= NATIVE_ERROR_TEMPLATES.map(([source, english]) => ({
    matcher: templateMatcher(source),
    names: placeholdersOf(source),
    source,
    english,
  }));
  return compiledTemplates;
}

/** Placeholders whose captured text is itself a native error. */
const NESTED_ERRORS = new Set(['e', 'error']);

/**
 * The text to show for a native failure: the error's message (or the value as text), translated
 * through the native error templates; nested errors in "{e}" and "{error}" are translated too.
 * A text that matches no template is shown unchanged.
 */
export function translateNativeError(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  const language = currentLanguage();
  if (language === 'zh-CN') return text;
  return translateNativeText(text, language);
}

function translateNativeText(text: string, language: 'zh-TW' | 'en'): string {
  for (const template of compiledTemplatesOf()) {
    const match = template.matcher.exec(text);
    if (!match) continue;
    const target = language === 'zh-TW' ? (entry(ZH_TW, template.source) ?? template.source) : template.english;
    const values: Record<string, string> = {};
    template.names.forEach((name, index) => {
      const captured = match[index + 1] ?? '';
      // Every template has literal text around its placeholders, so a capture is always shorter
      // than the text and the recursion ends.
      values[name] = NESTED_ERRORS.has(name) ? translateNativeText(captured, language) : captured;
    });
    return fill(target, values);
  }
  return text;
}

const CJK = /[\u3400-\u9fff]/;

let knownEnglish: { exact: Set<string>; matchers: RegExp[] } | undefined;

function englishTexts(): { exact: Set<string>; matchers: RegExp[] } {
  if (knownEnglish) return knownEnglish;
  const exact = new Set<string>();
  const matchers: RegExp[] = [];
  const values = [...Object.values(EN), ...NATIVE_ERROR_TEMPLATES.map(([, english]) => english)];
  for (const value of values) {
    if (!value.includes('{')) {
      exact.add(value);
    } else if (value.replace(PLACEHOLDER, '').trim().length >= 6) {
      matchers.push(templateMatcher(value));
    }
  }
  knownEnglish = { exact, matchers };
  return knownEnglish;
}

/**
 * True when a text can be shown to the user as it stands: it is Chinese, or one of the interface's
 * own English texts. Codes such as "cloud_http_500" are not.
 */
export function isUserFacingText(text: string): boolean {
  if (CJK.test(text)) return true;
  const { exact, matchers } = englishTexts();
  return exact.has(text) || matchers.some((matcher) => matcher.test(text));
}
