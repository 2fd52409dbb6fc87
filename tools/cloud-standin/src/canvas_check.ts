// What the stand-in accepts as a canvas: its own check of the service's rules, kept apart from the
// interface's validators so that a fault in the interface's checks does not pass here as well.
// A canvas is a JSON object with an id, a name, timestamps, a viewport and items; every item has a
// known kind, finite geometry, well-formed optional fields and, for media, a cloud asset id; texts
// stay within the service's limits (in UTF-16 units and in UTF-8 bytes) and the JSON text of the
// whole canvas within CLOUD_CANVAS_BYTES.
import { ARROW_AXES, CLOUD_CANVAS_BYTES, ITEM_TYPES, SHAPE_KINDS, TEXT_STYLES, type Canvas } from "@kelpdawn/contract";

type Obj = Record<string, unknown>;

const COORDINATE_LIMIT = 1_000_000_000;
const MAX_ZOOM = 32;
const MAX_ITEMS = 20_000;
const MAX_RUNS = 20_000;
const LIMITS = { id: 128, timestamp: 80, title: 2_000, content: 2_097_152, url: 8_192, name: 600, linkText: 8_192 };
const MEDIA_EXTENSIONS = new Set([
  "png", "jpg", "jpeg", "gif", "bmp", "avif", "webp", "mp4", "m4v", "mov", "webm", "ogv",
  "mp3", "wav", "m4a", "aac", "ogg", "oga", "flac", "opus",
]);
const CLOUD_ASSET_ID = /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,179}$/;
const ASSET_ID = /^[A-Za-z0-9_.-]+$/;
const COLOR = /^#[0-9a-fA-F]{6}$/;
const HIGHLIGHT = /^[a-z]{1,16}$/;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const optional = (v: unknown, ok: (v: unknown) => boolean): boolean => v === undefined || ok(v);
const between = (min: number, max: number) => (v: unknown): boolean => finite(v) && v >= min && v <= max;
const member = (values: readonly string[]) => (v: unknown): boolean => typeof v === "string" && values.includes(v);
const bool = (v: unknown): boolean => typeof v === "boolean";
const color = (v: unknown): boolean => v === "none" || (typeof v === "string" && COLOR.test(v));
const coordinate = (v: unknown): boolean => finite(v) && Math.abs(v) <= COORDINATE_LIMIT;

// At most `limit` UTF-16 units and at most `limit` UTF-8 bytes.
function text(v: unknown, limit: number): v is string {
  return typeof v === "string" && v.length <= limit && Buffer.byteLength(v, "utf8") <= limit;
}

function cloudAssetId(v: unknown): boolean {
  if (typeof v !== "string" || !CLOUD_ASSET_ID.test(v)) return false;
  const extension = /\.([A-Za-z0-9]+)$/.exec(v)?.[1]?.toLowerCase();
  return extension !== undefined && MEDIA_EXTENSIONS.has(extension);
}

function run(v: unknown): boolean {
  return isObj(v) && typeof v.text === "string" &&
    [v.bold, v.italic, v.underline, v.strike].every((flag) => optional(flag, bool)) &&
    optional(v.highlight, (h) => typeof h === "string" && HIGHLIGHT.test(h));
}

function runs(v: unknown, content: unknown): boolean {
  if (!Array.isArray(v) || v.length > MAX_RUNS || !v.every(run)) return false;
  return v.map((r: { text: string }) => r.text).join("") === (content ?? "");
}

function points(v: unknown): boolean {
  return Array.isArray(v) && v.length >= 2 && v.length <= 4_000 && v.length % 2 === 0 &&
    v.every((p) => finite(p) && p >= 0 && p <= 1);
}

function item(v: unknown): boolean {
  if (!isObj(v)) return false;
  if (!member(ITEM_TYPES)(v.type)) return false;
  if (!text(v.id, LIMITS.id) || v.id === "" || !text(v.title, LIMITS.title) || !text(v.createdAt, LIMITS.timestamp)) return false;
  if (![v.x, v.y, v.width, v.height].every(coordinate) || !((v.width as number) > 0 && (v.height as number) > 0)) return false;
  if (!optional(v.groupId, (g) => text(g, LIMITS.id) && g !== "")) return false;
  if (!optional(v.content, (c) => text(c, LIMITS.content))) return false;
  if (![v.assetName, v.mime, v.color].every((s) => optional(s, (t) => typeof t === "string"))) return false;
  if (v.type === "shape" && !member(SHAPE_KINDS)(v.shape)) return false;
  const path = v.type === "shape" && v.shape === "path";
  if (path ? !points(v.points) : v.points !== undefined) return false;
  if (!optional(v.fontSize, between(8, 200)) || !optional(v.strokeWidth, between(1, 20))) return false;
  if (![v.fill, v.stroke, v.textColor].every((c) => optional(c, color))) return false;
  if (![v.textOpacity, v.fillOpacity, v.strokeOpacity].every((o) => optional(o, between(0, 1)))) return false;
  if (!optional(v.arrowAxis, member(ARROW_AXES)) || !optional(v.textStyle, member(TEXT_STYLES))) return false;
  if (!optional(v.flipX, bool) || !optional(v.flipY, bool)) return false;
  if (![v.linkTitle, v.linkDescription, v.linkPreviewUrl].every((t) => optional(t, (s) => typeof s === "string" && s.length <= LIMITS.linkText))) return false;
  if (!optional(v.textRuns, (r) => runs(r, v.content))) return false;
  if (v.type === "link" && !(text(v.url, LIMITS.url) && (v.url.startsWith("http://") || v.url.startsWith("https://")))) return false;
  if (v.assetId !== undefined && !(typeof v.assetId === "string" && (v.assetId === "" || ASSET_ID.test(v.assetId)))) return false;
  const media = v.type === "image" || v.type === "audio" || v.type === "video";
  return v.assetId === undefined ? !media : cloudAssetId(v.assetId);
}

function canvasRules(v: unknown): boolean {
  if (!isObj(v) || !Array.isArray(v.items) || v.items.length > MAX_ITEMS) return false;
  if (!text(v.id, LIMITS.id) || v.id === "") return false;
  if (!text(v.name, LIMITS.name) || v.name.trim() === "") return false;
  if (!text(v.createdAt, LIMITS.timestamp) || !text(v.updatedAt, LIMITS.timestamp)) return false;
  const viewport = v.viewport;
  if (!isObj(viewport) || ![viewport.x, viewport.y].every(coordinate)) return false;
  if (!finite(viewport.zoom) || !(viewport.zoom > 0) || viewport.zoom > MAX_ZOOM) return false;
  const ids = new Set<unknown>();
  for (const each of v.items) {
    if (!item(each)) return false;
    const id = (each as Obj).id;
    if (ids.has(id)) return false;
    ids.add(id);
  }
  return true;
}

// The length in UTF-8 bytes of the canvas's JSON text when it keeps every other rule; null otherwise.
export function canvasBytes(value: unknown): number | null {
  try {
    return canvasRules(value) ? Buffer.byteLength(JSON.stringify(value), "utf8") : null;
  } catch {
    return null;
  }
}

// Whether the stand-in stores this canvas: every rule above, and at most CLOUD_CANVAS_BYTES of JSON.
export function isAcceptedCanvas(value: unknown): value is Canvas {
  const bytes = canvasBytes(value);
  return bytes !== null && bytes <= CLOUD_CANVAS_BYTES;
}
