import { describe, expect, it } from 'vitest';
import {
  continueList,
  formatRange,
  mapOffset,
  normalizeRuns,
  removeListMarker,
  renumberLists,
  replaceRanges,
  runsInRange,
  runsOf,
  runsToEditorHtml,
  runsToHtml,
  splitLines,
  toggleListCheck,
  toggleListMarker,
  inputKind,
  type TextValue,
} from './runs';

const plain = (content: string): TextValue => ({ content, textRuns: [{ text: content }] });

describe('runs', () => {
  it('uses runs only when they join to the content', () => {
    expect(runsOf({ content: 'ab', textRuns: [{ text: 'a', bold: true }, { text: 'b' }] })).toHaveLength(2);
    expect(runsOf({ content: 'abc', textRuns: [{ text: 'a', bold: true }] })).toEqual([{ text: 'abc' }]);
    expect(runsOf({})).toEqual([{ text: '' }]);
  });

  it('writes escaped HTML with nested formats and a trailing marker for an empty last line', () => {
    const runs = [
      { text: '<a href="x">\'&', bold: true, italic: true },
      { text: 'line\n', underline: true, strike: true, highlight: 'pink' },
    ];
    expect(runsToHtml(runs)).toBe(
      '<em><strong>&lt;a href=&quot;x&quot;&gt;&#39;&amp;</strong></em><mark data-highlight="pink"><s><u>line<br></u></s></mark>',
    );
    expect(runsToEditorHtml(runs)).toMatch(/<br data-trailing="">$/);
    expect(runsToEditorHtml([{ text: 'x' }])).toBe('x');
  });

  it('normalises runs', () => {
    expect(
      normalizeRuns([
        { text: '' },
        { text: 'a', bold: false, highlight: '' } as never,
        { text: 'b' },
        { text: 'c', bold: true },
        { text: 'd', bold: true, italic: false } as never,
      ]),
    ).toEqual([{ text: 'ab' }, { text: 'cd', bold: true }]);
  });

  it('replaces ranges taking the format before the edit, else after it', () => {
    const value: TextValue = { content: 'boldplain', textRuns: [{ text: 'bold', bold: true }, { text: 'plain' }] };
    expect(replaceRanges(value, [{ start: 2, end: 2, text: 'X' }]).textRuns).toEqual([{ text: 'boXld', bold: true }, { text: 'plain' }]);
    expect(replaceRanges(value, [{ start: 0, end: 0, text: 'Y' }]).textRuns).toEqual([{ text: 'Ybold', bold: true }, { text: 'plain' }]);
    expect(replaceRanges(value, [{ start: 4, end: 9, text: '!' }])).toEqual({ content: 'bold!', textRuns: [{ text: 'bold!', bold: true }] });
    const italicFirst: TextValue = { content: 'ab', textRuns: [{ text: 'ab', italic: true }] };
    expect(replaceRanges(italicFirst, [{ start: 0, end: 1, text: 'Z' }]).textRuns).toEqual([{ text: 'Zb', italic: true }]);
    expect(
      replaceRanges(plain('0123456789'), [
        { start: 1, end: 2, text: 'a' },
        { start: 8, end: 8, text: 'bb' },
      ]).content,
    ).toBe('0a234567bb89');
  });

  it.each([
    [0, 0],
    [1, 1],
    [2, 2],
    [3, 5],
    [5, 6],
    [8, 10],
    [9, 11],
  ])('maps offset %d to %d', (offset, mapped) => {
    // Replace 2..4 ("23") with "abc" and insert "X" at 8.
    expect(mapOffset(offset, [{ start: 8, end: 8, text: 'X' }, { start: 2, end: 4, text: 'abc' }])).toBe(mapped);
  });

  it('formats a range and lists runs in a range', () => {
    const value = plain('abcdef');
    const bolded = formatRange(value, 1, 3, (run) => ({ ...run, bold: true }));
    expect(bolded.textRuns).toEqual([{ text: 'a' }, { text: 'bc', bold: true }, { text: 'def' }]);
    expect(formatRange(value, 3, 3, () => ({ bold: true }))).toBe(value);
    expect(runsInRange(bolded, 2, 4)).toEqual([{ text: 'c', bold: true }, { text: 'd' }]);
  });
});

describe('lists', () => {
  it('reads line markers', () => {
    expect(splitLines('☐ a\n☑ b\n○ c\n◉ d\n12. e\n12345. f\n☐x').map((l) => [l.lineMarker.kind, l.lineMarker.checked, l.lineMarker.markerLength])).toEqual([
      ['check', false, 2],
      ['check', true, 2],
      ['radio', false, 2],
      ['radio', true, 2],
      ['number', false, 4],
      [null, false, 0],
      [null, false, 0],
    ]);
  });

  it('renumbers numbered runs of lines, restarting after other lines', () => {
    const result = renumberLists(plain('5. a\n7. b\nx\n3. c'), 9, 9)!;
    expect(result.value.content).toBe('1. a\n2. b\nx\n1. c');
    expect(result.start).toBe(9);
    // A caret inside a rewritten marker goes behind the new one.
    expect(renumberLists(plain('5. a\n7. b'), 6, 6)!.start).toBe(8);
    expect(renumberLists(plain('1. a\n2. b'), 0, 0)).toBeUndefined();
  });

  it('toggles numbering over check boxes and back', () => {
    const on = toggleListMarker(plain('☐ a\n☑ b\n☐ c'), 0, 9, 'number')!;
    expect(on.value.content).toBe('1. a\n2. b\n3. c');
    const off = toggleListMarker(on.value, 0, on.value.content.length, 'number')!;
    expect(off.value.content).toBe('a\nb\nc');
  });

  it('continues and ends lists on Enter', () => {
    const numbered = plain('1. a\n2. b\n3. c\n4. d');
    const next = continueList(numbered, 14)!;
    expect(next.value.content).toBe('1. a\n2. b\n3. c\n4. \n5. d');
    expect(next.start).toBe(18);
    const check = continueList(plain('☑ done'), 6)!;
    expect(check.value.content).toBe('☑ done\n☐ ');
    const ended = continueList(plain('1. a\n2. '), 8)!;
    expect(ended.value.content).toBe('1. a\n');
    expect([ended.start, ended.end]).toEqual([5, 5]);
    expect(continueList(plain('1. a'), 1)).toBeUndefined();
    expect(continueList(plain('plain'), 5)).toBeUndefined();
  });

  it('removes a marker on Backspace right behind it', () => {
    const removed = removeListMarker(plain('1. a\n2. b\n3. c'), 8)!;
    expect(removed.value.content).toBe('1. a\nb\n1. c');
    expect(removed.start).toBe(5);
    expect(removeListMarker(plain('1. a'), 4)).toBeUndefined();
  });

  it('toggles check boxes and moves the radio choice within its block', () => {
    expect(toggleListCheck(plain('☐ a\n☑ b'), 0)!.content).toBe('☑ a\n☑ b');
    expect(toggleListCheck(plain('☐ a\n☑ b'), 4)!.content).toBe('☐ a\n☐ b');
    const radios = plain('◉ a\n○ b\nx\n◉ c');
    expect(toggleListCheck(radios, 4)!.content).toBe('○ a\n◉ b\nx\n◉ c');
    expect(toggleListCheck(radios, 0)).toBeUndefined();
    expect(toggleListCheck(radios, 1)).toBeUndefined();
    const formatted: TextValue = { content: '☐ a', textRuns: [{ text: '☐ ' }, { text: 'a', bold: true }] };
    expect(toggleListCheck(formatted, 0)!.textRuns).toEqual([{ text: '☑ ' }, { text: 'a', bold: true }]);
  });

  it('classifies input types', () => {
    expect(['insertText', 'insertCompositionText', 'insertReplacementText', 'deleteContentBackward', 'deleteByCut', 'insertParagraph'].map(inputKind)).toEqual([
      'insert',
      'insert',
      'insert',
      'delete',
      'action',
      'action',
    ]);
  });
});
