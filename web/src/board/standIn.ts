// The board's stand-in layer: items near the view that are not mounted (yet) drawn on one 2D
// canvas — while the zoom changes and while the mounted set catches up with the culling — so the
// board never shows a hole. Shapes, pen strokes and pictures are drawn as the items show them;
// texts too once they are large enough to read, and as lines of their colour below that.
import { withOpacity, ITEM_DEFAULTS, type CanvasItem, type Viewport } from '../model/document';
import { arrowEndpoints, drawSmoothPath, pathPoints } from '../model/geometry';

export interface StandInLook {
  surface: string;
  text: string;
  muted: string;
  soft: string;
  font: string;
  dark: boolean;
}

const NOTE_BACKGROUNDS: Record<string, [string, string]> = {
  yellow: ['#fff9df', '#3d3826'],
  blue: ['#edf3ff', '#26364d'],
  green: ['#edf7f0', '#283d33'],
  pink: ['#fff0f2', '#412c36'],
};

/** The colours and font of the board element's theme. */
export function readStandInLook(board: Element): StandInLook {
  const style = getComputedStyle(board);
  const value = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    surface: value('--board-surface', '#ffffff'),
    text: value('--board-text', '#25282d'),
    muted: value('--board-muted', '#737e77'),
    soft: value('--board-accent-soft', '#e4f4eb'),
    font: style.fontFamily || 'sans-serif',
    dark: document.documentElement.dataset.theme === 'dark',
  };
}

/** Smallest text, in screen pixels, drawn as letters rather than as lines. */
const READABLE_PX = 6;

type Context = CanvasRenderingContext2D;
type Picture = (item: CanvasItem) => CanvasImageSource | null;

/**
 * Draws the items (in their order) for the viewport on a canvas covering the board, `scale`
 * device pixels per board pixel.
 */
export function drawStandIns(
  context: Context,
  items: readonly CanvasItem[],
  viewport: Viewport,
  scale: number,
  look: StandInLook,
  picture: Picture,
): void {
  const z = viewport.zoom;
  context.setTransform(scale * z, 0, 0, scale * z, scale * viewport.x, scale * viewport.y);
  context.lineJoin = 'round';
  context.lineCap = 'round';
  for (const item of items) {
    if (Math.max(item.width, item.height) * z < 1) continue;
    switch (item.type) {
      case 'shape':
        drawShape(context, item);
        break;
      case 'text':
        drawText(context, item, z, look);
        break;
      case 'link':
        drawCard(context, item, look.surface);
        drawLines(context, item, item.title || item.url || '', 15, 14, 10 + 30, z, look.text, look);
        break;
      case 'image': {
        const source = picture(item);
        if (source) drawCover(context, item, source);
        else fillRect(context, item, look.soft);
        break;
      }
      case 'video':
        fillRect(context, item, '#000000');
        break;
      default:
        drawCard(context, item, look.surface);
    }
  }
}

function fillRect(context: Context, item: CanvasItem, colour: string): void {
  context.fillStyle = colour;
  context.fillRect(item.x, item.y, item.width, item.height);
}

function drawCard(context: Context, item: CanvasItem, colour: string): void {
  context.fillStyle = colour;
  context.beginPath();
  context.roundRect(item.x, item.y, item.width, item.height, 7);
  context.fill();
}

function drawCover(context: Context, item: CanvasItem, source: CanvasImageSource): void {
  const sw = (source as HTMLImageElement).naturalWidth || (source as ImageBitmap).width;
  const sh = (source as HTMLImageElement).naturalHeight || (source as ImageBitmap).height;
  if (!sw || !sh) return;
  // The picture covers the box, centred and cropped.
  const s = Math.max(item.width / sw, item.height / sh);
  const cw = item.width / s;
  const ch = item.height / s;
  context.drawImage(source, (sw - cw) / 2, (sh - ch) / 2, cw, ch, item.x, item.y, item.width, item.height);
}

function drawShape(context: Context, item: CanvasItem): void {
  const w = item.width;
  const h = item.height;
  const sw = item.strokeWidth ?? ITEM_DEFAULTS.strokeWidth;
  const p = sw / 2 + 1;
  const stroke = item.stroke ?? ITEM_DEFAULTS.shapeStroke;
  const fill = item.fill ?? ITEM_DEFAULTS.shapeFill;
  const x = item.x;
  const y = item.y;
  context.beginPath();
  let filled = true;
  switch (item.shape) {
    case 'ellipse':
      context.ellipse(x + w / 2, y + h / 2, Math.max(1, w / 2 - p), Math.max(1, h / 2 - p), 0, 0, Math.PI * 2);
      break;
    case 'triangle':
      context.moveTo(x + w / 2, y + p);
      context.lineTo(x + w - p, y + h - p);
      context.lineTo(x + p, y + h - p);
      context.closePath();
      break;
    case 'diamond':
      context.moveTo(x + w / 2, y + p);
      context.lineTo(x + w - p, y + h / 2);
      context.lineTo(x + w / 2, y + h - p);
      context.lineTo(x + p, y + h / 2);
      context.closePath();
      break;
    case 'arrow': {
      filled = false;
      const line = arrowEndpoints(item);
      context.moveTo(x + line.x1, y + line.y1);
      context.lineTo(x + line.x2, y + line.y2);
      const angle = Math.atan2(line.y2 - line.y1, line.x2 - line.x1);
      const head = 3 * sw;
      for (const side of [-0.55, 0.55]) {
        context.moveTo(x + line.x2, y + line.y2);
        context.lineTo(x + line.x2 - head * Math.cos(angle + side), y + line.y2 - head * Math.sin(angle + side));
      }
      break;
    }
    case 'path': {
      filled = false;
      const points = pathPoints(item).map((point) => ({ x: x + point.x, y: y + point.y }));
      drawSmoothPath(context, points);
      break;
    }
    default:
      context.roundRect(x + p, y + p, Math.max(1, w - 2 * p), Math.max(1, h - 2 * p), 3);
  }
  if (filled && fill !== 'none') {
    context.fillStyle = withOpacity(fill, item.fillOpacity ?? 1);
    context.fill();
  }
  if (stroke !== 'none') {
    context.strokeStyle = withOpacity(stroke, item.strokeOpacity ?? 1);
    context.lineWidth = sw;
    context.stroke();
  }
}

function drawText(context: Context, item: CanvasItem, z: number, look: StandInLook): void {
  const plain = item.textStyle === 'plain';
  const colour = item.textColor !== undefined ? withOpacity(item.textColor, item.textOpacity ?? 1) : look.text;
  const content = item.content ?? '';
  if (plain) {
    const size = item.fontSize ?? ITEM_DEFAULTS.plainFontSize;
    drawLines(context, item, content, size, 0, 0, z, colour, look, 1.4);
    return;
  }
  let background = look.surface;
  const named = NOTE_BACKGROUNDS[item.color ?? ''];
  if (item.fill !== undefined && item.fill !== 'none') background = withOpacity(item.fill, item.fillOpacity ?? 1);
  else if (named) background = named[look.dark ? 1 : 0];
  drawCard(context, item, background);
  const size = item.fontSize ?? ITEM_DEFAULTS.noteFontSize;
  drawLines(context, item, item.title || '', 12, 14, 10, z, look.muted, look, 1.2);
  drawLines(context, item, content, size, 14, 10 + 18, z, colour, look, 1.8);
}

// Text laid out once per item and text: greedy wrapping by characters at the box's width.
const layouts = new WeakMap<CanvasItem, Map<string, string[]>>();

function wrap(context: Context, item: CanvasItem, text: string, width: number, font: string): string[] {
  let perItem = layouts.get(item);
  if (!perItem) layouts.set(item, (perItem = new Map()));
  const key = `${font}|${width}|${text}`;
  const known = perItem.get(key);
  if (known) return known;
  const lines: string[] = [];
  for (const paragraph of text.split('\n')) {
    let line = '';
    for (const ch of paragraph) {
      if (line !== '' && context.measureText(line + ch).width > width) {
        lines.push(line);
        line = '';
      }
      line += ch;
    }
    lines.push(line);
  }
  perItem.set(key, lines);
  return lines;
}

function drawLines(
  context: Context,
  item: CanvasItem,
  text: string,
  size: number,
  inset: number,
  top: number,
  z: number,
  colour: string,
  look: StandInLook,
  spacing = 1.5,
): void {
  if (!text) return;
  const width = Math.max(1, item.width - 2 * inset);
  const lineHeight = size * spacing;
  const room = Math.max(1, Math.floor((item.height - top - (inset ? 12 : 0) + 0.01) / lineHeight));
  context.fillStyle = colour;
  if (size * z < READABLE_PX) {
    // Too small to read: one bar per line of text, as long as the line is.
    const perLine = Math.max(1, Math.floor(width / (size * 0.55)));
    let row = 0;
    for (const paragraph of text.split('\n')) {
      const count = Math.max(1, Math.ceil(paragraph.length / perLine));
      for (let k = 0; k < count && row < room; k++, row++) {
        const share = Math.min(1, (paragraph.length - k * perLine) / perLine);
        if (share > 0) context.fillRect(item.x + inset, item.y + top + row * lineHeight + size * 0.3, width * share, size * 0.6);
      }
      if (row >= room) break;
    }
    return;
  }
  const font = `${size}px ${look.font}`;
  context.font = font;
  context.textBaseline = 'top';
  const lines = wrap(context, item, text, width, font);
  context.save();
  context.beginPath();
  context.rect(item.x, item.y, item.width, item.height);
  context.clip();
  const offset = (lineHeight - size) / 2;
  for (let row = 0; row < Math.min(room, lines.length); row++) {
    context.fillText(lines[row], item.x + inset, item.y + top + row * lineHeight + offset);
  }
  context.restore();
}
