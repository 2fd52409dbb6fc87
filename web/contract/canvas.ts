// The shape of a canvas as the interface and the cloud service exchange it: the item kinds, the
// fields of items and canvases, fresh identifiers and the largest canvas the service stores. Only
// the shape: each side validates what it receives with its own checks.

export const ITEM_TYPES = ['image', 'video', 'audio', 'text', 'link', 'shape'] as const;
export type ItemType = (typeof ITEM_TYPES)[number];

export const SHAPE_KINDS = ['rectangle', 'ellipse', 'triangle', 'diamond', 'arrow', 'path'] as const;
export type ShapeKind = (typeof SHAPE_KINDS)[number];

export const ARROW_AXES = ['horizontal', 'vertical', 'diagonal'] as const;
export type ArrowAxis = (typeof ARROW_AXES)[number];

export const TEXT_STYLES = ['plain', 'note'] as const;
export type TextStyle = (typeof TEXT_STYLES)[number];

export interface TextRun {
  text: string;
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  strike?: boolean;
  highlight?: string;
}

export interface Point {
  x: number;
  y: number;
}

/** Pan and zoom of a canvas: finite x and y, zoom above 0. */
export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

/**
 * One board item. Coordinates and sizes are in canvas units, (x, y) is the top-left corner. Fields
 * a kind does not use may still be present; they are kept and not shown.
 */
export interface CanvasItem {
  id: string;
  type: ItemType;
  title: string;
  x: number;
  y: number;
  /** Above 0. */
  width: number;
  /** Above 0. */
  height: number;
  createdAt: string;
  locked?: boolean;
  /** 1 to 128 UTF-16 units. */
  groupId?: string;
  /** Text: the note background class. */
  color?: string;
  /** Text: the text; link: the user's note on it. */
  content?: string;
  /** Text: at most 20,000 runs whose texts joined equal `content`. */
  textRuns?: TextRun[];
  textStyle?: TextStyle;
  /** 8 to 200. */
  fontSize?: number;
  /** "none" or "#rrggbb". */
  textColor?: string;
  /** 0 to 1. */
  textOpacity?: number;
  /** "none" or "#rrggbb". */
  fill?: string;
  /** 0 to 1. */
  fillOpacity?: number;
  /** "none" or "#rrggbb". */
  stroke?: string;
  /** 0 to 1. */
  strokeOpacity?: number;
  /** 1 to 20. */
  strokeWidth?: number;
  shape?: ShapeKind;
  flipX?: boolean;
  flipY?: boolean;
  arrowAxis?: ArrowAxis;
  /** Paths only: 2 to 4,000 numbers within 0..1, x and y alternating. */
  points?: number[];
  url?: string;
  /** At most 8,192 UTF-16 units. */
  linkTitle?: string;
  /** At most 8,192 UTF-16 units. */
  linkDescription?: string;
  /** At most 8,192 UTF-16 units; equal to `url` while the preview is current for that address. */
  linkPreviewUrl?: string;
  /** Letters, digits, "_", "." and "-"; required for audio. */
  assetId?: string;
  assetName?: string;
  mime?: string;
}

export interface Canvas {
  id: string;
  name: string;
  createdAt: string;
  updatedAt: string;
  /** Stacking order: the first item lies at the back. */
  items: CanvasItem[];
  viewport: Viewport;
}

/** A random version 4 UUID in lower-case hyphenated form. */
export function newId(): string {
  const cryptoApi = globalThis.crypto;
  if (typeof cryptoApi.randomUUID === 'function') return cryptoApi.randomUUID();
  const bytes = cryptoApi.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** Largest description of a cloud canvas: its JSON text in UTF-8 (what the native outbox stores). */
export const CLOUD_CANVAS_BYTES = 8_388_608;
