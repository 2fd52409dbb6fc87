// Size limits of saved texts, counted in UTF-8 bytes, and cutting texts to them at character
// boundaries (a surrogate pair is never split); repairing texts that hold half a surrogate pair.

import type { TextRun } from '@kelpdawn/contract';

/** The longest texts a saved document keeps, in UTF-8 bytes. */
export const SAVE_LIMITS = {
  /** `content` of every item. */
  content: 2_097_152,
  /** `url` of link items; also the longest normalised link address. */
  url: 8_192,
  /** `title` of every item. */
  title: 2_000,
  /** `name` of every canvas. */
  projectName: 600,
  /** `linkTitle`, `linkDescription`, `linkPreviewUrl` and `assetName`. */
  metadata: 8_192,
} as const;

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/** Size in bytes of the code point starting at `index`, and how many UTF-16 units it spans. */
function codePointAt(text: string, index: number): { bytes: number; units: number } {
  const unit = text.charCodeAt(index);
  if (unit < 0x80) return { bytes: 1, units: 1 };
  if (unit < 0x800) return { bytes: 2, units: 1 };
  if (isHighSurrogate(unit) && index + 1 < text.length && isLowSurrogate(text.charCodeAt(index + 1))) {
    return { bytes: 4, units: 2 };
  }
  // Other BMP characters, and lone surrogates (encoded as the 3-byte replacement character).
  return { bytes: 3, units: 1 };
}

// Long texts are counted by the platform's encoder, a piece at a time into a small buffer kept for
// it (it never splits a surrogate pair, and writes a lone one as the 3-byte replacement character).
const LONG_TEXT = 4_096;
const SCRATCH_BYTES = 262_144;
let scratch: Uint8Array | undefined;
let encoder: TextEncoder | undefined;

function encodedLength(text: string): number {
  encoder ??= new TextEncoder();
  scratch ??= new Uint8Array(SCRATCH_BYTES);
  let bytes = 0;
  let rest = text;
  while (rest.length > 0) {
    const { read, written } = encoder.encodeInto(rest, scratch);
    bytes += written;
    rest = rest.slice(read);
  }
  return bytes;
}

/** The length of the text's UTF-8 encoding (a lone surrogate counts as the 3-byte replacement character). */
export function utf8Length(text: string): number {
  if (text.length >= LONG_TEXT && typeof TextEncoder === 'function') return encodedLength(text);
  let bytes = text.length;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) continue;
    if (unit < 0x800) {
      bytes += 1;
    } else if (isHighSurrogate(unit) && index + 1 < text.length && isLowSurrogate(text.charCodeAt(index + 1))) {
      // Four bytes for the two units of the pair.
      bytes += 2;
      index += 1;
    } else {
      bytes += 2;
    }
  }
  return bytes;
}

/** Whether the text's UTF-8 encoding has at most `limit` bytes. */
export function fitsBytes(text: string, limit: number): boolean {
  // A UTF-16 unit never takes more than 3 bytes, so short texts need no counting.
  if (text.length * 3 <= limit) return true;
  return utf8Length(text) <= limit;
}

/** The longest prefix of whole characters whose UTF-8 encoding has at most `limit` bytes. */
export function cutToBytes(text: string, limit: number): string {
  if (fitsBytes(text, limit)) return text;
  let bytes = 0;
  let index = 0;
  while (index < text.length) {
    const point = codePointAt(text, index);
    if (bytes + point.bytes > limit) break;
    bytes += point.bytes;
    index += point.units;
  }
  return text.slice(0, index);
}

/**
 * Keeps the runs that fit a budget of `limit` bytes: the run in which the limit falls is shortened
 * (and dropped when nothing of it remains); later runs are dropped.
 */
export function cutRuns(runs: readonly TextRun[], limit: number): TextRun[] {
  const kept: TextRun[] = [];
  let budget = limit;
  for (const run of runs) {
    if (budget <= 0) break;
    const text = cutToBytes(run.text, budget);
    if (text !== '') kept.push(text === run.text ? run : { ...run, text });
    budget -= utf8Length(text);
    if (text !== run.text) break;
  }
  return kept;
}

/** The text cut to at most `count` characters (code points). */
export function cutToCodePoints(text: string, count: number): string {
  if (text.length <= count) return text;
  let index = 0;
  for (let kept = 0; kept < count && index < text.length; kept += 1) {
    index += codePointAt(text, index).units;
  }
  return text.slice(0, index);
}

/** A surrogate that is not half of a pair: a high one not followed by a low one, or a low one not after a high one. */
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const PAIR_OR_SURROGATE = /[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g;

/**
 * The text with every lone surrogate replaced by U+FFFD, the text itself when it holds none. A lone
 * surrogate has no UTF-8 form, so a document holding one cannot be stored.
 */
export function wellFormed(text: string): string {
  if (!LONE_SURROGATE.test(text)) return text;
  return text.replace(PAIR_OR_SURROGATE, (match) => (match.length === 2 ? match : '\uFFFD'));
}

/**
 * The runs with every lone surrogate repaired, the runs themselves when none holds one. A pair split
 * between two runs is joined in the first run instead (its second half leaves the next run, which is
 * dropped when nothing else was in it), so the joined texts only lose what `wellFormed` of the
 * joined texts would.
 */
export function wellFormedRuns(runs: TextRun[]): TextRun[] {
  if (!runs.some((run) => LONE_SURROGATE.test(run.text))) return runs;
  const joined: TextRun[] = [];
  for (const run of runs) {
    const before = joined[joined.length - 1];
    if (before && isHighSurrogate(before.text.charCodeAt(before.text.length - 1)) && isLowSurrogate(run.text.charCodeAt(0))) {
      joined[joined.length - 1] = { ...before, text: before.text + run.text[0] };
      if (run.text.length > 1) joined.push({ ...run, text: run.text.slice(1) });
    } else {
      joined.push(run);
    }
  }
  return joined.map((run) => {
    const text = wellFormed(run.text);
    return text === run.text ? run : { ...run, text };
  });
}
