// Recognising a welcome canvas nobody has touched: its items, stripped of what differs between
// two builds (ids, creation times, asset and group ids), must equal a fresh build in one of the
// interface languages, with the pictures that were imported. Moving, resizing, editing, adding or
// removing anything, or renaming the canvas, makes it an ordinary canvas.
import { LANGUAGES, type Language } from '../../base/i18n/languages';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { buildWelcomeCanvas, type WelcomeAssets } from './build';
import { buildEarlierWelcome, EARLIER_PHOTOS, type EarlierPhotos } from './earlier';
import { WELCOME_CARDS, WELCOME_IMAGES, WELCOME_NAMES } from './texts';

/** Key-sorted JSON, so a document that went through a store that reorders keys still matches. */
function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>)
      .filter(([, v]) => v !== undefined)
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${canonicalJson(v)}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

/** The items with what two builds never share replaced by markers of its presence. */
export function itemsFingerprint(items: readonly CanvasItem[]): string {
  return canonicalJson(
    items.map((item) => {
      const { id: _id, createdAt: _createdAt, assetId, groupId, ...rest } = item;
      const kept: Record<string, unknown> = rest;
      if (item.type === 'shape') delete kept.title;
      if (assetId !== undefined) kept.asset = true;
      if (groupId !== undefined) kept.group = true;
      return kept;
    }),
  );
}

const fingerprints = new Map<string, string>();

function remembered(key: string, build: () => readonly CanvasItem[]): string {
  let fingerprint = fingerprints.get(key);
  if (fingerprint === undefined) {
    fingerprint = itemsFingerprint(build());
    fingerprints.set(key, fingerprint);
  }
  return fingerprint;
}

function currentWelcome(language: Language, assetNames: ReadonlySet<string>): string {
  const assets: WelcomeAssets = {};
  for (const card of WELCOME_CARDS) {
    const image = WELCOME_IMAGES[card];
    if (assetNames.has(image.file)) assets[card] = { id: 'asset', name: image.file, mime: image.mime };
  }
  const key = `current:${language}:${Object.keys(assets).join(',')}`;
  return remembered(key, () => buildWelcomeCanvas(language, { assets }).items);
}

function earlierWelcome(language: Language, assetNames: ReadonlySet<string>): string {
  const photos: EarlierPhotos = EARLIER_PHOTOS.map((photo) => assetNames.has(photo.file));
  const key = `earlier:${language}:${photos.map(Number).join('')}`;
  return remembered(key, () => buildEarlierWelcome(language, photos));
}

/** Whether the canvas is a welcome canvas exactly as it was made. */
export function isPristineWelcome(canvas: Pick<Canvas, 'name' | 'items'>): boolean {
  if (!WELCOME_NAMES.has(canvas.name)) return false;
  const assetNames = new Set(canvas.items.filter((item) => item.assetId !== undefined && item.assetName).map((item) => item.assetName as string));
  const fingerprint = itemsFingerprint(canvas.items);
  for (const language of LANGUAGES) {
    if (currentWelcome(language, assetNames) === fingerprint) return true;
    if (earlierWelcome(language, assetNames) === fingerprint) return true;
  }
  return false;
}

export interface CanvasSummary {
  id: string;
  name: string;
  updatedAt: string;
  itemCount: number;
  pristineWelcome: boolean;
}

export function canvasSummary(canvas: Canvas): CanvasSummary {
  return {
    id: canvas.id,
    name: canvas.name,
    updatedAt: canvas.updatedAt,
    itemCount: canvas.items.length,
    pristineWelcome: isPristineWelcome(canvas),
  };
}
