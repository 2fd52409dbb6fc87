// What the board hands to the native clipboard for a selection: its kind, plain text and HTML,
// the base64 form of its picture, and the messages for the native copy errors.
import { translate } from '../../base/i18n/translate';
import { extensionOf, type CanvasItem } from '../../base/model/document';
import { escapeHtml, hasListMarkers, lineMarkerOf, runsOf, runsToHtml, splitLines } from '../text/runs';
import type { TextRun } from '../../base/model/document';

export type ClipboardKind = 'text' | 'files' | 'image';

export function selectionClipboardKind(items: readonly CanvasItem[]): ClipboardKind {
  if (items.every((item) => item.type === 'text' || item.type === 'link')) return 'text';
  const media = items.every((item) => item.type === 'image' || item.type === 'video' || item.type === 'audio');
  if (media && items.some((item) => item.type === 'video' || item.type === 'audio')) return 'files';
  return 'image';
}

export function selectionPlainText(items: readonly CanvasItem[]): string {
  return items.map((item) => (item.type === 'link' && item.url ? item.url : item.content || item.title)).join('\n\n');
}

function isWebAddress(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

/** The runs of [start, end) of the content. */
function sliceRuns(runs: readonly TextRun[], start: number, end: number): TextRun[] {
  const result: TextRun[] = [];
  let offset = 0;
  for (const run of runs) {
    const from = Math.max(start, offset);
    const to = Math.min(end, offset + run.text.length);
    if (from < to) result.push({ ...run, text: run.text.slice(from - offset, to - offset) });
    offset += run.text.length;
  }
  return result;
}

function itemHtml(item: CanvasItem): string {
  if (item.type === 'link') {
    const url = item.url ?? '';
    const text = escapeHtml(url);
    // Only web addresses become live links; anything else is pasted as text.
    return isWebAddress(url) ? `<p><a href="${text}">${text}</a></p>` : `<p>${text}</p>`;
  }
  const runs = runsOf(item);
  const content = runs.map((run) => run.text).join('');
  if (!hasListMarkers(content)) return `<p>${runsToHtml(runs)}</p>`;
  let html = '';
  let block: 'ol' | 'ul' | 'p' | null = null;
  let lines: string[] = [];
  const flush = () => {
    if (block === 'ol') html += `<ol>${lines.map((line) => `<li>${line}</li>`).join('')}</ol>`;
    else if (block === 'ul') html += `<ul style="list-style:none;padding-left:0">${lines.map((line) => `<li>${line}</li>`).join('')}</ul>`;
    else if (block === 'p') html += `<p>${lines.join('<br>')}</p>`;
    lines = [];
  };
  for (const line of splitLines(content)) {
    const marker = lineMarkerOf(line.text);
    const kind = marker.kind === 'number' ? 'ol' : marker.kind ? 'ul' : 'p';
    if (kind !== block) {
      flush();
      block = kind;
    }
    const start = kind === 'ol' ? line.start + marker.markerLength : line.start;
    lines.push(runsToHtml(sliceRuns(runs, start, line.end)));
  }
  flush();
  return html;
}

export function selectionHtml(items: readonly CanvasItem[]): string {
  return items.map(itemHtml).join('');
}

/** Whether a single image can go to the clipboard as its original file. */
export function copiesOriginal(items: readonly CanvasItem[]): boolean {
  return items.length === 1 && items[0].type === 'image' && !!items[0].assetId && extensionOf(items[0].assetName || items[0].assetId) !== 'avif' && items[0].mime !== 'image/avif';
}

/** The message shown for a failed copy of a single image's original. */
export function copyErrorText(error: string): string {
  if (/media file is missing|no such file|not found|missing/i.test(error)) {
    return translate('这张图片的原图还没有下载到这台设备，请等同步完成后再试。');
  }
  if (/too large/i.test(error)) return translate('这张图片太大，无法复制到剪贴板。可以右键选择「下载」保存原图。');
  return error || translate('复制失败，请重试。');
}

/** Standard base64 of bytes of any length. */
export function base64Of(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}
