// The routes of the cloud API as the stand-in knows them.
import { API_BASE, GATEWAY_ROUTES, NATIVE_ROUTES } from "@kelpdawn/contract";
import { isCanonicalUuid, isOpaque } from "./ids.ts";

export { API_BASE, GATEWAY_ROUTES, NATIVE_ROUTES };

// Gateway routes that no caller of the stand-in uses: without a script they answer 404 "not_scripted".
export const UNSERVED_ROUTES: ReadonlySet<string> = new Set([
  "GET /changes",
  "GET /account/sessions",
  "POST /account/sessions/{id}/revoke",
  "DELETE /assets/uploads/{id}",
]);

function segmentMatches(template: string, segment: string): boolean {
  if (template === "{id}") return isCanonicalUuid(segment);
  if (template === "{token}") return isOpaque(segment);
  if (template === "{N}") return /^(0|[1-9][0-9]*)$/.test(segment) && Number(segment) <= Number.MAX_SAFE_INTEGER;
  return template === segment;
}

// The template of the gateway route a request path (after the API base, without query) hits.
export function gatewayRoute(method: string, path: string): string | null {
  return findRoute(GATEWAY_ROUTES, method, path);
}

// The template of a cloud route (the gateway's or a native transfer's) that a request hits.
export function cloudRoute(method: string, path: string): string | null {
  return findRoute(GATEWAY_ROUTES, method, path) ?? findRoute(NATIVE_ROUTES, method, path);
}

function findRoute(routes: ReadonlyArray<readonly [string, string]>, method: string, path: string): string | null {
  const segments = path.split("/").slice(1);
  for (const [m, template] of routes) {
    if (m !== method) continue;
    const parts = template.split("/").slice(1);
    if (parts.length !== segments.length) continue;
    if (parts.every((p, i) => segmentMatches(p, segments[i]!))) return template;
  }
  return null;
}

// Sign-in routes: no bearer credential, fixed JSON bodies (keys in byte order).
export const SIGN_IN_BODIES: Readonly<Record<string, readonly string[]>> = {
  "/auth/native/otp/request": ["email"],
  "/auth/native/otp/verify": ["challenge", "deviceId", "token"],
  "/auth/native/password/login": ["deviceId", "email", "password"],
  "/auth/native/browser/start": ["callback", "challenge", "deviceId"],
  "/auth/native/browser/exchange": ["code", "id", "verifier"],
};

// Routes answered only for a live session's bearer credential.
export function requiresSession(path: string, method: string): boolean {
  if (path === "/auth/native/me" || path === "/auth/native/logout") return true;
  return cloudRoute(method, path) !== null;
}
