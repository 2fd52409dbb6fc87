// Identifiers and secrets in the forms the desktop program accepts.
import { createHash, randomBytes, randomUUID } from "node:crypto";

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

export function requestId(): string {
  return `req_${randomHex(16)}`;
}
