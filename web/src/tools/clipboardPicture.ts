// The PNG that goes to the clipboard with a copied selection: a single image's asset as PNG (kept
// when it already is one, else decoded and redrawn at full size), or the selection drawn as one
// picture. Browser-only: it uses image decoding and a 2D drawing surface.
import { translate } from '../i18n/translate';
import type { CanvasItem } from '../model/document';
import { itemsBounds } from '../model/geometry';

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
/** A picture larger than this many pixels is not made (browsers refuse such surfaces anyway). */
const MAX_PIXELS = 100_000_000;
/** The rendered selection is at most this wide or high; larger selections are scaled down. */
const MAX_RENDER_SIDE = 8192;

export function isPng(bytes: Uint8Array): boolean {
  return PNG_SIGNATURE.every((byte, i) => bytes[i] === byte);
}

/** Standard base64 of bytes of any length. */
export function base64Of(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

function tooLarge(): Error {
  return new Error(translate('这张图片太大，无法复制到剪贴板。可以右键选择「下载」保存原图。'));
}

async function surfacePng(width: number, height: number, draw: (context: CanvasRenderingContext2D) => void): Promise<Uint8Array> {
  if (width < 1 || height < 1 || width * height > MAX_PIXELS) throw tooLarge();
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw tooLarge();
  draw(context);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw tooLarge();
  return new Uint8Array(await blob.arrayBuffer());
}

/** The asset's bytes as a PNG: unchanged when already PNG, else decoded and redrawn at full size. */
export async function assetAsPng(bytes: Uint8Array, mime = ''): Promise<Uint8Array> {
  if (isPng(bytes)) return bytes;
  let image: ImageBitmap;
  try {
    image = await createImageBitmap(new Blob([bytes as BlobPart], mime ? { type: mime } : undefined));
  } catch {
    throw new Error(translate('无法读取这张图片。'));
  }
  try {
    return await surfacePng(image.width, image.height, (context) => context.drawImage(image, 0, 0));
  } finally {
    image.close();
  }
}

/** Loads the picture of an image item; null when it cannot be shown. */
export type PictureSource = (item: CanvasItem) => Promise<CanvasImageSource | null>;

function shapePath(context: CanvasRenderingContext2D, item: CanvasItem): void {
  const { x, y, width: w, height: h } = item;
  context.beginPath();
  switch (item.shape) {
    case 'ellipse':
      context.ellipse(x + w / 2, y + h / 2, w / 2, h / 2, 0, 0, Math.PI * 2);
      break;
    case 'triangle':
      context.moveTo(x + w / 2, item.flipY ? y + h : y);
      context.lineTo(x + w, item.flipY ? y : y + h);
      context.lineTo(x, item.flipY ? y : y + h);
      context.closePath();
      break;
    case 'diamond':
      context.moveTo(x + w / 2, y);
      context.lineTo(x + w, y + h / 2);
      context.lineTo(x + w / 2, y + h);
      context.lineTo(x, y + h / 2);
      context.closePath();
      break;
    case 'arrow': {
      const axis = item.arrowAxis ?? 'diagonal';
      let [x1, y1, x2, y2] = axis === 'horizontal' ? [x, y + h / 2, x + w, y + h / 2] : axis === 'vertical' ? [x + w / 2, y, x + w / 2, y + h] : [x, y, x + w, y + h];
      if (item.flipX) [x1, x2] = [x2, x1];
      if (item.flipY) [y1, y2] = [y2, y1];
      const angle = Math.atan2(y2 - y1, x2 - x1);
      const head = Math.min(16, Math.hypot(x2 - x1, y2 - y1) / 2);
      context.moveTo(x1, y1);
      context.lineTo(x2, y2);
      context.moveTo(x2 - head * Math.cos(angle - 0.5), y2 - head * Math.sin(angle - 0.5));
      context.lineTo(x2, y2);
      context.lineTo(x2 - head * Math.cos(angle + 0.5), y2 - head * Math.sin(angle + 0.5));
      break;
    }
    case 'path': {
      const points = item.points ?? [];
      const pad = (item.strokeWidth ?? 2) / 2 + 1;
      const iw = Math.max(0, w - 2 * pad);
      const ih = Math.max(0, h - 2 * pad);
      for (let i = 0; i + 1 < points.length; i += 2) {
        const px = x + pad + points[i] * iw;
        const py = y + pad + points[i + 1] * ih;
        if (i === 0) context.moveTo(px, py);
        else context.lineTo(px, py);
      }
      if (points.length === 2) context.lineTo(x + pad + points[0] * iw + 0.01, y + pad + points[1] * ih);
      break;
    }
    default:
      context.rect(x, y, w, h);
  }
}

function wrappedLines(context: CanvasRenderingContext2D, text: string, width: number): string[] {
  const lines: string[] = [];
  for (const paragraph of text.split('\n')) {
    let line = '';
    for (const character of Array.from(paragraph)) {
      if (line !== '' && context.measureText(line + character).width > width) {
        lines.push(line);
        line = character;
      } else line += character;
    }
    lines.push(line);
  }
  return lines;
}

function drawText(context: CanvasRenderingContext2D, item: CanvasItem, text: string, fontSize: number): void {
  const { x, y, width: w, height: h } = item;
  context.save();
  context.beginPath();
  context.rect(x, y, w, h);
  context.clip();
  context.fillStyle = item.textColor ?? '#252a27';
  context.globalAlpha = item.textOpacity ?? 1;
  context.font = `${fontSize}px sans-serif`;
  context.textBaseline = 'top';
  const lineHeight = fontSize * 1.4;
  let top = y + 10;
  for (const line of wrappedLines(context, text, w - 20)) {
    if (top > y + h) break;
    context.fillText(line, x + 10, top);
    top += lineHeight;
  }
  context.restore();
}

/** The items drawn as one picture on white, in stacking order, at most 8192 pixels on a side. */
export async function renderSelectionPng(items: readonly CanvasItem[], picture: PictureSource): Promise<Uint8Array> {
  const bounds = itemsBounds(items);
  if (!bounds) throw tooLarge();
  const scale = Math.min(1, MAX_RENDER_SIDE / Math.max(bounds.width, bounds.height));
  const width = Math.max(1, Math.ceil(bounds.width * scale));
  const height = Math.max(1, Math.ceil(bounds.height * scale));
  const pictures = new Map<string, CanvasImageSource | null>();
  for (const item of items) {
    if (item.type === 'image' && item.assetId) pictures.set(item.id, await picture(item).catch(() => null));
  }
  return surfacePng(width, height, (context) => {
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, width, height);
    context.scale(scale, scale);
    context.translate(-bounds.x, -bounds.y);
    for (const item of items) {
      context.save();
      if (item.type === 'shape') {
        shapePath(context, item);
        if (item.shape !== 'arrow' && item.shape !== 'path' && item.fill && item.fill !== 'none') {
          context.globalAlpha = item.fillOpacity ?? 1;
          context.fillStyle = item.fill;
          context.fill();
        }
        context.globalAlpha = item.strokeOpacity ?? 1;
        context.strokeStyle = item.stroke ?? '#526fe8';
        context.lineWidth = item.strokeWidth ?? 2;
        context.lineCap = 'round';
        context.lineJoin = 'round';
        context.stroke();
      } else if (item.type === 'image' && pictures.get(item.id)) {
        context.drawImage(pictures.get(item.id) as CanvasImageSource, item.x, item.y, item.width, item.height);
      } else {
        context.fillStyle = item.type === 'text' && item.fill && item.fill !== 'none' ? item.fill : '#f4f6f5';
        context.globalAlpha = item.fillOpacity ?? 1;
        context.fillRect(item.x, item.y, item.width, item.height);
        context.globalAlpha = 1;
        context.strokeStyle = '#dfe5e1';
        context.lineWidth = 1;
        context.strokeRect(item.x, item.y, item.width, item.height);
        const text = item.type === 'link' ? [item.linkTitle || item.title, item.url].filter(Boolean).join('\n') : item.content || item.title;
        drawText(context, item, text ?? '', item.fontSize ?? (item.type === 'text' && item.textStyle === 'plain' ? 24 : 15));
      }
      context.restore();
    }
  });
}
