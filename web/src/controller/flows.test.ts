import { afterEach, describe, expect, it } from 'vitest';
import { ACCOUNT, fixture, testCanvas, until, workspaceOf, World, type Fixture } from './testWorld';

let open: Fixture | undefined;
afterEach(() => {
  open?.detach();
  open = undefined;
});

async function started(world = new World()): Promise<Fixture> {
  open = fixture(world);
  const f = open;
  await until(() => f.controller.view().state.activity === null && f.store.getState().workspace !== null && f.controller.view().state.quota !== null, 'start-up');
  return f;
}

describe('canvas list', () => {
  it('signs in at start-up and lists the server canvases', async () => {
    const world = new World();
    const named = testCanvas('Moodboard', 2);
    world.putServer(named);
    world.putServer(testCanvas('', 1), { name: '' });
    const f = await started(world);
    const rows = f.controller.view().state.canvases;
    expect(rows.map((row) => [row.title, row.kind, row.cached])).toEqual([
      ['Moodboard', 'cloud', false],
      ['云画布 2', 'cloud', false],
    ]);
    expect(f.controller.view().state.signedIn).toBe(true);
    expect(f.controller.view().session?.accountId).toBe(ACCOUNT);
  });
});
