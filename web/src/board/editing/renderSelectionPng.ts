// The PNG images a copied selection puts on the clipboard: the selected items drawn into one
// picture, or a single image's asset as PNG.
import { translate } from '../../base/i18n/translate';
import { withOpacity, ITEM_DEFAULTS, type CanvasItem, type TextRun } from '../../base/model/document';
import { arrowEndpoints, drawSmoothPath, itemsBounds, pathPoints, type Rect } from '../../base/model/geometry';
import { runsOf } from '../text/runs';

export const MAX_SIDE = 8192;
export const MAX_PIXELS = 16_000_000;
const FALLBACK_FONT = 'Roboto, "Alibaba PuHuiTi", sans-serif';

export type ReadAsset = (assetId: string) => Promise<Blob>;

/** Pixels per canvas unit: the pictures' own resolution, bounded in side length and area. */
export function selectionScale(bounds: Rect, pictureScales: readonly number[]): number {
  const m = Math.max(1, ...pictureScales);
  return Math.min(m, MAX_SIDE / bounds.width, MAX_SIDE / bounds.height, Math.sqrt(MAX_PIXELS / (bounds.width * bounds.height)));
}

interface Decoded {
  source: CanvasImageSource;
  width: number;
  height: number;
}

/** Frees a decoded bitmap's memory at once instead of when it is collected. */
function release(picture: Decoded): void {
  if ('close' in picture.source) picture.source.close();
}

async function decode(blob: Blob): Promise<Decoded> {
  if (typeof createImageBitmap === 'function') {
    const bitmap = await createImageBitmap(blob);
    return { source: bitmap, width: bitmap.width, height: bitmap.height };
  }
  const url = URL.createObjectURL(blob);
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    return { source: image, width: image.naturalWidth, height: image.naturalHeight };
  } finally {
    URL.revokeObjectURL(url);
  }
}

function uiFont(): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue('--font-ui').trim();
  return value || FALLBACK_FONT;
}

async function loadFaces(font: string, items: readonly CanvasItem[]): Promise<void> {
  if (!document.fonts?.load) return;
  const sample = ['岚苇Aa'];
  for (const item of items) {
    sample.push(item.title, item.content ?? '', item.url ?? '', item.linkDescription ?? '', item.assetName ?? '');
    for (const run of item.textRuns ?? []) sample.push(run.text);
  }
  const text = sample.join('');
  await Promise.all(
    ['', 'bold ', 'italic ', 'italic bold '].map((style) => document.fonts.load(`${style}16px ${font}`, text).catch(() => undefined)),
  );
}

function drawShape(context: CanvasRenderingContext2D, item: CanvasItem): void {
  const w = item.width;
  const h = item.height;
  const sw = item.strokeWidth ?? ITEM_DEFAULTS.strokeWidth;
  const p = sw / 2 + 1;
  const fill = item.fill ?? ITEM_DEFAULTS.shapeFill;
  context.lineWidth = sw;
  context.lineJoin = 'round';
  context.lineCap = 'round';
  context.strokeStyle = withOpacity(item.stroke ?? ITEM_DEFAULTS.shapeStroke, item.strokeOpacity ?? 1);
  context.beginPath();
  let filled = true;
  switch (item.shape) {
    case 'ellipse':
      context.ellipse(w / 2, h / 2, Math.max(1, w / 2 - p), Math.max(1, h / 2 - p), 0, 0, Math.PI * 2);
      break;
    case 'triangle':
      context.moveTo(w / 2, p);
      context.lineTo(w - p, h - p);
      context.lineTo(p, h - p);
      context.closePath();
      break;
    case 'diamond':
      context.moveTo(w / 2, p);
      context.lineTo(w - p, h / 2);
      context.lineTo(w / 2, h - p);
      context.lineTo(p, h / 2);
      context.closePath();
      break;
    case 'arrow': {
      filled = false;
      const { x1, y1, x2, y2 } = arrowEndpoints(item);
      const angle = Math.atan2(y2 - y1, x2 - x1);
      const head = 6 * sw;
      context.moveTo(x1, y1);
      context.lineTo(x2, y2);
      for (const side of [-0.55, 0.55]) {
        context.moveTo(x2, y2);
        context.lineTo(x2 - head * Math.cos(angle + side), y2 - head * Math.sin(angle + side));
      }
      break;
    }
    case 'path':
      filled = false;
      drawSmoothPath(context, pathPoints(item));
      break;
    default:
      context.roundRect(p, p, Math.max(1, w - 2 * p), Math.max(1, h - 2 * p), 3);
  }
  if (filled && fill !== 'none') {
    context.fillStyle = withOpacity(fill, item.fillOpacity ?? 1);
    context.fill();
  }
  context.stroke();
}

function drawCard(context: CanvasRenderingContext2D, item: CanvasItem, font: string): void {
  const plain = item.type === 'text' && item.textStyle === 'plain';
  const padding = plain ? 0 : 16;
  if (!plain) {
    context.fillStyle = withOpacity(item.fill ?? '#ffffff', item.fillOpacity ?? 1);
    context.fillRect(0, 0, item.width, item.height);
  }
  const color = withOpacity(item.textColor ?? '#25282d', item.textOpacity ?? 1);
  context.textBaseline = 'top';
  let top = 0;
  if (!plain) {
    context.fillStyle = color;
    context.font = `bold 15px ${font}`;
    context.fillText(item.title, padding, padding, Math.max(0, item.width - 2 * padding));
    top = padding + 30;
  }
  const size =
    item.type === 'text' ? (item.fontSize ?? (plain ? ITEM_DEFAULTS.plainFontSize : ITEM_DEFAULTS.noteFontSize)) : 14;
  let runs: TextRun[];
  if (item.type === 'text') runs = runsOf(item);
  else if (item.type === 'link') runs = [{ text: [item.url ?? '', item.linkDescription ?? '', item.content ?? ''].filter(Boolean).join('\n') }];
  else runs = [{ text: item.assetName || item.title }];
  let x = padding;
  let y = top;
  const right = item.width - padding;
  for (const run of runs) {
    context.font = `${run.italic ? 'italic ' : ''}${run.bold ? 'bold ' : ''}${size}px ${font}`;
    for (const char of run.text) {
      if (char === '\n') {
        x = padding;
        y += size * 1.5;
        continue;
      }
      const width = context.measureText(char).width;
      if (x + width > right && x > padding) {
        x = padding;
        y += size * 1.5;
      }
      if (run.highlight) {
        context.fillStyle = '#ffec8a';
        context.fillRect(x, y - 0.15 * size, width, 1.35 * size);
      }
      context.fillStyle = color;
      context.fillText(char, x, y);
      const bar = Math.max(1, size / 16);
      if (run.underline) context.fillRect(x, y + size + 1, width, bar);
      if (run.strike) context.fillRect(x, y + 0.55 * size, width, bar);
      x += width;
    }
  }
}

/** A PNG image of the items as the board shows them, at the pictures' own resolution. */
export async function renderSelectionPng(items: readonly CanvasItem[], readAsset: ReadAsset): Promise<Blob> {
  const font = uiFont();
  await loadFaces(font, items);
  const bounds = itemsBounds(items);
  if (!bounds) throw new Error('Canvas unavailable');
  const pictures = new Map<string, Decoded>();
  for (const item of items) {
    if (item.type !== 'image' || !item.assetId || pictures.has(item.assetId)) continue;
    pictures.set(item.assetId, await decode(await readAsset(item.assetId)));
  }
  const scales: number[] = [];
  for (const item of items) {
    const picture = item.type === 'image' && item.assetId ? pictures.get(item.assetId) : undefined;
    if (picture) scales.push(Math.min(picture.width / item.width, picture.height / item.height));
  }
  const r = selectionScale(bounds, scales);
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.ceil(bounds.width * r));
  canvas.height = Math.max(1, Math.ceil(bounds.height * r));
  const context = canvas.getContext('2d');
  if (!context) throw new Error('Canvas unavailable');
  context.scale(r, r);
  context.translate(-bounds.x, -bounds.y);
  for (const item of items) {
    context.save();
    context.translate(item.x, item.y);
    context.beginPath();
    context.rect(0, 0, item.width, item.height);
    context.clip();
    const picture = item.type === 'image' && item.assetId ? pictures.get(item.assetId) : undefined;
    if (picture) {
      const s = Math.min(item.width / picture.width, item.height / picture.height);
      const w = picture.width * s;
      const h = picture.height * s;
      context.drawImage(picture.source, (item.width - w) / 2, (item.height - h) / 2, w, h);
    } else if (item.type === 'shape') {
      drawShape(context, item);
    } else {
      drawCard(context, item, font);
    }
    context.restore();
  }
  pictures.forEach(release);
  const blob = await encodePng(canvas);
  if (!blob) throw new Error('Image encoding failed');
  return blob;
}

function encodePng(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise<Blob | null>((resolve) => {
    try {
      canvas.toBlob(resolve, 'image/png');
    } catch {
      resolve(null);
    }
  });
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function isPng(bytes: Uint8Array): boolean {
  return PNG_SIGNATURE.every((byte, i) => bytes[i] === byte);
}

/** An asset's bytes as a PNG: unchanged when they already are one, else decoded and redrawn at full size. */
export async function assetAsPng(bytes: Uint8Array): Promise<Uint8Array> {
  if (isPng(bytes)) return bytes;
  let picture: Decoded;
  try {
    picture = await decode(new Blob([bytes as BlobPart]));
  } catch {
    throw new Error(translate('无法读取这张图片。'));
  }
  const canvas = document.createElement('canvas');
  canvas.width = picture.width;
  canvas.height = picture.height;
  const context = canvas.getContext('2d');
  context?.drawImage(picture.source, 0, 0);
  release(picture);
  const blob = context ? await encodePng(canvas) : null;
  if (!blob) throw new Error(translate('这张图片太大，无法复制到剪贴板。可以右键选择「下载」保存原图。'));
  return new Uint8Array(await blob.arrayBuffer());
}
