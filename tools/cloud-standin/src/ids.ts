// Identifiers and secrets in the forms the desktop program accepts.
import { createHash, randomBytes, randomUUID, scryptSync, timingSafeEqual } from "node:crypto";

// 43 URL-safe base64 characters for 32 random bytes (session credentials, code challenges).
export function opaqueToken(): string {
  return randomBytes(32).toString("base64url");
}

export function isOpaque(text: string): boolean {
  if (!/^[A-Za-z0-9_-]{43}$/.test(text)) return false;
  return Buffer.from(text, "base64url").toString("base64url") === text;
}

// Lower-case hyphenated version-4 UUID.
export function uuid(): string {
  return randomUUID();
}

export function isCanonicalUuid(text: string): boolean {
  return (
    /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(text) &&
    text !== "00000000-0000-0000-0000-000000000000"
  );
}

export function accountId(): string {
  return `account_${uuid()}`;
}

// n lower-case hexadecimal characters.
export function randomHex(n: number): string {
  return randomBytes(Math.ceil(n / 2)).toString("hex").slice(0, n);
}

// A one-time code of six decimal digits.
export function numericCode(): string {
  return String(randomBytes(4).readUInt32BE(0) % 1_000_000).padStart(6, "0");
}

export function sha256Hex(text: string): string {
  return createHash("sha256").update(text, "utf8").digest("hex");
}

// Request ids are canonical UUIDs, as callers keep only ids of that form.
export function requestId(): string {
  return uuid();
}

const REVISION_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A canvas revision: 22 random characters of [A-Za-z0-9_-] (132 bits).
export function newRevision(): string {
  const bytes = randomBytes(22);
  let text = "";
  for (const b of bytes) text += REVISION_ALPHABET[b & 63];
  return text;
}

export function isRevision(text: unknown): text is string {
  return typeof text === "string" && /^[A-Za-z0-9_-]{22}$/.test(text);
}

export function sha256Bytes(bytes: Buffer): string {
  return createHash("sha256").update(bytes).digest("hex");
}

// Password hashes: "scrypt$<salt hex>$<hash hex>", compared in constant time.
export function hashPassword(password: string): string {
  const salt = randomBytes(16);
  return `scrypt$${salt.toString("hex")}$${scryptSync(password, salt, 32, SCRYPT).toString("hex")}`;
}

export function checkPassword(password: string, stored: string): boolean {
  const [kind, salt, hash] = stored.split("$");
  if (kind !== "scrypt" || salt === undefined || hash === undefined) return false;
  const expected = Buffer.from(hash, "hex");
  const actual = scryptSync(password, Buffer.from(salt, "hex"), expected.length, SCRYPT);
  return expected.length === 32 && timingSafeEqual(expected, actual);
}

const SCRYPT = { N: 4096, r: 8, p: 1 };
