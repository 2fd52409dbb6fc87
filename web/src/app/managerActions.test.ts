import { describe, expect, it, vi } from 'vitest';
import type { CanvasRow } from '../services/cloudController/types';
import { UserFacingError } from '../base/i18n/errorNotice';
import { translate } from '../base/i18n/translate';
import type { Canvas, Workspace } from '../base/model/document';
import type { ActionHost } from '../features/sidebar/actions';
import { MANAGER_FAILURE, managerActions, managerRow, type ManagerDeps } from './managerActions';

const AT = '2026-01-01T00:00:00.000Z';

function canvas(id: string, name = id): Canvas {
  return { id, name, createdAt: AT, updatedAt: AT, viewport: { x: 0, y: 0, zoom: 1 }, items: [] } as unknown as Canvas;
}

function row(id: string, extra: Partial<CanvasRow> = {}): CanvasRow {
  return { id, title: id, origin: 'account', kind: 'cloud', cached: false, updatedAt: '', active: false, live: true, paused: false, canHistory: true, slotOccupied: true, ...extra };
}

/** A main view of one account workspace whose canvases are `loaded`; opening a row loads it when `opens`. */
function world(options: { loaded?: string[]; opens?: boolean; busy?: () => boolean } = {}) {
  let workspace: Workspace = { activeProjectId: null, projects: (options.loaded ?? []).map((id) => canvas(id)) } as unknown as Workspace;
  const events: string[] = [];
  const controller = {
    openCanvas: vi.fn(async (id: string) => {
      events.push(`open ${id}`);
      if (!options.opens) return false;
      if (!workspace.projects.some((c) => c.id === id)) workspace = { ...workspace, projects: [...workspace.projects, canvas(id)] };
      return true;
    }),
    toggleCanvas: vi.fn(async (id: string, on: boolean, strict?: boolean) => {
      events.push(`toggle ${id} ${on} ${strict === true}`);
    }),
  };
  const host = {
    controller: controller as unknown as ActionHost['controller'],
    controllerBusy: () => options.busy?.() ?? false,
    accountId: () => 'account-1',
    switching: () => false,
    busyText: () => '',
    setBusy: (text: string, opts?: { canvasOperation?: boolean }) => events.push(text === '' ? 'busy off' : `busy ${opts?.canvasOperation === true ? 'operation' : 'plain'}`),
    workspace: () => workspace,
    change: (edit: (w: Workspace) => Workspace) => {
      workspace = edit(workspace);
    },
    flush: async () => {
      events.push('flush');
    },
    checkpoint: async () => undefined,
    notify: (message: string, error?: boolean) => events.push(`notify ${error === true ? 'error' : 'info'} ${message}`),
    clearSelection: () => events.push('clear selection'),
    clearSearch: () => events.push('clear search'),
    openSettings: () => undefined,
  } satisfies ActionHost;
  const deps: ManagerDeps = {
    host,
    controller,
    rows: () => [row('a'), row('b', { kind: 'local' })],
    accountScope: () => true,
    exportPackage: async (c) => {
      events.push(`export ${c.id} ${c.name}`);
      return true;
    },
    closeSettings: () => events.push('close settings'),
  };
  return { deps, events, controller, host, workspace: () => workspace };
}

describe('canvas manager actions', () => {
  it.each([
    { name: 'a loaded canvas', loaded: ['a'], opens: false, opened: false },
    { name: 'a canvas opened first', loaded: [], opens: true, opened: true },
  ])('renames $name, as one canvas operation', async ({ loaded, opens, opened }) => {
    const { deps, events, workspace } = world({ loaded, opens });
    vi.useFakeTimers({ now: Date.parse('2026-03-04T05:06:07.000Z'), toFake: ['Date'] });
    try {
      await managerActions(deps).rename(managerRow(row('a')), 'Poster');
    } finally {
      vi.useRealTimers();
    }
    const renamed = workspace().projects.find((c) => c.id === 'a');
    expect(renamed).toMatchObject({ name: 'Poster', updatedAt: '2026-03-04T05:06:07.000Z' });
    expect(events).toEqual(['busy operation', ...(opened ? ['open a'] : []), 'busy off']);
  });

  it('fails a rename or export whose canvas cannot be loaded with the user-facing text, changing nothing', async () => {
    const { deps, events, workspace } = world({ loaded: ['other'], opens: false });
    const actions = managerActions(deps);
    for (const run of [() => actions.rename(managerRow(row('a')), 'X'), () => actions.exportCanvas(managerRow(row('a')))]) {
      const failure = await run().catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(UserFacingError);
      expect(actions.reason(failure)).toBe(translate(MANAGER_FAILURE));
    }
    expect(workspace().projects.map((c) => c.name)).toEqual(['other']);
    expect(events.filter((e) => e.startsWith('export') || e === 'flush')).toEqual([]);
    expect(events.at(-1)).toBe('busy off');
  });

  it('exports a canvas of another scope only after opening it, and flushes the store first', async () => {
    const { deps, events, controller } = world({ loaded: ['a'], opens: true });
    let scope = false;
    controller.openCanvas.mockImplementationOnce(async (id: string) => {
      events.push(`open ${id}`);
      scope = true;
      return true;
    });
    await managerActions({ ...deps, accountScope: () => scope }).exportCanvas(managerRow(row('a')));
    expect(events).toEqual(['busy operation', 'open a', 'flush', 'export a a', 'busy off']);
  });

  it('opens a row: success closes the settings, failure is an error toast', async () => {
    const good = world({ opens: true });
    expect(await managerActions(good.deps).open(managerRow(row('a')))).toBe(true);
    expect(good.events).toEqual(['busy operation', 'open a', 'clear selection', 'clear search', 'close settings', 'busy off']);
    const bad = world({ opens: false });
    expect(await managerActions(bad.deps).open(managerRow(row('a')))).toBe(false);
    expect(bad.events).toEqual(['busy operation', 'open a', `notify error ${translate(MANAGER_FAILURE)}`, 'busy off']);
  });

  it('removes through the controller strictly and passes its failure on', async () => {
    const { deps, events, controller } = world();
    await managerActions(deps).remove(managerRow(row('a')));
    expect(events).toEqual(['busy operation', 'clear selection', 'toggle a false true', 'busy off']);
    controller.toggleCanvas.mockRejectedValueOnce(new Error('removal_changed'));
    await expect(managerActions(deps).remove(managerRow(row('a')))).rejects.toThrow('removal_changed');
    expect(events.at(-1)).toBe('busy off');
  });

  it('removes a canvas held only on this device from the document, keeping a restore point first, without the controller', async () => {
    const { deps, events, controller, host } = world({ loaded: ['a', 'b'] });
    const checkpoint = vi.spyOn(host, 'checkpoint');
    await managerActions(deps).remove(managerRow(row('b', { kind: 'local', cached: true })));
    expect(host.workspace().projects.map((c) => c.id)).toEqual(['a']);
    expect(checkpoint).toHaveBeenCalledTimes(1);
    expect(controller.toggleCanvas).not.toHaveBeenCalled();
    expect(events).toEqual(['busy operation', 'clear selection', 'flush', 'flush', 'busy off']);
    // One that is gone meanwhile fails with the manager's message.
    await expect(managerActions(deps).remove(managerRow(row('b', { kind: 'local', cached: true })))).rejects.toThrow(translate(MANAGER_FAILURE));
  });

  it('waits for the main view to be idle, at most 20 seconds', async () => {
    let clock = 0;
    let busyUntil = 350;
    const { deps } = world({ busy: () => clock < busyUntil });
    const actions = managerActions({ ...deps, now: () => clock, sleep: async (ms) => void (clock += ms) });
    await actions.waitIdle();
    expect(clock).toBe(400);
    clock = 0;
    busyUntil = Number.POSITIVE_INFINITY;
    await actions.waitIdle();
    expect(clock).toBe(20_000);
  });

  it('finds the latest row of a cloud canvas or of one held only on this device', () => {
    const actions = managerActions(world().deps);
    expect(actions.latest('a')?.id).toBe('a');
    expect(actions.latest('b')?.kind).toBe('local');
    expect(actions.latest('c')).toBeUndefined();
    expect(actions.share).toBeUndefined();
  });
});
