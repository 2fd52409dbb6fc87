// Turning a fetched web page into the preview fields of a link item. Page HTML is untrusted: it is
// only ever parsed with DOMParser into an inert document (no scripts run, nothing loads) and read.
import type { CanvasItem } from '../../base/model/document';
import { cutToCodePoints } from '../../base/model/textLimits';

/** What a page tells about itself; the fetching side may add the imported preview image's asset. */
export interface PageMetadata {
  /** At most 200 characters, white space collapsed. */
  title: string;
  /** At most 800 characters, white space collapsed. */
  description: string;
  /** An absolute http or https address without user name or password. */
  image?: string;
  assetId?: string;
}

const TITLE_CHARACTERS = 200;
const DESCRIPTION_CHARACTERS = 800;
const SNIFF_BYTES = 2_048;

function parseHtml(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

/** The charset named by a Content-Type value ("text/html; charset=gbk" gives "gbk"), or null. */
export function charsetFromContentType(value: string | null | undefined): string | null {
  if (typeof value !== 'string') return null;
  const match = /;\s*charset=["']?([\w.:-]+)/i.exec(value);
  return match ? match[1] : null;
}

function charsetFromMeta(bytes: Uint8Array): string | undefined {
  let head = '';
  const end = Math.min(bytes.length, SNIFF_BYTES);
  for (let index = 0; index < end; index += 1) head += String.fromCharCode(bytes[index]);
  for (const meta of Array.from(parseHtml(head).querySelectorAll('meta'))) {
    const charset = meta.getAttribute('charset');
    if (charset !== null) return charset;
    if (meta.getAttribute('http-equiv')?.toLowerCase() === 'content-type') {
      const named = charsetFromContentType(meta.getAttribute('content'));
      if (named) return named;
    }
  }
  return undefined;
}

function decoderFor(label: string | null | undefined): TextDecoder | undefined {
  if (typeof label !== 'string') return undefined;
  let name = label.trim().toLowerCase();
  if (name === '') return undefined;
  // Pages declaring GB2312 are written in its superset in practice.
  if (name === 'gb2312') name = 'gbk';
  try {
    return new TextDecoder(name);
  } catch {
    return undefined;
  }
}

/**
 * The text of a page's raw bytes: a byte-order mark decides first; otherwise the given charset, the
 * charset the page declares in its first bytes, then UTF-8. Bad bytes become replacement characters.
 */
export function decodePageBytes(input: Uint8Array | ArrayBuffer, charset?: string | null): string {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return new TextDecoder('utf-8').decode(bytes);
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le').decode(bytes);
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be').decode(bytes);
  const decoder = decoderFor(charset) ?? decoderFor(charsetFromMeta(bytes)) ?? new TextDecoder('utf-8');
  return decoder.decode(bytes);
}

function collapse(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

function isPublicWebAddress(url: URL): boolean {
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.username === '' && url.password === '';
}

function resolveImage(raw: string, document: Document, pageUrl: string): string | undefined {
  try {
    const baseHref = document.querySelector('base[href]')?.getAttribute('href');
    const base = baseHref != null ? new URL(baseHref, pageUrl).href : pageUrl;
    const image = new URL(raw, base);
    return isPublicWebAddress(image) ? image.href : undefined;
  } catch {
    return undefined;
  }
}

/** The title, description and preview picture a page declares about itself. */
export function readPageMetadata(html: string, pageUrl: string): PageMetadata {
  const document = parseHtml(html);
  const values = new Map<string, string>();
  for (const meta of Array.from(document.querySelectorAll('meta'))) {
    const key = (meta.getAttribute('property') || meta.getAttribute('name') || '').toLowerCase();
    const value = (meta.getAttribute('content') ?? '').trim();
    if (key !== '' && value !== '' && !values.has(key)) values.set(key, value);
  }
  const first = (...candidates: (string | undefined)[]) =>
    candidates.find((candidate) => candidate !== undefined && candidate.trim() !== '') ?? '';

  const title = first(values.get('og:title'), values.get('twitter:title'), document.title);
  const description = first(values.get('og:description'), values.get('twitter:description'), values.get('description'));
  const imageSource = first(
    values.get('og:image'),
    values.get('twitter:image'),
    values.get('twitter:image:src'),
    document.querySelector('link[rel="image_src"]')?.getAttribute('href')?.trim(),
  );

  const metadata: PageMetadata = {
    title: cutToCodePoints(collapse(title), TITLE_CHARACTERS),
    description: cutToCodePoints(collapse(description), DESCRIPTION_CHARACTERS),
  };
  const image = imageSource === '' ? undefined : resolveImage(imageSource, document, pageUrl);
  if (image) metadata.image = image;
  return metadata;
}

function hostOf(address: string | undefined): string | undefined {
  if (typeof address !== 'string') return undefined;
  try {
    return new URL(address).hostname;
  } catch {
    return undefined;
  }
}

function sameFields(a: CanvasItem, b: CanvasItem, fields: readonly (keyof CanvasItem)[]): boolean {
  return fields.every((field) => a[field] === b[field]);
}

const PREVIEW_FIELDS = ['title', 'linkTitle', 'linkDescription', 'linkPreviewUrl', 'assetId'] as const;

/** Returns `next` when it carries the same values as `item` in the preview fields, else `item`. */
function keepIdentity(item: CanvasItem, next: CanvasItem): CanvasItem {
  return sameFields(item, next, PREVIEW_FIELDS) &&
    Object.keys(next).length === Object.keys(item).length
    ? item
    : next;
}

/**
 * Applies a finished page fetch to the link item, unless the link's address changed meanwhile.
 * A title the user has not changed (empty, the host name, or the previous page title) follows
 * the page's title.
 */
export function applyPageMetadata(item: CanvasItem, fetched: CanvasItem, metadata: PageMetadata): CanvasItem {
  if (item.type !== 'link' || item.url !== fetched.url) return item;
  const untouched =
    item.title === fetched.title &&
    (item.title === '' || item.title === hostOf(item.url) || item.title === item.linkTitle);
  const next: CanvasItem = {
    ...item,
    title: untouched && metadata.title !== '' ? metadata.title : item.title,
    linkTitle: metadata.title,
    linkDescription: metadata.description,
    linkPreviewUrl: item.url,
  };
  if (metadata.assetId !== undefined) next.assetId = metadata.assetId;
  return keepIdentity(item, next);
}

/**
 * Saving an item from the item dialog: when the link's address is unchanged on all sides, the
 * preview that arrived while the dialog was open is kept, and so is a new title the user did not
 * override.
 */
export function keepFreshPreview(edited: CanvasItem, opened: CanvasItem, current: CanvasItem): CanvasItem {
  if (edited.type !== 'link' || edited.url !== opened.url || edited.url !== current.url) return edited;
  const next: CanvasItem = { ...edited, title: edited.title === opened.title ? current.title : edited.title };
  for (const field of ['assetId', 'linkTitle', 'linkDescription', 'linkPreviewUrl'] as const) {
    if (current[field] === undefined) delete next[field];
    else next[field] = current[field];
  }
  return keepIdentity(edited, next);
}
