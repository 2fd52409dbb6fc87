// Formatted text of text items: runs over plain content, their HTML form, range edits, and the
// list markers (check boxes, radio buttons, numbers) that are ordinary characters of the content.
import type { CanvasItem, TextRun } from '../../base/model/document';

export interface TextValue {
  content: string;
  textRuns: TextRun[];
}

export interface TextSelection {
  value: TextValue;
  start: number;
  end: number;
}

export interface TextEdit {
  start: number;
  end: number;
  text: string;
}

export type RunFormat = Omit<TextRun, 'text'>;

const HIGHLIGHT_NAME = /^[a-z]{1,16}$/;

export function isHighlightName(value: unknown): value is string {
  return typeof value === 'string' && HIGHLIGHT_NAME.test(value);
}

/** The item's runs when they join to its content, else its content as one plain run. */
export function runsOf(item: Pick<CanvasItem, 'content' | 'textRuns'>): TextRun[] {
  const content = item.content ?? '';
  const runs = item.textRuns;
  if (Array.isArray(runs) && runs.map((run) => run.text).join('') === content) return runs;
  return [{ text: content }];
}

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function runsToHtml(runs: readonly TextRun[]): string {
  let html = '';
  for (const run of runs) {
    let piece = escapeHtml(run.text).replace(/\n/g, '<br>');
    if (run.bold) piece = `<strong>${piece}</strong>`;
    if (run.italic) piece = `<em>${piece}</em>`;
    if (run.underline) piece = `<u>${piece}</u>`;
    if (run.strike) piece = `<s>${piece}</s>`;
    if (run.highlight) piece = `<mark data-highlight="${escapeHtml(run.highlight)}">${piece}</mark>`;
    html += piece;
  }
  return html;
}

export function runsToEditorHtml(runs: readonly TextRun[]): string {
  const html = runsToHtml(runs);
  const last = runs[runs.length - 1];
  return last && last.text.endsWith('\n') ? `${html}<br data-trailing="">` : html;
}

function sameFormat(a: RunFormat, b: RunFormat): boolean {
  return (
    !!a.bold === !!b.bold &&
    !!a.italic === !!b.italic &&
    !!a.underline === !!b.underline &&
    !!a.strike === !!b.strike &&
    (a.highlight ?? '') === (b.highlight ?? '')
  );
}

function makeRun(text: string, format: RunFormat): TextRun {
  const run: TextRun = { text };
  if (format.bold) run.bold = true;
  if (format.italic) run.italic = true;
  if (format.underline) run.underline = true;
  if (format.strike) run.strike = true;
  if (format.highlight) run.highlight = format.highlight;
  return run;
}

export function normalizeRuns(runs: readonly TextRun[]): TextRun[] {
  const result: TextRun[] = [];
  for (const run of runs) {
    if (!run.text) continue;
    const last = result[result.length - 1];
    if (last && sameFormat(last, run)) result[result.length - 1] = makeRun(last.text + run.text, last);
    else result.push(makeRun(run.text, run));
  }
  return result;
}

function formatOf(run: TextRun): RunFormat {
  const { text: _text, ...format } = run;
  void _text;
  return format;
}

/** The runs split so that no run crosses one of the offsets. */
function splitAt(runs: readonly TextRun[], offsets: readonly number[]): TextRun[] {
  const result: TextRun[] = [];
  let position = 0;
  for (const run of runs) {
    const start = position;
    const end = position + run.text.length;
    const cuts = offsets.filter((o) => o > start && o < end).sort((a, b) => a - b);
    let from = start;
    for (const cut of [...cuts, end]) {
      if (cut > from) result.push({ ...run, text: run.text.slice(from - start, cut - start) });
      from = cut;
    }
    position = end;
  }
  return result;
}

function formatAtEdit(runs: readonly TextRun[], start: number, end: number): RunFormat {
  let position = 0;
  let before: TextRun | undefined;
  let after: TextRun | undefined;
  for (const run of runs) {
    const runEnd = position + run.text.length;
    if (run.text && runEnd <= start) before = run;
    if (run.text && !after && position >= end) after = run;
    position = runEnd;
  }
  const chosen = before ?? after;
  return chosen ? formatOf(chosen) : {};
}

export function replaceRanges(value: TextValue, edits: readonly TextEdit[]): TextValue {
  let runs: TextRun[] = runsOf(value);
  let content = value.content;
  for (const edit of [...edits].sort((a, b) => b.start - a.start)) {
    const pieces = splitAt(runs, [edit.start, edit.end]);
    const format = formatAtEdit(pieces, edit.start, edit.end);
    const next: TextRun[] = [];
    let position = 0;
    let inserted = false;
    for (const run of pieces) {
      const runEnd = position + run.text.length;
      if (!inserted && position >= edit.start) {
        next.push(makeRun(edit.text, format));
        inserted = true;
      }
      if (!(position >= edit.start && runEnd <= edit.end && runEnd > position)) next.push(run);
      position = runEnd;
    }
    if (!inserted) next.push(makeRun(edit.text, format));
    runs = next;
    content = content.slice(0, edit.start) + edit.text + content.slice(edit.end);
  }
  return { content, textRuns: normalizeRuns(runs) };
}

export function mapOffset(offset: number, edits: readonly TextEdit[]): number {
  let shift = 0;
  for (const edit of [...edits].sort((a, b) => a.start - b.start)) {
    const delta = edit.text.length - (edit.end - edit.start);
    if (edit.start === edit.end && offset === edit.start) shift += delta;
    else if (offset >= edit.end && offset > edit.start) shift += delta;
    else if (offset > edit.start && offset < edit.end) return edit.start + shift + edit.text.length;
  }
  return offset + shift;
}

export function formatRange(
  value: TextValue,
  start: number,
  end: number,
  change: (run: TextRun) => RunFormat,
): TextValue {
  if (end <= start) return value;
  const pieces = splitAt(runsOf(value), [start, end]);
  let position = 0;
  const runs = pieces.map((run) => {
    const runStart = position;
    position += run.text.length;
    return runStart >= start && position <= end ? makeRun(run.text, change(run)) : run;
  });
  return { content: value.content, textRuns: normalizeRuns(runs) };
}

export function runsInRange(value: TextValue, start: number, end: number): TextRun[] {
  const pieces = splitAt(runsOf(value), [start, end]);
  const result: TextRun[] = [];
  let position = 0;
  for (const run of pieces) {
    if (run.text && position >= start && position <= end - 1) result.push(run);
    position += run.text.length;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Lists

export type ListKind = 'check' | 'radio' | 'number';

export interface LineMarker {
  kind: ListKind | null;
  checked: boolean;
  markerLength: number;
  number: number;
}

export interface TextLine {
  start: number;
  end: number;
  text: string;
  lineMarker: LineMarker;
}

const LIST_PATTERN = /(^|\n)(☐ |☑ |○ |◉ |\d{1,4}\. )/;
const NUMBER_MARKER = /^(\d{1,4})\. /;

export function hasListMarkers(content: string): boolean {
  return LIST_PATTERN.test(content);
}

export function lineMarkerOf(text: string): LineMarker {
  if (text.startsWith('☐ ') || text.startsWith('☑ ')) {
    return { kind: 'check', checked: text.startsWith('☑'), markerLength: 2, number: 0 };
  }
  if (text.startsWith('○ ') || text.startsWith('◉ ')) {
    return { kind: 'radio', checked: text.startsWith('◉'), markerLength: 2, number: 0 };
  }
  const match = NUMBER_MARKER.exec(text);
  if (match) return { kind: 'number', checked: false, markerLength: match[0].length, number: Number(match[1]) };
  return { kind: null, checked: false, markerLength: 0, number: 0 };
}

export function splitLines(content: string): TextLine[] {
  const lines: TextLine[] = [];
  let start = 0;
  for (;;) {
    const newline = content.indexOf('\n', start);
    const end = newline === -1 ? content.length : newline;
    const text = content.slice(start, end);
    lines.push({ start, end, text, lineMarker: lineMarkerOf(text) });
    if (newline === -1) break;
    start = newline + 1;
  }
  return lines;
}

function firstMarker(kind: ListKind): string {
  return kind === 'check' ? '☐ ' : kind === 'radio' ? '○ ' : '1. ';
}

function applyEdits(selection: TextSelection, edits: readonly TextEdit[]): TextSelection {
  return {
    value: replaceRanges(selection.value, edits),
    start: mapOffset(selection.start, edits),
    end: mapOffset(selection.end, edits),
  };
}

function renumberEdits(content: string): TextEdit[] {
  const edits: TextEdit[] = [];
  let counter = 1;
  for (const line of splitLines(content)) {
    if (line.lineMarker.kind !== 'number') {
      counter = 1;
      continue;
    }
    if (line.lineMarker.number !== counter) {
      edits.push({ start: line.start, end: line.start + line.lineMarker.markerLength, text: `${counter}. ` });
    }
    counter++;
  }
  return edits;
}

export function renumberLists(value: TextValue, start: number, end: number): TextSelection | undefined {
  const edits = renumberEdits(value.content);
  if (edits.length === 0) return undefined;
  return applyEdits({ value, start, end }, edits);
}

function renumbered(selection: TextSelection): TextSelection {
  return renumberLists(selection.value, selection.start, selection.end) ?? selection;
}

function lineIndexOf(lines: readonly TextLine[], offset: number): number {
  const index = lines.findIndex((line) => offset <= line.end);
  return index === -1 ? lines.length - 1 : index;
}

export function toggleListMarker(value: TextValue, start: number, end: number, kind: ListKind): TextSelection | undefined {
  const lines = splitLines(value.content);
  const first = lineIndexOf(lines, start);
  const last = lineIndexOf(lines, Math.max(start, end));
  const chosen = lines.slice(first, last + 1);
  const allOfKind = chosen.every((line) => line.lineMarker.kind === kind);
  const edits: TextEdit[] = chosen.map((line) => ({
    start: line.start,
    end: line.start + line.lineMarker.markerLength,
    text: allOfKind ? '' : firstMarker(kind),
  }));
  const changed = edits.filter((edit) => value.content.slice(edit.start, edit.end) !== edit.text);
  if (changed.length === 0 && renumberEdits(value.content).length === 0) return undefined;
  return renumbered(applyEdits({ value, start, end }, changed));
}

export function continueList(value: TextValue, offset: number): TextSelection | undefined {
  const lines = splitLines(value.content);
  const line = lines[lineIndexOf(lines, offset)];
  const marker = line.lineMarker;
  if (!marker.kind || offset < line.start + marker.markerLength) return undefined;
  if (line.text.length === marker.markerLength) {
    const edits = [{ start: line.start, end: line.start + marker.markerLength, text: '' }];
    const result = applyEdits({ value, start: offset, end: offset }, edits);
    return { ...renumbered({ ...result, start: line.start, end: line.start }) };
  }
  const next = marker.kind === 'number' ? `${marker.number + 1}. ` : firstMarker(marker.kind);
  const inserted = applyEdits({ value, start: offset, end: offset }, [{ start: offset, end: offset, text: `\n${next}` }]);
  return renumbered(inserted);
}

export function removeListMarker(value: TextValue, offset: number): TextSelection | undefined {
  const lines = splitLines(value.content);
  const line = lines[lineIndexOf(lines, offset)];
  if (!line.lineMarker.kind || offset !== line.start + line.lineMarker.markerLength) return undefined;
  const result = applyEdits({ value, start: offset, end: offset }, [
    { start: line.start, end: line.start + line.lineMarker.markerLength, text: '' },
  ]);
  return renumbered({ ...result, start: line.start, end: line.start });
}

function replaceChar(value: TextValue, offset: number, char: string): TextValue {
  return replaceRanges(value, [{ start: offset, end: offset + 1, text: char }]);
}

export function toggleListCheck(value: TextValue, lineStart: number): TextValue | undefined {
  const lines = splitLines(value.content);
  const index = lines.findIndex((line) => line.start === lineStart);
  if (index === -1) return undefined;
  const line = lines[index];
  if (line.lineMarker.kind === 'check') return replaceChar(value, line.start, line.lineMarker.checked ? '☐' : '☑');
  if (line.lineMarker.kind !== 'radio' || line.lineMarker.checked) return undefined;
  let from = index;
  while (from > 0 && lines[from - 1].lineMarker.kind === 'radio') from--;
  let to = index;
  while (to < lines.length - 1 && lines[to + 1].lineMarker.kind === 'radio') to++;
  const edits: TextEdit[] = [{ start: line.start, end: line.start + 1, text: '◉' }];
  for (let i = from; i <= to; i++) {
    if (i !== index && lines[i].lineMarker.checked) edits.push({ start: lines[i].start, end: lines[i].start + 1, text: '○' });
  }
  return replaceRanges(value, edits);
}

/** "insert", "delete" or "action": how an input event groups into undo steps. */
export function inputKind(inputType: string): 'insert' | 'delete' | 'action' {
  if (inputType === 'insertText' || inputType === 'insertCompositionText' || inputType === 'insertReplacementText') {
    return 'insert';
  }
  if (inputType.startsWith('delete') && inputType !== 'deleteByCut' && inputType !== 'deleteByDrag') return 'delete';
  return 'action';
}
