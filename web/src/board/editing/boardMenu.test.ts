import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n';
import type { CanvasItem } from '../../base/model/document';
import type { BoardCommands } from './boardActions';
import { boardMenuEntries, type MenuState } from './boardMenu';

beforeEach(() => setLanguage('zh-CN'));

const item = (id: string, extra: Partial<CanvasItem> = {}): CanvasItem => ({ id, type: 'text', title: id, x: 0, y: 0, width: 10, height: 10, createdAt: '', ...extra });

// g1 and g2 form a group; n stands alone; k is locked; p is a picture, w a web page.
const ITEMS = [
  item('g1', { groupId: 'g' }),
  item('g2', { x: 20, groupId: 'g' }),
  item('n', { x: 40 }),
  item('k', { x: 60, locked: true }),
  item('p', { type: 'image', assetId: 'a1' }),
  item('w', { type: 'link', url: 'https://example.com/' }),
];

function actions(): BoardCommands {
  return {
    newNote: vi.fn(),
    newLink: vi.fn(),
    addItems: vi.fn(),
    paste: vi.fn(),
    edit: vi.fn(),
    refreshPreview: vi.fn(),
    copy: vi.fn(),
    download: vi.fn(),
    duplicate: vi.fn(),
    run: vi.fn(),
    openAlign: vi.fn(),
    layer: vi.fn(),
    remove: vi.fn(),
    selectAll: vi.fn(),
    undo: vi.fn(),
    save: vi.fn(),
    escape: vi.fn(),
    fit: vi.fn(),
    toggleImmersive: vi.fn(),
    setTool: vi.fn(),
  };
}

const on = (id: string | null): MenuState => ({ x: 5, y: 5, point: { x: 100, y: 50 }, item: id ? ITEMS.find((i) => i.id === id) : undefined });

/** The entries as labels, a disabled one marked with a trailing "-". */
function shown(menu: MenuState, selection: string[]): string[] {
  return boardMenuEntries(menu, ITEMS, selection, actions()).map((entry) => entry.label + (entry.disabled ? '-' : ''));
}

const LAYERS = ['置于顶层', '上移一层', '下移一层', '置于底层'];
// The layer order moves unlocked items only: with every chosen item locked there is nothing to move.
const LAYERS_OFF = LAYERS.map((label) => `${label}-`);

describe('the board menu', () => {
  it.each<[string, string | null, string[], string[]]>([
    ['on the empty board offers what can be added', null, ['n'], ['添加文字', '添加矩形', '添加箭头', '添加网页', '粘贴']],
    ['on a lone item', 'n', ['n'], ['编辑', '复制', '创建副本', '编组-', '取消编组-', '对齐…-', '锁定', ...LAYERS, '删除']],
    ['on an unselected grouped item takes its group', 'g1', ['n'], ['编辑-', '复制', '创建副本', '编组-', '取消编组', '对齐…-', '锁定', ...LAYERS, '删除']],
    ['on an item selected with another unit', 'n', ['n', 'g1', 'g2'], ['编辑-', '复制', '创建副本', '编组', '取消编组', '对齐…', '锁定', ...LAYERS, '删除']],
    ['on a locked item', 'k', [], ['编辑-', '复制', '创建副本', '编组-', '取消编组-', '对齐…-', '解锁', ...LAYERS_OFF, '删除-']],
    ['on a selection holding a locked item', 'n', ['n', 'k'], ['编辑-', '复制', '创建副本', '编组-', '取消编组-', '对齐…-', '锁定', ...LAYERS, '删除-']],
    ['on a picture offers its download', 'p', [], ['编辑', '复制', '下载', '创建副本', '编组-', '取消编组-', '对齐…-', '锁定', ...LAYERS, '删除']],
    ['on a web page offers to refresh its preview', 'w', [], ['编辑', '刷新网页预览', '复制', '创建副本', '编组-', '取消编组-', '对齐…-', '锁定', ...LAYERS, '删除']],
  ])('%s', (_name, id, selection, expected) => {
    expect(shown(on(id), selection)).toEqual(expected);
  });

  it('runs its entries on the menu point and on the items it names', () => {
    const run = actions();
    const background = boardMenuEntries(on(null), ITEMS, [], run);
    background[1].run();
    expect(vi.mocked(run.addItems).mock.calls[0][0]).toMatchObject([{ type: 'shape', shape: 'rectangle', x: 100, y: 50, width: 180, height: 120 }]);
    background[3].run();
    expect(run.newLink).toHaveBeenCalledWith({ x: 100, y: 50 });
    const onGroup = boardMenuEntries(on('g2'), ITEMS, [], run);
    onGroup.find((entry) => entry.label === '删除')!.run();
    expect(run.remove).toHaveBeenCalledOnce();
    const onPicture = boardMenuEntries(on('p'), ITEMS, ['p'], run);
    onPicture.find((entry) => entry.label === '下载')!.run();
    expect(run.download).toHaveBeenCalledWith([ITEMS[4]]);
  });
});
