// Dropped and pasted content: reading a drag-and-drop data transfer into content entries, and
// turning entries, imported assets and copied items into board items and their places.
import { newNote } from '../../base/defaults/newItems';
import { translate } from '../../base/i18n/translate';
import { mediaKind, newId, newLink, normalizeLinkUrl, nowIso, utf8Length, type CanvasItem, type Point } from '../../base/model/document';
import { itemsBounds } from '../../base/model/geometry';
import { duplicateItems } from './arrange';

export type ContentEntry =
  | { kind: 'image'; url: string; title?: string; sourceUrl?: string }
  | { kind: 'link'; url: string; title?: string }
  | { kind: 'text'; text: string }
  | { kind: 'file'; name: string; dataUrl: string };

/** What the import commands reply for one stored medium. */
export interface ImportedAsset {
  id: string;
  name: string;
  mime: string;
  size: number;
  width?: number;
  height?: number;
}

/** The part of a `DataTransfer` the reader uses. */
export interface DropData {
  readonly types: readonly string[];
  getData(type: string): string;
}

export const MAX_DROP_ENTRIES = 100;
export const MAX_PLACED_ENTRIES = 50;
export const MAX_ADDRESS_BYTES = 8192;
export const MAX_DATA_IMAGE_BYTES = 64 * 1024 * 1024;
const GRID_X = 390;
const GRID_Y = 340;

const DROP_TYPES = ['files', 'text/html', 'text/uri-list', 'text/plain', 'text/x-moz-url'];
const IMAGE_DATA_URL = /^data:image\/(png|jpeg|webp|gif|avif|bmp);base64,/i;
const IMAGE_PATH = /\.(png|jpe?g|webp|gif|avif|bmp)$/i;
const REFUSED_SCHEME = /^(javascript|vbscript|file|blob|data|https?):/i;
const DATA_EXTENSIONS: Record<string, string> = { png: 'png', jpeg: 'jpg', webp: 'webp', gif: 'gif', avif: 'avif', bmp: 'bmp' };

export function hasDropContent(data: Pick<DropData, 'types'>): boolean {
  return Array.from(data.types).some((type) => DROP_TYPES.includes(type.toLowerCase()));
}

/** The normalised http(s) address of the text (relative to the base when given), or null. */
export function validWebAddress(text: string, base?: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  try {
    const url = base ? new URL(trimmed, base) : new URL(trimmed);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    if (url.username !== '' || url.password !== '') return null;
    return utf8Length(url.href) <= MAX_ADDRESS_BYTES ? url.href : null;
  } catch {
    return null;
  }
}

/** White space collapsed, trimmed, at most 200 characters; undefined when empty. */
export function entryTitle(text: string | null | undefined): string | undefined {
  const title = Array.from((text ?? '').replace(/\s+/g, ' ').trim()).slice(0, 200).join('');
  return title === '' ? undefined : title;
}

export function isImageDataUrl(text: string): boolean {
  return IMAGE_DATA_URL.test(text);
}

function addressEntry(url: string, title?: string): ContentEntry {
  if (isImageDataUrl(url)) return { kind: 'image', url, ...(title ? { title } : {}) };
  let path: string;
  try {
    path = new URL(url).pathname;
  } catch {
    path = '';
  }
  return IMAGE_PATH.test(path) ? { kind: 'image', url, ...(title ? { title } : {}) } : { kind: 'link', url, ...(title ? { title } : {}) };
}

function mozPairs(text: string): [string, string][] {
  const lines = text.split(/\r?\n/);
  const pairs: [string, string][] = [];
  for (let i = 0; i < lines.length; i += 2) {
    const address = lines[i].trim();
    if (address !== '') pairs.push([address, lines[i + 1] ?? '']);
  }
  return pairs;
}

function fromHtml(html: string): ContentEntry[] {
  const source = /^SourceURL:(.*)$/im.exec(html);
  const page = source ? validWebAddress(source[1]) ?? undefined : undefined;
  const document = new DOMParser().parseFromString(html, 'text/html');
  const baseHref = document.querySelector('base[href]')?.getAttribute('href');
  const base = (baseHref && validWebAddress(baseHref, page)) || page;
  const images: ContentEntry[] = [];
  for (const img of Array.from(document.querySelectorAll('img'))) {
    const src = (img.getAttribute('src') ?? '').trim();
    const url = isImageDataUrl(src) ? src : validWebAddress(src, base);
    if (!url) continue;
    const anchor = img.closest('a[href]');
    const linked = anchor ? validWebAddress(anchor.getAttribute('href') ?? '', base) : null;
    const sourceUrl = linked ?? page;
    const title = entryTitle(img.getAttribute('alt')) ?? entryTitle(img.getAttribute('title'));
    images.push({ kind: 'image', url, ...(title ? { title } : {}), ...(sourceUrl ? { sourceUrl } : {}) });
  }
  if (images.length > 0) return images;
  const links: ContentEntry[] = [];
  for (const anchor of Array.from(document.querySelectorAll('a[href]'))) {
    const url = validWebAddress(anchor.getAttribute('href') ?? '', base);
    if (!url) continue;
    links.push(addressEntry(url, entryTitle(anchor.textContent) ?? entryTitle(anchor.getAttribute('title'))));
  }
  return links;
}

function fromUriList(list: string, moz: string): ContentEntry[] {
  const titles = new Map<string, string>();
  for (const [address, title] of mozPairs(moz)) {
    const url = validWebAddress(address);
    if (url && !titles.has(url)) titles.set(url, title);
  }
  const entries: ContentEntry[] = [];
  for (const line of list.split(/\r?\n/)) {
    const trimmed = line.trim();
    if (trimmed === '' || trimmed.startsWith('#')) continue;
    const url = isImageDataUrl(trimmed) ? trimmed : validWebAddress(trimmed);
    if (url) entries.push(addressEntry(url, entryTitle(titles.get(url))));
  }
  return entries;
}

function fromPlainText(text: string): ContentEntry[] {
  const trimmed = text.trim();
  if (trimmed === '') return [];
  const lines = trimmed.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
  const addresses = lines.map((line) => (isImageDataUrl(line) ? line : validWebAddress(line)));
  if (addresses.every((address) => address !== null)) return addresses.map((address) => addressEntry(address as string));
  if (REFUSED_SCHEME.test(trimmed)) return [];
  return [{ kind: 'text', text: trimmed }];
}

function unique(entries: ContentEntry[]): ContentEntry[] {
  const seen = new Set<string>();
  const result: ContentEntry[] = [];
  for (const entry of entries) {
    const key = entry.kind === 'text' ? `t:${entry.text}` : entry.kind === 'file' ? `f:${entry.dataUrl}` : `u:${entry.url}`;
    if (seen.has(key)) continue;
    seen.add(key);
    result.push(entry);
    if (result.length === MAX_DROP_ENTRIES) break;
  }
  return result;
}

/** The content entries of a drop: the first rule that yields entries decides. */
export function readDropContent(data: DropData): ContentEntry[] {
  const types = new Set(Array.from(data.types, (type) => type.toLowerCase()));
  const get = (type: string) => (types.has(type) ? data.getData(type) ?? '' : '');
  const html = get('text/html');
  if (html.trim() !== '') {
    const entries = fromHtml(html);
    if (entries.length > 0) return unique(entries);
  }
  const moz = get('text/x-moz-url');
  const list = get('text/uri-list');
  if (list.trim() !== '') {
    const entries = fromUriList(list, moz);
    if (entries.length > 0) return unique(entries);
  }
  if (moz.trim() !== '') {
    const entries: ContentEntry[] = [];
    for (const [address, title] of mozPairs(moz)) {
      const url = validWebAddress(address);
      if (url) entries.push(addressEntry(url, entryTitle(title)));
    }
    if (entries.length > 0) return unique(entries);
  }
  return unique(fromPlainText(get('text/plain')));
}

// ---------------------------------------------------------------------------------------------
// Placing

export function gridPoint(point: Point, n: number): Point {
  return { x: point.x + (n % 3) * GRID_X, y: point.y + Math.floor(n / 3) * GRID_Y };
}

function stem(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? name;
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

/** The board item of one imported asset at its grid place; its aspect ratio from `ratio`. */
export function mediaItemFor(asset: ImportedAsset, point: Point, ratio?: number): CanvasItem {
  const kind = mediaKind(asset.name, asset.mime);
  if (!kind) throw new Error(translate('不支持的文件：{v0}', { v0: asset.name }));
  const r = kind === 'image' ? (ratio && Number.isFinite(ratio) && ratio > 0 ? ratio : 1.5) : 16 / 10;
  const width = Math.min(360, 300 * Math.max(0.5, r), 700 * r);
  const height = kind === 'audio' ? 104 : width / r + (kind === 'video' ? 29 : 0);
  return {
    id: newId(),
    type: kind,
    title: stem(asset.name),
    x: point.x,
    y: point.y,
    width,
    height,
    assetId: asset.id,
    assetName: asset.name,
    mime: asset.mime,
    createdAt: nowIso(),
  };
}

/** Measures an image the import could not size; resolves undefined when it cannot (or not in 3 s). */
export type MeasureImage = (asset: ImportedAsset) => Promise<number | undefined>;

export async function mediaItemsFor(assets: readonly ImportedAsset[], point: Point, measure?: MeasureImage): Promise<CanvasItem[]> {
  const items: CanvasItem[] = [];
  for (const [n, asset] of assets.entries()) {
    let ratio: number | undefined;
    if (asset.width && asset.height) ratio = asset.width / asset.height;
    else if (measure && mediaKind(asset.name, asset.mime) === 'image') ratio = await measure(asset).catch(() => undefined);
    items.push(mediaItemFor(asset, gridPoint(point, n), ratio));
  }
  return items;
}

/** The native import commands the placement uses. */
export interface EntryImporter {
  importRemoteImage(url: string): Promise<ImportedAsset>;
  importBytes(bytes: Uint8Array, name: string): Promise<ImportedAsset>;
  measure?: MeasureImage;
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Decodes an image data URL of the six raster types within the size limit. */
export function decodeImageDataUrl(url: string): { bytes: Uint8Array; extension: string } {
  const match = IMAGE_DATA_URL.exec(url);
  if (!match) throw new Error(translate('不支持这类网页图片。'));
  const base64Limit = Math.ceil(MAX_DATA_IMAGE_BYTES / 3) * 4;
  if (url.length > base64Limit + 200) throw new Error(translate('图片不能超过 64 MB。'));
  const payload = url.slice(match[0].length).replace(/\s+/g, '');
  let binary: string;
  try {
    binary = atob(payload);
  } catch {
    throw new Error(translate('不支持这类网页图片。'));
  }
  if (binary.length > MAX_DATA_IMAGE_BYTES) throw new Error(translate('图片不能超过 64 MB。'));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return { bytes, extension: DATA_EXTENSIONS[match[1].toLowerCase()] };
}

function isWebAddress(url: string): boolean {
  return /^https?:/i.test(url);
}

async function importImageEntry(entry: Extract<ContentEntry, { kind: 'image' }>, importer: EntryImporter): Promise<ImportedAsset> {
  if (isWebAddress(entry.url)) return importer.importRemoteImage(entry.url);
  const { bytes, extension } = decodeImageDataUrl(entry.url);
  return importer.importBytes(bytes, `网页图片.${extension}`);
}

export interface Placement {
  items: CanvasItem[];
  messages: string[];
}

/** Items for the first 50 entries in a grid from the point, with the messages of what failed. */
export async function placeContentEntries(entries: readonly ContentEntry[], point: Point, importer: EntryImporter): Promise<Placement> {
  const items: CanvasItem[] = [];
  const messages: string[] = [];
  for (const [n, entry] of entries.slice(0, MAX_PLACED_ENTRIES).entries()) {
    const at = gridPoint(point, n);
    if (entry.kind === 'text') {
      items.push(newNote(entry.text, at));
    } else if (entry.kind === 'link') {
      const link = newLink(entry.url, at);
      items.push(entry.title ? { ...link, title: entry.title } : link);
    } else if (entry.kind === 'image') {
      try {
        const asset = await importImageEntry(entry, importer);
        const [item] = await mediaItemsFor([asset], at, importer.measure);
        if (entry.title) item.title = entry.title;
        // A data-URL picture keeps only the page it came from, never its own (huge) address.
        const url = isWebAddress(entry.url) ? entry.sourceUrl ?? entry.url : entry.sourceUrl;
        if (url) item.url = url;
        items.push(item);
      } catch (error) {
        const page = entry.sourceUrl ?? (isWebAddress(entry.url) ? entry.url : undefined);
        if (page) {
          const link = newLink(page, at);
          items.push(entry.title ? { ...link, title: entry.title } : link);
          messages.push(translate('图片未能下载，已保留链接。{v0}', { v0: errorText(error) }));
        } else {
          messages.push(translate('图片未能导入。{v0}', { v0: errorText(error) }));
        }
      }
    }
  }
  if (entries.length > MAX_PLACED_ENTRIES) messages.push(translate('一次最多收集 50 项，剩余内容请分批拖入。'));
  return { items, messages };
}

/** A pasted text: a link for an address, a note otherwise; nothing for blank text. */
export function pasteText(text: string, point: Point): CanvasItem | null {
  if (text.trim() === '') return null;
  const address = normalizeLinkUrl(text);
  return address ? newLink(address, point) : newNote(text, point);
}

/** Copies of the items (as duplicates) moved together so their bounding box starts at the point. */
export function pastePlacement(items: readonly CanvasItem[], point: Point): CanvasItem[] {
  if (items.length === 0) return [];
  const copies = duplicateItems(items, items.map((item) => item.id)).items.slice(items.length);
  const bounds = itemsBounds(copies);
  if (!bounds) return [];
  const dx = point.x - bounds.x;
  const dy = point.y - bounds.y;
  return copies.map((copy) => ({ ...copy, x: copy.x + dx, y: copy.y + dy }));
}
