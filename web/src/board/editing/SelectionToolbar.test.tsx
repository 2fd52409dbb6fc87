import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n';
import type { CanvasItem } from '../../base/model/document';
import { actionTarget, type BoardCommands } from './boardActions';
import { SelectionToolbar, type SelectionToolbarProps } from './SelectionToolbar';

beforeEach(() => setLanguage('zh-CN'));
afterEach(cleanup);

const at = '2026-01-01T00:00:00.000Z';
const shape = (id: string, extra: Partial<CanvasItem> = {}): CanvasItem => ({ id, type: 'shape', shape: 'rectangle', title: id, x: 0, y: 0, width: 10, height: 10, createdAt: at, ...extra });

function commands(): BoardCommands {
  const names = ['edit', 'refreshPreview', 'copy', 'paste', 'download', 'duplicate', 'run', 'layer', 'remove', 'openAlign', 'selectAll', 'undo', 'save', 'escape', 'fit', 'toggleImmersive', 'setTool', 'newNote', 'newLink', 'addItems'];
  return Object.fromEntries(names.map((name) => [name, vi.fn()])) as unknown as BoardCommands;
}

/** The toolbar of a selection of all the given items. */
function toolbar(items: CanvasItem[], extra: Partial<SelectionToolbarProps> = {}) {
  const props: SelectionToolbarProps = {
    target: actionTarget(items, items.map((item) => item.id)),
    commands: commands(),
    alignOpen: false,
    onAlignOpenChange: vi.fn(),
    onAlign: vi.fn(),
    ...extra,
  };
  render(<SelectionToolbar {...props} />);
  return props;
}

const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;

describe('selection toolbar', () => {
  it.each([
    // [case, items, present buttons with their disabled state, absent buttons]
    ['one unlocked shape', [shape('a')], { 编辑素材: false, 颜色与透明度: false, 复制素材: false, 锁定素材: false, 图层顺序: false, 删除所选: false }, ['编组', '取消编组', '对齐选项']],
    ['one locked shape', [shape('a', { locked: true })], { 编辑素材: true, 颜色与透明度: true, 解锁素材: false, 图层顺序: true, 删除所选: true }, ['锁定素材']],
    ['two ungrouped items', [shape('a'), shape('b', { type: 'text' })], { 编组: false, 对齐选项: false, 锁定素材: false, 删除所选: false }, ['编辑素材', '颜色与透明度', '取消编组']],
    ['one whole group', [shape('a', { groupId: 'g' }), shape('b', { groupId: 'g' })], { 编组: true, 取消编组: false, 对齐选项: true }, []],
    ['some locked', [shape('a', { locked: true }), shape('b', { groupId: 'g' })], { 编组: true, 取消编组: true, 对齐选项: true, 锁定素材: false, 图层顺序: false, 删除所选: true }, []],
    ['all locked', [shape('a', { locked: true }), shape('b', { locked: true })], { 编组: true, 对齐选项: true, 解锁素材: false, 图层顺序: true, 删除所选: true }, ['锁定素材']],
  ] as const)('%s', (_name, items, present, absent) => {
    toolbar([...items]);
    for (const [name, disabled] of Object.entries(present)) {
      expect(button(name), name).not.toBeNull();
      expect(button(name)!.disabled, name).toBe(disabled);
    }
    for (const name of absent) expect(button(name), name).toBeNull();
  });

  it('enables alignment from two units and distribution from three', () => {
    const props = toolbar([shape('a'), shape('b', { groupId: 'g' }), shape('c', { groupId: 'g' })], { alignOpen: true });
    const enabled = () => screen.getByRole('group', { name: '对齐' }).querySelectorAll('button:not(:disabled)').length;
    expect(enabled()).toBe(6);
    expect(button('水平等距')!.disabled).toBe(true);
    fireEvent.click(button('底对齐')!);
    expect(props.onAlign).toHaveBeenCalledWith('bottom');
    cleanup();
    toolbar([shape('a'), shape('b'), shape('c')], { alignOpen: true });
    expect(enabled()).toBe(8);
  });

  it('closes the alignment popover on Escape and on a press outside it, not inside', () => {
    const props = toolbar([shape('a'), shape('b')], { alignOpen: true });
    fireEvent.pointerDown(button('左对齐')!);
    expect(props.onAlignOpenChange).not.toHaveBeenCalled();
    fireEvent.pointerDown(document.body);
    expect(props.onAlignOpenChange).toHaveBeenLastCalledWith(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(props.onAlignOpenChange).toHaveBeenCalledTimes(2);
  });

  it('lists the four layer moves with their shortcuts and runs the chosen one', () => {
    const props = toolbar([shape('a')]);
    fireEvent.click(button('图层顺序')!);
    const entries = screen.getAllByRole('menuitem').map((entry) => entry.textContent);
    expect(entries).toEqual(['置于顶层Ctrl+Shift+]', '上移一层Ctrl+]', '下移一层Ctrl+[', '置于底层Ctrl+Shift+[']);
    act(() => fireEvent.click(screen.getByRole('menuitem', { name: /下移一层/ })));
    expect(props.commands.layer).toHaveBeenCalledWith('backward');
    expect(screen.queryByRole('menu')).toBeNull();
  });
});
