// The workspace document as the interface holds it: plain JSON-shaped values edited immutably.
// Constructors of new canvases and items, normalisation before saving, and the interface's own
// validators. Everything here is pure: no storage, no network, no DOM and no translation state;
// constructors take their display texts from the caller (see base/defaults/newItems.ts).
import { isItemColor } from './colors';
import { isCloudAssetId } from './media';
import { SAVE_LIMITS, cutRuns, cutToBytes, fitsBytes, wellFormed, wellFormedRuns } from './textLimits';
import { ARROW_AXES, CLOUD_CANVAS_BYTES, ITEM_TYPES, SHAPE_KINDS, TEXT_STYLES, newId, type Canvas, type CanvasItem, type Point, type TextRun, type Viewport } from '@kelpdawn/contract';

export * from './colors';
export * from './media';
export * from './textLimits';
// The shape of a canvas, shared with the cloud service.
export { ARROW_AXES, CLOUD_CANVAS_BYTES, ITEM_TYPES, SHAPE_KINDS, TEXT_STYLES, newId } from '@kelpdawn/contract';
export type { ArrowAxis, Canvas, CanvasItem, ItemType, Point, ShapeKind, TextRun, TextStyle, Viewport } from '@kelpdawn/contract';

/** Note background classes named by a text item's `color`. */
export const NOTE_COLORS = ['white', 'yellow', 'blue', 'green', 'pink'] as const;

export type SchemaVersion = 2 | 3 | 4;

export interface Workspace {
  schemaVersion: SchemaVersion;
  activeProjectId: string;
  projects: Canvas[];
}

/** The item fields other than `id`, `type` and `createdAt`: the ones a live edit may set. */
export const EDITABLE_ITEM_FIELDS = [
  'title', 'x', 'y', 'width', 'height', 'locked', 'groupId', 'color', 'content', 'textRuns',
  'textStyle', 'fontSize', 'textColor', 'textOpacity', 'fill', 'fillOpacity', 'stroke',
  'strokeOpacity', 'strokeWidth', 'shape', 'flipX', 'flipY', 'arrowAxis', 'points', 'url',
  'linkTitle', 'linkDescription', 'linkPreviewUrl', 'assetId', 'assetName', 'mime',
] as const satisfies readonly (keyof CanvasItem)[];

/** Ranges the validator enforces on item fields. */
export const ITEM_RANGES = {
  groupIdUnits: { min: 1, max: 128 },
  textRuns: 20_000,
  highlight: /^[a-z]{1,16}$/,
  fontSize: { min: 8, max: 200 },
  strokeWidth: { min: 1, max: 20 },
  opacity: { min: 0, max: 1 },
  points: { min: 2, max: 4_000 },
  linkTextUnits: 8_192,
} as const;

/** Values the interface gives new items and what the board assumes when a field is absent. */
export const ITEM_DEFAULTS = {
  point: { x: 100, y: 100 },
  noteSize: { width: 280, height: 220 },
  linkSize: { width: 320, height: 300 },
  noteColor: 'white',
  noteTextColor: '#000000',
  noteFill: '#ffffff',
  shapeFill: '#dce5ff',
  shapeStroke: '#526fe8',
  strokeWidth: 2,
  textToolFontSize: 24,
  plainFontSize: 24,
  noteFontSize: 15,
} as const;

export const DEFAULT_VIEWPORT: Readonly<Viewport> = { x: 80, y: 80, zoom: 1 };

/** The default canvas name in each interface language. */
export const DEFAULT_CANVAS_NAMES: ReadonlySet<string> = new Set(['我的第一个画布', '我的第一個畫布', 'My first canvas']);

// ---------------------------------------------------------------------------------------------
// Identifiers and time

/** The current instant in ISO 8601 UTC with milliseconds and "Z". */
export function nowIso(): string {
  return new Date().toISOString();
}

// ---------------------------------------------------------------------------------------------
// Constructors

export function createCanvas(name: string): Canvas {
  const now = nowIso();
  return {
    id: newId(),
    name,
    createdAt: now,
    updatedAt: now,
    items: [],
    viewport: { ...DEFAULT_VIEWPORT },
  };
}

export function createWorkspace(canvasName: string): Workspace {
  const canvas = createCanvas(canvasName);
  return { schemaVersion: 2, activeProjectId: canvas.id, projects: [canvas] };
}

/** A canvas nobody has touched: callers replace or skip it instead of keeping it. */
export function isUntouchedCanvas(canvas: Canvas): boolean {
  return canvas.items.length === 0 && canvas.createdAt === canvas.updatedAt && DEFAULT_CANVAS_NAMES.has(canvas.name);
}

export function createNote(title: string, text = '', point: Point = ITEM_DEFAULTS.point): CanvasItem {
  return {
    id: newId(),
    type: 'text',
    title,
    x: point.x,
    y: point.y,
    width: ITEM_DEFAULTS.noteSize.width,
    height: ITEM_DEFAULTS.noteSize.height,
    content: text,
    color: ITEM_DEFAULTS.noteColor,
    textColor: ITEM_DEFAULTS.noteTextColor,
    fill: ITEM_DEFAULTS.noteFill,
    createdAt: nowIso(),
  };
}

function hostOf(address: string): string {
  try {
    return new URL(address).hostname;
  } catch {
    return '';
  }
}

/** A link item; the address is expected to come from `normalizeLinkUrl`. */
export function newLink(address: string, point: Point = ITEM_DEFAULTS.point): CanvasItem {
  return {
    id: newId(),
    type: 'link',
    title: hostOf(address),
    x: point.x,
    y: point.y,
    width: ITEM_DEFAULTS.linkSize.width,
    height: ITEM_DEFAULTS.linkSize.height,
    url: address,
    content: '',
    createdAt: nowIso(),
  };
}

/**
 * The address a typed or pasted text stands for ("example.com/a" gives "https://example.com/a"),
 * or null: only http and https addresses with a dotted host name, without user name or password,
 * and no longer than the saved address limit.
 */
export function normalizeLinkUrl(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '' || /\s/.test(trimmed)) return null;
  try {
    const url = new URL(trimmed.includes('://') ? trimmed : `https://${trimmed}`);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    if (!url.hostname.includes('.') || url.username !== '' || url.password !== '') return null;
    return fitsBytes(url.href, SAVE_LIMITS.url) ? url.href : null;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Normalisation before saving

/** What a link loses when it becomes a note. */
const LINK_ONLY_FIELDS = ['url', 'linkTitle', 'linkDescription', 'linkPreviewUrl', 'assetId', 'textRuns'] as const;

function without<T extends object, K extends keyof T>(value: T, keys: readonly K[]): Omit<T, K> {
  const copy = { ...value };
  for (const key of keys) delete copy[key];
  return copy;
}

function isRunArray(value: unknown): value is TextRun[] {
  return Array.isArray(value) && value.every((run) => isPlainObject(run) && typeof run.text === 'string');
}

/** Maps the array, returning the array itself when every element maps to itself. */
function mapShared<T>(values: T[], map: (value: T) => T): T[] {
  let result: T[] | undefined;
  for (let index = 0; index < values.length; index += 1) {
    const next = map(values[index]);
    if (result) result.push(next);
    else if (next !== values[index]) result = [...values.slice(0, index), next];
  }
  return result ?? values;
}

/**
 * The object with a lone surrogate in any of its text fields replaced by U+FFFD; the object itself
 * when none held one. Such a text cannot be stored, and it would keep the whole document from saving.
 */
function withWellFormedTexts<T extends object>(value: T): T {
  let next = value;
  for (const [key, field] of Object.entries(value)) {
    if (typeof field !== 'string') continue;
    const repaired = wellFormed(field);
    if (repaired !== field) next = { ...next, [key]: repaired };
  }
  return next;
}

/**
 * Items whose texts are known to be well-formed. Items are never changed in place, so the texts of
 * an item are scanned once, not on every edit of the workspace that holds it.
 */
const wellFormedItems = new WeakSet<CanvasItem>();

function withWellFormedItemTexts(item: CanvasItem): CanvasItem {
  let next = withWellFormedTexts(item);
  if (isRunArray(next.textRuns)) {
    const runs = wellFormedRuns(next.textRuns);
    if (runs !== next.textRuns) next = { ...next, textRuns: runs };
  }
  return next;
}

/** The item within the save limits and with well-formed texts; the item itself when it already was. */
export function normalizeItem(item: CanvasItem): CanvasItem {
  // Malformed documents pass through unchanged; the validator refuses them afterwards.
  if (!isPlainObject(item)) return item;
  const knownWellFormed = wellFormedItems.has(item);
  let next: CanvasItem = knownWellFormed ? item : withWellFormedItemTexts(item);
  const change = (patch: Partial<CanvasItem>) => {
    next = { ...next, ...patch };
  };

  // A link whose address is too long to keep becomes a note holding the address.
  if (next.type === 'link' && typeof next.url === 'string' && !fitsBytes(next.url, SAVE_LIMITS.url)) {
    const url = next.url;
    const note = typeof next.content === 'string' && next.content !== '' ? `${next.content}\n${url}` : url;
    next = { ...without(next, LINK_ONLY_FIELDS), type: 'text', content: note };
  }

  if (typeof next.content === 'string' && !fitsBytes(next.content, SAVE_LIMITS.content)) {
    if (isRunArray(next.textRuns)) {
      const runs = cutRuns(next.textRuns, SAVE_LIMITS.content);
      change({ textRuns: runs, content: runs.map((run) => run.text).join('') });
    } else {
      change({ content: cutToBytes(next.content, SAVE_LIMITS.content) });
    }
  }

  if (typeof next.title === 'string' && !fitsBytes(next.title, SAVE_LIMITS.title)) {
    change({ title: cutToBytes(next.title, SAVE_LIMITS.title) });
  }

  for (const field of ['linkTitle', 'linkDescription', 'assetName'] as const) {
    const value = next[field];
    if (typeof value === 'string' && !fitsBytes(value, SAVE_LIMITS.metadata)) {
      change({ [field]: cutToBytes(value, SAVE_LIMITS.metadata) });
    }
  }
  // A preview address is never truncated: a cut one would point elsewhere.
  if (typeof next.linkPreviewUrl === 'string' && !fitsBytes(next.linkPreviewUrl, SAVE_LIMITS.metadata)) {
    next = without(next, ['linkPreviewUrl']);
  }
  // The cuts above keep whole characters, so what they leave is well-formed too.
  if (!knownWellFormed || next !== item) wellFormedItems.add(next);
  return next;
}

/**
 * The canvas with every item and its name within the save limits and its texts well-formed; the
 * canvas itself when it was.
 */
export function normalizeCanvas(canvas: Canvas): Canvas {
  const texts = withWellFormedTexts(canvas);
  const items = Array.isArray(canvas.items) ? mapShared(canvas.items, normalizeItem) : canvas.items;
  const name =
    typeof texts.name === 'string' && !fitsBytes(texts.name, SAVE_LIMITS.projectName)
      ? cutToBytes(texts.name, SAVE_LIMITS.projectName)
      : texts.name;
  return texts === canvas && items === canvas.items && name === canvas.name ? canvas : { ...texts, items, name };
}

/** 4 when any item is a pen path, else 3 when any item is audio, else 2. */
export function requiredSchemaVersion(canvases: readonly Canvas[]): SchemaVersion {
  let version: SchemaVersion = 2;
  for (const canvas of canvases) {
    if (!isPlainObject(canvas) || !Array.isArray(canvas.items)) continue;
    for (const item of canvas.items) {
      if (!isPlainObject(item)) continue;
      if (item.type === 'shape' && item.shape === 'path') return 4;
      if (item.type === 'audio') version = 3;
    }
  }
  return version;
}

/**
 * The workspace within the save limits and with the schema version its content needs; the
 * workspace itself when nothing changed. A new `projects` array means some content was shortened.
 */
export function normalizeWorkspace(workspace: Workspace): Workspace {
  if (!isPlainObject(workspace) || !Array.isArray(workspace.projects)) return workspace;
  const texts = withWellFormedTexts(workspace);
  const projects = mapShared(workspace.projects, (canvas) => (isPlainObject(canvas) ? normalizeCanvas(canvas) : canvas));
  const schemaVersion = requiredSchemaVersion(projects);
  if (texts === workspace && projects === workspace.projects && schemaVersion === workspace.schemaVersion) return workspace;
  return { ...texts, projects, schemaVersion };
}

// ---------------------------------------------------------------------------------------------
// Validation

type JsonObject = Record<string, unknown>;

function isPlainObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function absentOr(value: unknown, check: (present: unknown) => boolean): boolean {
  return value === undefined || check(value);
}

function inRange(min: number, max: number): (value: unknown) => boolean {
  return (value) => isFiniteNumber(value) && value >= min && value <= max;
}

function oneOf(values: readonly string[]): (value: unknown) => boolean {
  return (value) => typeof value === 'string' && values.includes(value);
}

const isOpacity = inRange(ITEM_RANGES.opacity.min, ITEM_RANGES.opacity.max);
const isLinkText = (value: unknown) => typeof value === 'string' && value.length <= ITEM_RANGES.linkTextUnits;
const isBoolean = (value: unknown) => typeof value === 'boolean';
const ASSET_ID_CHARACTERS = /^[A-Za-z0-9_.-]+$/;

/** The pen path rule: 2 to 4,000 numbers (an even count), each finite and within 0..1. */
export function isValidPoints(value: unknown): value is number[] {
  return (
    Array.isArray(value) &&
    value.length >= ITEM_RANGES.points.min &&
    value.length <= ITEM_RANGES.points.max &&
    value.length % 2 === 0 &&
    value.every((point) => isFiniteNumber(point) && point >= 0 && point <= 1)
  );
}

function isValidRun(run: unknown): boolean {
  if (!isPlainObject(run) || typeof run.text !== 'string') return false;
  return (
    absentOr(run.bold, isBoolean) &&
    absentOr(run.italic, isBoolean) &&
    absentOr(run.underline, isBoolean) &&
    absentOr(run.strike, isBoolean) &&
    absentOr(run.highlight, (value) => typeof value === 'string' && ITEM_RANGES.highlight.test(value))
  );
}

function isValidRuns(runs: unknown, content: unknown): boolean {
  if (!Array.isArray(runs) || runs.length > ITEM_RANGES.textRuns || !runs.every(isValidRun)) return false;
  const joined = runs.map((run: TextRun) => run.text).join('');
  return joined === (content === undefined ? '' : content);
}

function checkItem(item: unknown): boolean {
  if (!isPlainObject(item)) return false;
  if (typeof item.id !== 'string' || typeof item.title !== 'string') return false;
  if (!oneOf(ITEM_TYPES)(item.type)) return false;
  if (![item.x, item.y, item.width, item.height].every(isFiniteNumber)) return false;
  if (!((item.width as number) > 0 && (item.height as number) > 0)) return false;
  const { min: groupMin, max: groupMax } = ITEM_RANGES.groupIdUnits;
  if (!absentOr(item.groupId, (v) => typeof v === 'string' && v.length >= groupMin && v.length <= groupMax)) {
    return false;
  }
  if (item.type === 'shape' && !oneOf(SHAPE_KINDS)(item.shape)) return false;
  const isPath = item.type === 'shape' && item.shape === 'path';
  if (isPath ? !isValidPoints(item.points) : item.points !== undefined) return false;
  if (!absentOr(item.fontSize, inRange(ITEM_RANGES.fontSize.min, ITEM_RANGES.fontSize.max))) return false;
  if (!absentOr(item.strokeWidth, inRange(ITEM_RANGES.strokeWidth.min, ITEM_RANGES.strokeWidth.max))) return false;
  if (![item.fill, item.stroke, item.textColor].every((v) => absentOr(v, isItemColor))) return false;
  if (![item.textOpacity, item.fillOpacity, item.strokeOpacity].every((v) => absentOr(v, isOpacity))) return false;
  if (!absentOr(item.arrowAxis, oneOf(ARROW_AXES))) return false;
  if (!absentOr(item.textStyle, oneOf(TEXT_STYLES))) return false;
  if (!absentOr(item.flipX, isBoolean) || !absentOr(item.flipY, isBoolean)) return false;
  if (![item.linkTitle, item.linkDescription, item.linkPreviewUrl].every((v) => absentOr(v, isLinkText))) {
    return false;
  }
  if (!absentOr(item.textRuns, (runs) => isValidRuns(runs, item.content))) return false;
  if (item.type === 'audio' && (typeof item.assetId !== 'string' || item.assetId === '')) return false;
  if (!absentOr(item.assetId, (v) => typeof v === 'string' && (v === '' || ASSET_ID_CHARACTERS.test(v)))) {
    return false;
  }
  return true;
}

/** Whether the value is an item the interface can keep in a workspace. */
export function isValidItem(value: unknown): value is CanvasItem {
  try {
    return checkItem(value);
  } catch {
    return false;
  }
}

function checkCanvasShape(canvas: unknown): canvas is JsonObject {
  if (!isPlainObject(canvas)) return false;
  if (typeof canvas.id !== 'string' || typeof canvas.name !== 'string' || !Array.isArray(canvas.items)) return false;
  const viewport = canvas.viewport;
  if (!isPlainObject(viewport)) return false;
  if (![viewport.x, viewport.y, viewport.zoom].every(isFiniteNumber) || !((viewport.zoom as number) > 0)) return false;
  const itemIds = new Set<string>();
  for (const item of canvas.items as unknown[]) {
    if (!checkItem(item)) return false;
    const id = (item as CanvasItem).id;
    if (itemIds.has(id)) return false;
    itemIds.add(id);
  }
  return true;
}

function checkWorkspace(value: unknown): boolean {
  if (!isPlainObject(value)) return false;
  if (value.schemaVersion !== 2 && value.schemaVersion !== 3 && value.schemaVersion !== 4) return false;
  if (typeof value.activeProjectId !== 'string') return false;
  const projects = value.projects;
  if (!Array.isArray(projects) || projects.length === 0) return false;
  const canvasIds = new Set<string>();
  for (const canvas of projects) {
    if (!checkCanvasShape(canvas)) return false;
    const id = canvas.id as string;
    if (canvasIds.has(id)) return false;
    canvasIds.add(id);
  }
  return canvasIds.has(value.activeProjectId);
}

/**
 * The workspace check used when loading and saving. Looser than the native validator: no limits on
 * counts, lengths or coordinates beyond finiteness; the save limits keep documents within the
 * native ones, and the native side refuses what still breaks its rules.
 */
export function isValidWorkspace(value: unknown): value is Workspace {
  try {
    return checkWorkspace(value);
  } catch {
    return false;
  }
}

/** A stored or received document as the interface accepts it (version 1 is read as 2), or null. */
export function parseWorkspace(value: unknown): Workspace | null {
  if (!isPlainObject(value)) return null;
  const candidate = value.schemaVersion === 1 ? { ...value, schemaVersion: 2 } : value;
  return isValidWorkspace(candidate) ? candidate : null;
}

const COORDINATE_LIMIT = 1_000_000_000;
const MAX_ZOOM = 32;
const MAX_CLOUD_ITEMS = 20_000;

/** At most `limit` both in UTF-16 units and in UTF-8 bytes. */
function withinLength(value: unknown, limit: number): value is string {
  return typeof value === 'string' && value.length <= limit && fitsBytes(value, limit);
}

function withinCoordinates(value: unknown): boolean {
  return isFiniteNumber(value) && Math.abs(value) <= COORDINATE_LIMIT;
}

function checkCloudItem(item: CanvasItem): boolean {
  const raw = item as unknown as JsonObject;
  if (item.id === '' || !withinLength(item.id, 128)) return false;
  if (!withinLength(item.title, SAVE_LIMITS.title) || !withinLength(item.createdAt, 80)) return false;
  if (![item.x, item.y, item.width, item.height].every(withinCoordinates)) return false;
  if (!absentOr(item.groupId, (v) => withinLength(v, 128))) return false;
  if (!absentOr(item.content, (v) => withinLength(v, SAVE_LIMITS.content))) return false;
  if (![raw.assetName, raw.mime, raw.color].every((v) => absentOr(v, (s) => typeof s === 'string'))) return false;
  if (item.type === 'link') {
    const url: unknown = raw.url;
    if (!withinLength(url, SAVE_LIMITS.url) || !(url.startsWith('http://') || url.startsWith('https://'))) {
      return false;
    }
  }
  const isMedia = item.type === 'image' || item.type === 'audio' || item.type === 'video';
  return raw.assetId === undefined ? !isMedia : isCloudAssetId(raw.assetId);
}

function checkCloudCanvas(value: unknown): boolean {
  if (!isPlainObject(value) || !Array.isArray(value.items) || value.items.length > MAX_CLOUD_ITEMS) return false;
  if (typeof value.id !== 'string') return false;
  if (!checkWorkspace({ schemaVersion: 4, activeProjectId: value.id, projects: [value] })) return false;
  const canvas = value as unknown as Canvas;
  if (canvas.id === '' || !withinLength(canvas.id, 128)) return false;
  if (canvas.name.trim() === '' || !withinLength(canvas.name, SAVE_LIMITS.projectName)) return false;
  if (!withinLength(canvas.createdAt, 80) || !withinLength(canvas.updatedAt, 80)) return false;
  const { x, y, zoom } = canvas.viewport;
  if (zoom > MAX_ZOOM || !withinCoordinates(x) || !withinCoordinates(y)) return false;
  return canvas.items.every(checkCloudItem);
}

/**
 * The length in UTF-8 bytes of the JSON text of a canvas that passes every other rule of
 * `isValidCloudCanvas`; null when it breaks one.
 */
export function cloudCanvasBytes(value: unknown): number | null {
  try {
    return checkCloudCanvas(value) ? new TextEncoder().encode(JSON.stringify(value)).length : null;
  } catch {
    return null;
  }
}

/**
 * The stricter check of one canvas that goes to or comes from the cloud service: the workspace
 * rules plus the native limits, every media item (and link preview) with a cloud asset id, and a
 * JSON text of at most 8 MiB, so that a canvas received from the server can always be stored.
 */
export function isValidCloudCanvas(value: unknown): value is Canvas {
  const bytes = cloudCanvasBytes(value);
  return bytes !== null && bytes <= CLOUD_CANVAS_BYTES;
}
