// The interface writes the cloud's paths from the route list: a listed template with its
// placeholders filled in; a path the list lacks does not type-check (tsc reads this file).
import { describe, expect, it } from 'vitest';
import { gatewayPath } from './routes';

describe('gatewayPath', () => {
  it('fills a listed template in', () => {
    const cases: [string, string][] = [
      [gatewayPath('/quota'), '/quota'],
      [gatewayPath('/shared/{token}/leave', { token: 'tok' }), '/shared/tok/leave'],
      [gatewayPath('/canvases/{id}/live/history/{N}', { id: 'c1', N: 12 }), '/canvases/c1/live/history/12'],
    ];
    for (const [path, expected] of cases) expect(path).toBe(expected);
  });

  it('takes only the templates of the list, each with its values', () => {
    // @ts-expect-error a path the gateway does not let through
    void gatewayPath('/canvases/{id}/delete', { id: 'c1' });
    // @ts-expect-error a placeholder without its value
    void gatewayPath('/canvases/{id}/manifest');
  });
});
