// File names the interface offers for canvas packages and media files. Names fit Linux file
// systems: no "/" or control characters, at most 255 bytes in UTF-8, cut between code points.
import type { CanvasItem } from '../../base/model/document';
import { translate } from '../../base/i18n/translate';

export const PACKAGE_EXTENSION = 'kdawn';
/** Longest file name (in UTF-8 bytes) a Linux file system takes. */
export const NAME_MAX_BYTES = 255;
/** The base of a media file name is cut to this many characters before its extension is looked at. */
export const MEDIA_BASE_CHARACTERS = 120;

// Characters other systems refuse in file names, and the control characters.
// eslint-disable-next-line no-control-regex
const UNSAFE = /[<>:"/\\|?*\u0000-\u001f]/g;

const encoder = new TextEncoder();

function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** The longest start of `text` that takes at most `maxBytes` in UTF-8, never splitting a code point. */
export function cutToBytes(text: string, maxBytes: number): string {
  if (utf8Length(text) <= maxBytes) return text;
  let out = '';
  let used = 0;
  for (const point of text) {
    const size = utf8Length(point);
    if (used + size > maxBytes) break;
    out += point;
    used += size;
  }
  return out;
}

/** `base` cut so that base, "." and the extension fit in one file name. */
function fitName(base: string, extension: string): string {
  const suffix = extension === '' ? '' : `.${extension}`;
  return cutToBytes(base, NAME_MAX_BYTES - utf8Length(suffix)) + suffix;
}

/** The file name a canvas package is offered under: the canvas name made safe, then ".kdawn". */
export function packageFileName(canvasName: string): string {
  return fitName(canvasName.replace(UNSAFE, '_'), PACKAGE_EXTENSION);
}

/** Whether the path's last component ends with ".kdawn" (any case). */
export function hasPackageExtension(path: string): boolean {
  return new RegExp(`\\.${PACKAGE_EXTENSION}$`, 'i').test(path);
}

/** The chosen package path with ".kdawn" added when the user left it out. */
export function withPackageExtension(path: string): string {
  return hasPackageExtension(path) ? path : `${path}.${PACKAGE_EXTENSION}`;
}

/** The lower-cased last extension of an asset id, "" without one. */
export function assetExtension(assetId: string | undefined): string {
  if (!assetId) return '';
  const dot = assetId.lastIndexOf('.');
  return dot < 0 ? '' : assetId.slice(dot + 1).toLowerCase();
}

// White space and dots at either end.
const EDGES = /^[\s.]+|[\s.]+$/gu;
const TRAILING_EXTENSION = /\.[A-Za-z0-9]{1,5}$/;

function fallbackBase(type: CanvasItem['type']): string {
  if (type === 'image') return translate('图片');
  if (type === 'video') return translate('视频');
  if (type === 'audio') return translate('音频');
  return 'KelpDawn';
}

/** The file name offered or used for an item's media: its name or title made safe, then the asset's extension. */
export function mediaFileName(item: Pick<CanvasItem, 'type' | 'assetId' | 'assetName' | 'title'>): string {
  const extension = assetExtension(item.assetId);
  let base = item.assetName || item.title || '';
  base = base.replace(UNSAFE, '_').replace(EDGES, '');
  base = Array.from(base).slice(0, MEDIA_BASE_CHARACTERS).join('');
  base = base.replace(TRAILING_EXTENSION, '');
  if (base === '') base = fallbackBase(item.type);
  return fitName(base, extension);
}
