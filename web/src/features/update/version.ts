// Release versions: parsing in the Semantic Versioning 2.0.0 form (with an optional trailing
// " Beta"), ordering by its precedence rules, and the form shown to users.
import { INTERFACE_VERSION } from '../../version';

/** The running version, the one releases are compared with. */
export const CURRENT_VERSION = INTERFACE_VERSION;

export const INVALID_VERSION = 'Invalid release version';

const MAX_TEXT = 100;
const NUMBER = '(0|[1-9]\\d*)';
const IDENTIFIERS = '[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*';
const VERSION = new RegExp(`^${NUMBER}\\.${NUMBER}\\.${NUMBER}(?:-(${IDENTIFIERS}))?(?:\\+(${IDENTIFIERS}))?$`);

export interface ParsedVersion {
  major: bigint;
  minor: bigint;
  patch: bigint;
  /** Pre-release identifiers; empty for a release. */
  pre: readonly string[];
}

/** The parsed version, or undefined when the text is not one. */
export function parseVersion(text: string): ParsedVersion | undefined {
  if (typeof text !== 'string' || text.length > MAX_TEXT) return undefined;
  let rest = text.trim();
  if (rest.endsWith(' Beta')) rest = rest.slice(0, -' Beta'.length);
  const match = VERSION.exec(rest);
  if (!match) return undefined;
  const pre = match[4] ? match[4].split('.') : [];
  if (pre.some((id) => /^\d+$/.test(id) && id.length > 1 && id.startsWith('0'))) return undefined;
  return { major: BigInt(match[1]), minor: BigInt(match[2]), patch: BigInt(match[3]), pre };
}

function sign(a: bigint, b: bigint): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareIdentifiers(a: string, b: string): number {
  const numericA = /^\d+$/.test(a);
  const numericB = /^\d+$/.test(b);
  if (numericA && numericB) return sign(BigInt(a), BigInt(b));
  if (numericA) return -1;
  if (numericB) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function parseOrFail(text: string): ParsedVersion {
  const parsed = parseVersion(text);
  if (!parsed) throw new Error(INVALID_VERSION);
  return parsed;
}

/** 1 when a is newer than b, -1 when older, 0 when of equal precedence; build data is ignored. */
export function compareVersions(a: string, b: string): number {
  const x = parseOrFail(a);
  const y = parseOrFail(b);
  const core = sign(x.major, y.major) || sign(x.minor, y.minor) || sign(x.patch, y.patch);
  if (core !== 0) return core;
  if (x.pre.length === 0 || y.pre.length === 0) return x.pre.length === y.pre.length ? 0 : x.pre.length === 0 ? 1 : -1;
  const shared = Math.min(x.pre.length, y.pre.length);
  for (let i = 0; i < shared; i += 1) {
    const order = compareIdentifiers(x.pre[i], y.pre[i]);
    if (order !== 0) return order;
  }
  return sign(BigInt(x.pre.length), BigInt(y.pre.length));
}

const DISPLAY = /^(\d+)\.(\d+)\.(\d+)(?=$|[-+]| Beta$)/;

/** The version as users see it: the patch number padded to three digits ("1.1.2" shows "1.1.002"). */
export function displayVersion(version: string): string {
  const match = DISPLAY.exec(version);
  if (!match) return version;
  const [whole, major, minor, patch] = match;
  if (major === '0' && minor === '1') return version;
  return `${major}.${minor}.${patch.padStart(3, '0')}${version.slice(whole.length)}`;
}

export const CURRENT_DISPLAY_VERSION = displayVersion(CURRENT_VERSION);
