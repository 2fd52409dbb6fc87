// Media file types and asset identifiers.
import type { Canvas } from './document';

/** File extension to MIME type of the media the board shows. */
export const MEDIA_TYPES: Readonly<Record<string, string>> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  bmp: 'image/bmp',
  avif: 'image/avif',
  webp: 'image/webp',
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  mov: 'video/quicktime',
  webm: 'video/webm',
  ogv: 'video/ogg',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  ogg: 'audio/ogg',
  oga: 'audio/ogg',
  flac: 'audio/flac',
  opus: 'audio/ogg',
};

export type MediaKind = 'image' | 'audio' | 'video';

/** The largest media file the cloud stores, in bytes: an account canvas holds none larger. */
export const MAX_CLOUD_MEDIA_BYTES = 50_000_000;

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'bmp']);
const AUDIO_EXTENSIONS = new Set(['mp3', 'wav', 'm4a', 'aac', 'ogg', 'oga', 'flac', 'opus']);
const VIDEO_EXTENSIONS = new Set(['mp4', 'webm', 'mov', 'm4v', 'ogv']);

/** The lower-cased letters and digits after the last "." at the end of the name, or "". */
export function extensionOf(name: string): string {
  const match = /\.([A-Za-z0-9]+)$/.exec(name);
  return match ? match[1].toLowerCase() : '';
}

/** The MIME type of the name's extension, when it is a known media type. */
export function mimeOf(name: string): string | undefined {
  const extension = extensionOf(name);
  return extension !== '' && Object.prototype.hasOwnProperty.call(MEDIA_TYPES, extension)
    ? MEDIA_TYPES[extension]
    : undefined;
}

/**
 * Which media item a file becomes: an image by MIME type or extension, audio by extension only
 * (an audio extension wins over a video MIME type), video by MIME type or extension; else null.
 */
export function mediaKind(name: string, mime = ''): MediaKind | null {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf('.');
  const extension = dot === -1 ? lower : lower.slice(dot + 1);
  if (mime.startsWith('image/') || IMAGE_EXTENSIONS.has(extension)) return 'image';
  if (AUDIO_EXTENSIONS.has(extension)) return 'audio';
  if (mime.startsWith('video/') || VIDEO_EXTENSIONS.has(extension)) return 'video';
  return null;
}

const CLOUD_ASSET_ID = /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,179}$/;

/** An asset id the cloud service can hold: a safe file name with a known media extension. */
export function isCloudAssetId(value: unknown): value is string {
  return typeof value === 'string' && CLOUD_ASSET_ID.test(value) && mimeOf(value) !== undefined;
}

/** The distinct non-empty asset ids of the canvas's items, in item order. */
export function canvasAssetIds(canvas: Pick<Canvas, 'items'>): string[] {
  const ids = new Set<string>();
  for (const item of canvas.items) {
    if (typeof item.assetId === 'string' && item.assetId !== '') ids.add(item.assetId);
  }
  return [...ids];
}
