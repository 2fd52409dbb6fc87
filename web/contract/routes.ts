// The routes of the cloud service's API: its base path, the routes the desktop program's gateway
// lets through and the ones its native transfers call directly.

export const API_BASE = '/api/cloud/v1';

// The 31 routes the desktop program's gateway lets through (paths after the API base), in the
// gateway's own order.
export const GATEWAY_ROUTES: ReadonlyArray<readonly [string, string]> = [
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
];

// The routes the desktop program's native asset transfers call directly (not through the gateway).
export const NATIVE_ROUTES: ReadonlyArray<readonly [string, string]> = [
  ['PUT', '/assets/uploads/{id}/parts/{N}'],
  ['GET', '/assets/{id}/download'],
];
