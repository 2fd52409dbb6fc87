// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { UserFacingError } from '../../base/i18n/errorNotice';
import type { Canvas } from '../../base/model/document';
import { LegacyCanvasList } from './LegacyCanvasList';
import { LegacyViewer, type LegacyViewerProps } from './LegacyViewer';
import { LocalCanvasExport, loadLocalWorkspace } from './LocalCanvasExport';
import {
  checkable,
  codedError,
  convertLegacyCanvas,
  initialChecks,
  legacyReason,
  markPromptSeen,
  offeredCanvases,
  promptOffer,
  remainingSlots,
  type LegacyRow,
  type PromptOfferState,
  type Slots,
} from './legacyState';
import { MigrationPrompt } from './MigrationPrompt';
import { useLegacyActions, type LegacyActions, type LegacyActionsOptions, type LegacyController } from './useLegacyActions';
import { useMigrationPrompt, type MigrationPromptState } from './useMigrationPrompt';

beforeEach(() => {
  setLanguage('zh-CN');
  localStorage.clear();
});
afterEach(cleanup);

const row = (n: number, over: Partial<LegacyRow> = {}): LegacyRow => ({
  id: `local:c${n}`, title: `画布 ${n}`, itemCount: n, updatedAt: '2026-03-01T10:00:00Z', ...over,
});
const three = [row(1), row(2), row(3)];

describe('slots and the prompt boxes', () => {
  it.each<[string, { liveCanvasLimit?: number | null; liveCanvasCount?: number | null }, Slots]>([
    ['no limit', {}, 'unlimited'],
    ['a null limit', { liveCanvasLimit: null, liveCanvasCount: 9 }, 'unlimited'],
    ['limit minus count', { liveCanvasLimit: 5, liveCanvasCount: 3 }, 2],
    ['no count', { liveCanvasLimit: 3 }, 3],
    ['never below 0', { liveCanvasLimit: 2, liveCanvasCount: 4 }, 0],
  ])('remaining slots: %s', (_name, quota, expected) => {
    expect(remainingSlots(quota)).toBe(expected);
  });

  it.each<[string, LegacyRow[], Slots, string[]]>([
    ['all fit: all without a copy checked', [row(1), row(2, { hasCloudCopy: true }), row(3)], 2, ['local:c1', 'local:c3']],
    ['unlimited', three, 'unlimited', ['local:c1', 'local:c2', 'local:c3']],
    ['three rows, two slots: none checked', three, 2, []],
    ['no slot', three, 0, []],
  ])('initial checks: %s', (_name, rows, slots, expected) => {
    expect([...initialChecks(rows, slots)]).toEqual(expected);
  });

  it('a box stays usable only while it fits, never for a copy, a converted row or while converting', () => {
    const state = { checked: new Set(['local:c1', 'local:c2']), converted: new Set<string>(), converting: false, slots: 2 as Slots };
    expect(checkable(row(1), state)).toBe(true);
    expect(checkable(row(3), state)).toBe(false);
    expect(checkable(row(3), { ...state, checked: new Set(['local:c1']) })).toBe(true);
    expect(checkable(row(3), { ...state, slots: 'unlimited' })).toBe(true);
    expect(checkable(row(1), { ...state, converting: true })).toBe(false);
    expect(checkable(row(4, { hasCloudCopy: true }), { ...state, checked: new Set() })).toBe(false);
    expect(checkable(row(1), { ...state, converted: new Set(['local:c1']) })).toBe(false);
  });
});

describe('when the prompt is offered', () => {
  const ready: PromptOfferState = { accountId: 'acct', rows: three, onboardingReady: true, idle: true, quotaKnown: true, offeredInView: null };

  it.each<[string, Partial<PromptOfferState>]>([
    ['signed out', { accountId: null }],
    ['rows unknown', { rows: null }],
    ['onboarding not ready', { onboardingReady: false }],
    ['the controller busy', { idle: false }],
    ['the quota unknown', { quotaKnown: false }],
    ['already offered in this view', { offeredInView: 'acct' }],
  ])('not while %s', (_name, over) => {
    expect(promptOffer({ ...ready, ...over }, localStorage)).toEqual({ rows: null, markSeen: false });
  });

  it('offers the rows without a cloud copy once per account and device', () => {
    const rows = [row(1), row(2, { hasCloudCopy: true })];
    expect(promptOffer({ ...ready, rows }, localStorage)).toEqual({ rows: [row(1)], markSeen: false });
    markPromptSeen('acct', localStorage);
    expect(localStorage.getItem('kelpdawn.guest-migration.v1:acct')).toBe('seen');
    expect(promptOffer({ ...ready, rows }, localStorage).rows).toBeNull();
    expect(promptOffer({ ...ready, accountId: 'other', rows }, localStorage).rows).toEqual([row(1)]);
  });

  it('marks the prompt as offered at once when nothing is left to convert', () => {
    expect(promptOffer({ ...ready, rows: [row(1, { hasCloudCopy: true })] }, localStorage)).toEqual({ rows: null, markSeen: true });
    expect(promptOffer({ ...ready, rows: [] }, localStorage)).toEqual({ rows: null, markSeen: true });
  });
});

describe('legacy failure messages', () => {
  it.each<[string, unknown, string]>([
    ['a medium above 50 MB', codedError('x', 'invalid_upload_size'), '这张画布含有超过 50 MB 的文件，无法转为云画布。可以导出保存。'],
    ['a canvas gone', codedError('Local canvas is gone', 'missing_local_canvas'), '这张画布已不在这台设备上。'],
    ['a user-facing error', new UserFacingError('already translated'), 'already translated'],
    ['anything else', new Error('Workspace changed'), '操作未完成，请重试。'],
  ])('%s', (_name, error, expected) => {
    expect(legacyReason(error)).toBe(expected);
  });

  it("uses the controller's message for other failures", () => {
    expect(legacyReason(codedError('limit', 'live_canvas_limit'), () => '云画布数量已达到账号上限。可以删除不需要的云画布后再试。')).toBe(
      '云画布数量已达到账号上限。可以删除不需要的云画布后再试。',
    );
  });

  it('converting with no slot left fails with the limit code before uploading', async () => {
    const upload = vi.fn(async () => undefined);
    await expect(convertLegacyCanvas(row(1), 0, upload)).rejects.toMatchObject({ code: 'live_canvas_limit' });
    expect(upload).not.toHaveBeenCalled();
    await convertLegacyCanvas(row(1), 'unlimited', upload);
    expect(upload).toHaveBeenCalledWith('c1', 'local');
  });
});

describe('canvases offered before signing in', () => {
  const canvas = (id: string, name: string, items = 0): Canvas => ({
    id, name, createdAt: 'a', updatedAt: 'b', viewport: { x: 0, y: 0, zoom: 1 },
    items: Array.from({ length: items }, (_, i) => ({ id: `${id}-${i}`, type: 'text', title: 't', x: 0, y: 0, width: 1, height: 1, createdAt: '' })),
  });

  it('leaves out empty default canvases and pristine welcome canvases', () => {
    const workspace = {
      schemaVersion: 3 as const, activeProjectId: 'a',
      projects: [canvas('a', '我的第一个画布'), canvas('b', 'My first canvas', 2), canvas('c', 'Welcome', 3), canvas('d', '空的', 0), canvas('e', '我的第一個畫布')],
    };
    expect(offeredCanvases(workspace, (c) => c.id === 'c').map((c) => c.id)).toEqual(['b', 'd']);
    expect(offeredCanvases({ ...workspace, projects: [canvas('a', '我的第一个画布')] })).toEqual([]);
  });
});

describe('the legacy list', () => {
  function deferred<T>() {
    let resolve!: (value: T) => void;
    const promise = new Promise<T>((r) => (resolve = r));
    return { promise, resolve };
  }

  it('export all stops at the first cancelled dialog, marks failures and reports how many were written', async () => {
    const answers: (boolean | Error)[] = [true, new Error('磁盘已满'), false, true];
    const exported: string[] = [];
    const rows = [row(1), row(2), row(3), row(4)];
    render(
      <LegacyCanvasList
        rows={rows}
        export={async (r) => {
          exported.push(r.id);
          const answer = answers.shift();
          if (answer instanceof Error) throw answer;
          return answer ?? false;
        }}
      />,
    );
    await act(async () => {
      fireEvent.click(screen.getByText('全部导出'));
    });
    expect(exported).toEqual(['local:c1', 'local:c2', 'local:c3']);
    expect(screen.getByText('已导出 1 张，共 4 张。')).toBeTruthy();
    const [first, second, third] = screen.getAllByRole('listitem').filter((li) => li.classList.contains('legacy-row'));
    expect(within(first).getByText('已导出')).toBeTruthy();
    expect(within(second).getByRole('alert').textContent).toBe('磁盘已满');
    expect(within(third).queryByText('已导出')).toBeNull();
  });

  it('disables every button while an action runs, asks inside the list before deleting', async () => {
    const pending = deferred<boolean>();
    const remove = vi.fn(async () => undefined);
    render(<LegacyCanvasList rows={[row(1)]} export={() => pending.promise} delete={remove} view={() => undefined} />);
    fireEvent.click(screen.getByText('导出画布包'));
    for (const label of ['查看', '导出画布包', '删除画布', '全部导出']) {
      expect((screen.getByText(label) as HTMLButtonElement).disabled).toBe(true);
    }
    await act(async () => pending.resolve(true));
    expect((screen.getByText('查看') as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(screen.getByText('删除画布'));
    const confirm = screen.getByRole('alertdialog');
    expect(within(confirm).getByText('删除本机旧画布「画布 1」？')).toBeTruthy();
    expect(remove).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.click(within(confirm).getByText('删除画布'));
    });
    expect(remove).toHaveBeenCalledWith(row(1));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('shows the slot line, the convert button rules and the empty text', () => {
    const convert = vi.fn();
    const { rerender } = render(<LegacyCanvasList rows={three} slots={2} convert={convert} export={async () => true} />);
    expect(screen.getByText(/剩余云画布名额：2/)).toBeTruthy();
    expect(screen.getByText('剩余名额不够转换全部画布，其余的可以导出保存。')).toBeTruthy();
    const button = () => screen.getByText('转为云画布…') as HTMLButtonElement;
    expect(button().disabled).toBe(false);
    rerender(<LegacyCanvasList rows={three} slots={0} convert={convert} export={async () => true} />);
    expect(button().disabled).toBe(true);
    rerender(<LegacyCanvasList rows={three} slots="unlimited" online={false} convert={convert} export={async () => true} />);
    expect(screen.getByText(/剩余云画布名额：不限/)).toBeTruthy();
    expect(button().disabled).toBe(true);
    expect(button().title).toBe('当前离线，联网后可以转为云画布。');
    rerender(<LegacyCanvasList rows={three.map((r) => ({ ...r, hasCloudCopy: true }))} convert={convert} export={async () => true} />);
    expect(button().disabled).toBe(true);
    expect(screen.getAllByText('已转为云画布，这里是保留的原画布')).toHaveLength(3);
    rerender(<LegacyCanvasList rows={[]} export={async () => true} />);
    expect(screen.getByText('这台设备上没有旧画布了。')).toBeTruthy();
  });
});

describe('the conversion prompt', () => {
  const boxes = () => screen.getAllByRole('checkbox') as HTMLInputElement[];

  it('three rows, two slots: nothing checked, at most two can be checked', () => {
    render(<MigrationPrompt rows={three} slots={2} email="a@example.com" convert={async () => undefined} onClose={() => undefined} />);
    expect(screen.getByText('选择要保存到当前账号的画布：a@example.com')).toBeTruthy();
    expect(boxes().map((box) => box.checked)).toEqual([false, false, false]);
    const convert = screen.getByText('转换所选画布') as HTMLButtonElement;
    expect(convert.disabled).toBe(true);
    fireEvent.click(boxes()[0]);
    fireEvent.click(boxes()[2]);
    expect(boxes().map((box) => box.checked)).toEqual([true, false, true]);
    expect(boxes()[1].disabled).toBe(true);
    expect(convert.disabled).toBe(false);
    fireEvent.click(boxes()[0]);
    expect(boxes()[1].disabled).toBe(false);
  });

  it('converts the checked rows one after another, records each result and unchecks all', async () => {
    const converted: string[] = [];
    const convert = async (r: LegacyRow) => {
      converted.push(r.id);
      if (r.id === 'local:c1') throw codedError('big', 'invalid_upload_size');
    };
    render(<MigrationPrompt rows={[...three, row(4, { hasCloudCopy: true })]} slots="unlimited" convert={convert} onClose={() => undefined} />);
    expect(boxes().map((box) => box.checked)).toEqual([true, true, true, false]);
    expect(boxes()[3].disabled).toBe(true);
    await act(async () => {
      fireEvent.click(screen.getByText('转换所选画布'));
    });
    expect(converted).toEqual(['local:c1', 'local:c2', 'local:c3']);
    expect(screen.getByRole('alert').textContent).toBe('这张画布含有超过 50 MB 的文件，无法转为云画布。可以导出保存。');
    expect(screen.getAllByText('已转为云画布')).toHaveLength(3);
    expect(boxes().map((box) => box.checked)).toEqual([false, false, false, false]);
    expect(boxes().map((box) => box.disabled)).toEqual([false, true, true, true]);
  });

  it('says when no slot is left and cannot be closed while converting', async () => {
    let finish!: () => void;
    const onClose = vi.fn();
    const { unmount } = render(<MigrationPrompt rows={three} slots={0} convert={async () => undefined} onClose={onClose} />);
    expect(screen.getByText('云画布名额已用完，这些画布可以导出保存。')).toBeTruthy();
    expect(boxes().every((box) => box.disabled)).toBe(true);
    unmount();

    render(<MigrationPrompt rows={[row(1)]} slots={1} convert={() => new Promise<void>((r) => (finish = r))} onClose={onClose} />);
    fireEvent.click(screen.getByText('转换所选画布'));
    expect(screen.getByText('正在转换…')).toBeTruthy();
    expect((screen.getByText('以后自行选择') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByLabelText('关闭') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    fireEvent.click(screen.getByText('以后自行选择'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('the prompt in the main view', () => {
  function Host(props: Omit<PromptOfferState, 'offeredInView'> & { onState: (s: MigrationPromptState) => void }) {
    const { onState, ...state } = props;
    onState(useMigrationPrompt(state, localStorage));
    return null;
  }
  const base = { accountId: 'acct', rows: three, onboardingReady: true, idle: true, quotaKnown: true };

  it('opens once, stays closed after "later", and is never offered again for that account', () => {
    let prompt!: MigrationPromptState;
    const { rerender, unmount } = render(<Host {...base} onState={(s) => (prompt = s)} />);
    expect(prompt.rows?.map((r) => r.id)).toEqual(['local:c1', 'local:c2', 'local:c3']);
    act(() => prompt.close());
    expect(prompt.rows).toBeNull();
    expect(localStorage.getItem('kelpdawn.guest-migration.v1:acct')).toBe('seen');
    rerender(<Host {...base} rows={[...three]} onState={(s) => (prompt = s)} />);
    expect(prompt.rows).toBeNull();
    unmount();
    render(<Host {...base} onState={(s) => (prompt = s)} />);
    expect(prompt.rows).toBeNull();
  });

  it('marks an account with nothing to convert at once, hides on sign-out, and opens on request', () => {
    let prompt!: MigrationPromptState;
    const copies = three.map((r) => ({ ...r, hasCloudCopy: true }));
    const { rerender } = render(<Host {...base} accountId="b" rows={copies} onState={(s) => (prompt = s)} />);
    expect(prompt.rows).toBeNull();
    expect(localStorage.getItem('kelpdawn.guest-migration.v1:b')).toBe('seen');

    rerender(<Host {...base} accountId="c" idle={false} onState={(s) => (prompt = s)} />);
    expect(prompt.rows).toBeNull();
    rerender(<Host {...base} accountId="c" onState={(s) => (prompt = s)} />);
    expect(prompt.rows).toHaveLength(3);
    rerender(<Host {...base} accountId={null} onState={(s) => (prompt = s)} />);
    expect(prompt.rows).toBeNull();
    expect(localStorage.getItem('kelpdawn.guest-migration.v1:c')).toBeNull();

    rerender(<Host {...base} accountId="b" rows={copies} onState={(s) => (prompt = s)} />);
    act(() => prompt.open(copies));
    expect(prompt.rows).toHaveLength(3);
  });
});

describe('export before signing in', () => {
  const canvas = (id: string, name: string, items = 0): Canvas => ({
    id, name, createdAt: 'a', updatedAt: 'a', viewport: { x: 0, y: 0, zoom: 1 },
    items: Array.from({ length: items }, (_, i) => ({ id: `${id}-${i}`, type: 'text', title: 't', x: 0, y: 0, width: 1, height: 1, createdAt: '' })),
  });
  const workspace = (...projects: Canvas[]) => ({ schemaVersion: 3 as const, activeProjectId: projects[0].id, projects });

  it('offers nothing when only an untouched first canvas is there', async () => {
    const { container } = render(<LocalCanvasExport load={async () => workspace(canvas('a', '我的第一个画布'))} />);
    await act(async () => undefined);
    expect(container.innerHTML).toBe('');
  });

  it('lists the other canvases for export only and exports the chosen one', async () => {
    const exported: string[] = [];
    render(
      <LocalCanvasExport
        load={async () => workspace(canvas('a', '我的第一个画布'), canvas('b', '参考', 2), canvas('c', '草图', 1))}
        exportCanvas={async (c) => {
          exported.push(c.id);
          return true;
        }}
      />,
    );
    await act(async () => undefined);
    fireEvent.click(screen.getByText('导出本机画布（2）'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).queryByText('查看')).toBeNull();
    expect(within(dialog).queryByText('删除画布')).toBeNull();
    expect(within(dialog).queryByText('转为云画布…')).toBeNull();
    await act(async () => {
      fireEvent.click(within(dialog).getAllByText('导出画布包')[1]);
    });
    expect(exported).toEqual(['c']);
    expect(within(dialog).getByText('已导出')).toBeTruthy();
    fireEvent.click(within(dialog).getByText('完成'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('prefers an emergency copy of the local workspace over the stored one', async () => {
    const stored = workspace(canvas('a', '旧'));
    const copy = workspace(canvas('z', '暂存'));
    localStorage.setItem('orvel-emergency-v1', JSON.stringify(copy));
    const bridge = { runGuarded: vi.fn(), callNative: vi.fn(), guard: {} } as unknown as NonNullable<Parameters<typeof loadLocalWorkspace>[0]>;
    expect((await loadLocalWorkspace(bridge, localStorage))?.projects[0].id).toBe('z');
    expect(bridge.runGuarded).not.toHaveBeenCalled();
    localStorage.setItem('orvel-emergency-v1', '{"broken"');
    (bridge.runGuarded as ReturnType<typeof vi.fn>).mockImplementation((run: () => unknown) => run());
    (bridge.callNative as ReturnType<typeof vi.fn>).mockResolvedValue({ workspace: stored, assetsDir: '/data/assets' });
    expect((await loadLocalWorkspace(bridge, localStorage))?.projects[0].id).toBe('a');
    expect(bridge.callNative).toHaveBeenCalledWith('load_workspace');
  });
});

describe('the main view legacy actions', () => {
  function setup(over: Partial<LegacyActionsOptions> = {}, controllerOver: Partial<LegacyController> = {}) {
    const calls: string[] = [];
    const toasts: [string, boolean][] = [];
    const controller: LegacyController = {
      viewLocal: async () => void calls.push('viewLocal'),
      exportLocal: async (id) => calls.push(`export:${id}`) > 0,
      deleteLocal: async (id) => void calls.push(`delete:${id}`),
      upload: async (id, origin) => void calls.push(`upload:${id}:${origin}`),
      openCanvas: async (row) => void calls.push(`open:${row}`),
      ...controllerOver,
    };
    let actions!: LegacyActions;
    const options: LegacyActionsOptions = {
      controller,
      slots: 2,
      openCloudRow: () => 'cloud-b',
      cloudRows: () => ['cloud-a', 'cloud-b'],
      setCanvasOperation: (on) => void calls.push(`operation:${on}`),
      clearSelection: () => void calls.push('clearSelection'),
      closeDialog: () => void calls.push('closeDialog'),
      notify: (message, error = false) => void toasts.push([message, error]),
      reason: (error) => legacyReason(error),
      ...over,
    };
    function Host() {
      actions = useLegacyActions(options);
      return null;
    }
    render(<Host />);
    return { calls, toasts, get actions() { return actions; } };
  }

  it('views a canvas, remembers the open cloud canvas and goes back to it', async () => {
    const world = setup();
    await act(() => world.actions.show(row(2)));
    expect(world.actions.view).toEqual({ id: 'c2', back: 'cloud-b' });
    expect(world.calls).toEqual(['closeDialog', 'clearSelection', 'operation:true', 'viewLocal', 'operation:false']);
    await act(() => world.actions.back());
    expect(world.actions.view).toBeNull();
    expect(world.calls.slice(-3)).toEqual(['operation:true', 'open:cloud-b', 'operation:false']);
  });

  it('goes back to the first cloud canvas when the remembered one is gone, and drops the view when the switch fails', async () => {
    const rows = ['cloud-a', 'cloud-b'];
    const world = setup({ cloudRows: () => rows });
    await act(() => world.actions.show(row(1)));
    rows.splice(1, 1);
    await act(() => world.actions.back());
    expect(world.calls.at(-2)).toBe('open:cloud-a');

    const failing = setup({}, { viewLocal: async () => { throw codedError('gone', 'missing_local_canvas'); } });
    await act(() => failing.actions.show(row(1)));
    expect(failing.actions.view).toBeNull();
    expect(failing.toasts).toEqual([['这张画布已不在这台设备上。', true]]);
  });

  it('deleting the canvas being viewed returns to the previous cloud canvas', async () => {
    const world = setup();
    await act(() => world.actions.show(row(3)));
    await act(() => world.actions.deleteViewed());
    expect(world.calls).toContain('delete:c3');
    expect(world.calls.at(-2)).toBe('open:cloud-b');
    expect(world.actions.view).toBeNull();
  });

  it('the viewer converts with a toast, refuses without a slot, and exports with a toast', async () => {
    const world = setup();
    await act(() => world.actions.show(row(1)));
    await act(() => world.actions.exportViewed());
    expect(world.toasts.at(-1)).toEqual(['画布已导出', false]);
    await act(() => world.actions.convertViewed());
    expect(world.calls).toContain('upload:c1:local');
    expect(world.actions.view).toBeNull();
    expect(world.toasts.at(-1)).toEqual(['已转为云画布，这台设备上的原画布已保留。', false]);

    const full = setup({ slots: 0, reason: (error) => legacyReason(error, () => 'LIMIT') });
    await act(() => full.actions.show(row(1)));
    await act(() => full.actions.convertViewed());
    expect(full.calls.some((call) => call.startsWith('upload'))).toBe(false);
    expect(full.toasts).toEqual([['LIMIT', true]]);
    expect(full.actions.view).toEqual({ id: 'c1', back: 'cloud-b' });
  });

  it('passes failures of the list actions on and always ends the canvas operation', async () => {
    const world = setup({}, { exportLocal: async () => { throw new Error('Local canvas is gone'); } });
    await expect(world.actions.exportOne(row(1))).rejects.toThrow('Local canvas is gone');
    expect(world.calls).toEqual(['operation:true', 'operation:false']);
    const cancelled = setup({}, { exportLocal: async () => false });
    expect(await cancelled.actions.exportOne(row(1))).toBe(false);
  });
});

describe('the legacy viewer', () => {
  const viewed: Canvas = {
    id: 'c1', name: '海报参考', createdAt: 'a', updatedAt: 'a', viewport: { x: 0, y: 0, zoom: 1 },
    items: [{ id: 'n1', type: 'text', title: '便签', content: '暖红', x: 10, y: 10, width: 200, height: 120, createdAt: '' }],
  };
  const handlers = { onBack: vi.fn(), onConvert: vi.fn(), onExport: vi.fn(), onDelete: vi.fn() };

  it.each<[string, Partial<LegacyViewerProps>, string]>([
    ['already converted', { hasCloudCopy: true }, '已转为云画布，这里是保留的原画布'],
    ['offline', { online: false }, '当前离线，联网后可以转为云画布。'],
    ['no slot left', { slots: 0 }, 'LIMIT'],
  ])('cannot convert when %s, and says why', (_name, over, tip) => {
    render(<LegacyViewer canvas={viewed} busy={false} online hasCloudCopy={false} limitMessage="LIMIT" {...handlers} {...over} />);
    const convert = screen.getByText('转为云画布') as HTMLButtonElement;
    expect(convert.disabled).toBe(true);
    expect(convert.parentElement?.title).toBe(tip);
    expect((screen.getByText('导出') as HTMLButtonElement).disabled).toBe(false);
  });

  it('disables every button while busy and shows the canvas read-only', () => {
    render(<LegacyViewer canvas={viewed} busy online hasCloudCopy={false} slots="unlimited" limitMessage="LIMIT" {...handlers} />);
    for (const label of ['返回云画布', '转为云画布', '导出', '删除']) {
      expect((screen.getByText(label) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.getByText('本机旧画布 · 只读')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '海报参考' })).toBeTruthy();
  });
});
