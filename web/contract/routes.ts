// The routes of the cloud service's API: its base path, the routes the desktop program's gateway
// lets through and the ones its native transfers call directly.

export const API_BASE = '/api/cloud/v1';

// The 31 routes the desktop program's gateway lets through (paths after the API base), in the
// gateway's own order. The interface writes its paths with gatewayPath, from these alone.
export const GATEWAY_ROUTES = [
  ['GET', '/quota'],
  ['GET', '/changes'],
  ['GET', '/canvases'],
  ['GET', '/collaborations'],
  ['GET', '/account/profile'],
  ['GET', '/account/sessions'],
  ['GET', '/assets/{id}'],
  ['GET', '/mutations/{id}'],
  ['GET', '/assets/uploads/{id}'],
  ['GET', '/canvases/{id}/sharing'],
  ['GET', '/canvases/{id}/manifest'],
  ['GET', '/canvases/{id}/live'],
  ['GET', '/canvases/{id}/live/wait'],
  ['GET', '/canvases/{id}/live/mode'],
  ['GET', '/canvases/{id}/live/history'],
  ['GET', '/canvases/{id}/live/removed'],
  ['GET', '/canvases/{id}/live/snapshot'],
  ['GET', '/canvases/{id}/live/history/{N}'],
  ['DELETE', '/assets/uploads/{id}'],
  ['POST', '/account/sessions/{id}/revoke'],
  ['POST', '/account/welcome/complete'],
  ['POST', '/assets/uploads'],
  ['POST', '/assets/uploads/{id}/complete'],
  ['POST', '/shared/{token}/leave'],
  ['POST', '/canvases/{id}/sharing'],
  ['POST', '/canvases/{id}/commits'],
  ['POST', '/canvases/{id}/live/ops'],
  ['POST', '/canvases/{id}/live/open'],
  ['POST', '/canvases/{id}/live/enable'],
  ['POST', '/canvases/{id}/live/remove'],
  ['POST', '/canvases/{id}/live/disable'],
] as const satisfies ReadonlyArray<readonly [string, string]>;

/** A path template the gateway lets through (with the method the list pairs it with). */
export type GatewayTemplate = (typeof GATEWAY_ROUTES)[number][1];

// The names of the placeholders of a template ("{id}", "{token}", "{N}").
type Placeholder<T extends string> = T extends `${string}{${infer Name}}${infer Rest}` ? Name | Placeholder<Rest> : never;
// The values a template's placeholders take: none for a template without any.
type PlaceholderValues<T extends string> = [Placeholder<T>] extends [never] ? [] : [values: Record<Placeholder<T>, string | number>];

/**
 * The path (after the API base) of a gateway route: its template from the list, the placeholders
 * filled in with `values` as they are (`gatewayPath('/canvases/{id}/manifest', { id })`); a query
 * goes after it. A template the list lacks, or a missing value, does not type-check.
 */
export function gatewayPath<T extends GatewayTemplate>(template: T, ...values: PlaceholderValues<T>): string {
  const given: Record<string, string | number> = values[0] ?? {};
  return template.replace(/\{(\w+)\}/g, (_, name: string) => String(given[name]));
}

// The routes the desktop program's native asset transfers call directly (not through the gateway).
export const NATIVE_ROUTES: ReadonlyArray<readonly [string, string]> = [
  ['PUT', '/assets/uploads/{id}/parts/{N}'],
  ['GET', '/assets/{id}/download'],
];
