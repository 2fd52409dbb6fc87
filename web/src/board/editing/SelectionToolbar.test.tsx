import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n';
import type { CanvasItem } from '../../base/model/document';
import { SelectionToolbar, type SelectionToolbarProps } from './SelectionToolbar';

beforeEach(() => setLanguage('zh-CN'));
afterEach(cleanup);

const at = '2026-01-01T00:00:00.000Z';
const shape = (id: string, extra: Partial<CanvasItem> = {}): CanvasItem => ({ id, type: 'shape', shape: 'rectangle', title: id, x: 0, y: 0, width: 10, height: 10, createdAt: at, ...extra });

function toolbar(items: CanvasItem[], units: number, extra: Partial<SelectionToolbarProps> = {}) {
  const props: SelectionToolbarProps = {
    items,
    units,
    alignOpen: false,
    onAlignOpenChange: vi.fn(),
    onEdit: vi.fn(),
    onColors: vi.fn(),
    onCopy: vi.fn(),
    onGroup: vi.fn(),
    onAlign: vi.fn(),
    onToggleLock: vi.fn(),
    onLayer: vi.fn(),
    onDelete: vi.fn(),
    ...extra,
  };
  render(<SelectionToolbar {...props} />);
  return props;
}

const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;

describe('selection toolbar', () => {
  it.each([
    // [case, items, units, present buttons with their disabled state, absent buttons]
    ['one unlocked shape', [shape('a')], 1, { 编辑素材: false, 颜色与透明度: false, 复制素材: false, 锁定素材: false, 图层顺序: false, 删除所选: false }, ['编组', '取消编组', '对齐选项']],
    ['one locked shape', [shape('a', { locked: true })], 1, { 编辑素材: true, 颜色与透明度: true, 解锁素材: false, 图层顺序: true, 删除所选: true }, ['锁定素材']],
    ['two ungrouped items', [shape('a'), shape('b', { type: 'text' })], 2, { 编组: false, 对齐选项: false, 锁定素材: false, 删除所选: false }, ['编辑素材', '颜色与透明度', '取消编组']],
    ['one whole group', [shape('a', { groupId: 'g' }), shape('b', { groupId: 'g' })], 1, { 编组: true, 取消编组: false, 对齐选项: true }, []],
    ['some locked', [shape('a', { locked: true }), shape('b', { groupId: 'g' })], 2, { 编组: true, 取消编组: true, 对齐选项: true, 锁定素材: false, 图层顺序: false, 删除所选: true }, []],
  ] as const)('%s', (_name, items, units, present, absent) => {
    toolbar([...items], units);
    for (const [name, disabled] of Object.entries(present)) {
      expect(button(name), name).not.toBeNull();
      expect(button(name)!.disabled, name).toBe(disabled);
    }
    for (const name of absent) expect(button(name), name).toBeNull();
  });

  it('enables alignment from two units and distribution from three', () => {
    const items = [shape('a'), shape('b'), shape('c')];
    const props = toolbar(items, 2, { alignOpen: true });
    const enabled = () => screen.getByRole('group', { name: '对齐' }).querySelectorAll('button:not(:disabled)').length;
    expect(enabled()).toBe(6);
    expect(button('水平等距')!.disabled).toBe(true);
    fireEvent.click(button('底对齐')!);
    expect(props.onAlign).toHaveBeenCalledWith('bottom');
    cleanup();
    toolbar(items, 3, { alignOpen: true });
    expect(enabled()).toBe(8);
  });

  it('closes the alignment popover on Escape and on a press outside it, not inside', () => {
    const props = toolbar([shape('a'), shape('b')], 2, { alignOpen: true });
    fireEvent.pointerDown(button('左对齐')!);
    expect(props.onAlignOpenChange).not.toHaveBeenCalled();
    fireEvent.pointerDown(document.body);
    expect(props.onAlignOpenChange).toHaveBeenLastCalledWith(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(props.onAlignOpenChange).toHaveBeenCalledTimes(2);
  });

  it('lists the four layer moves with their shortcuts and runs the chosen one', () => {
    const props = toolbar([shape('a')], 1);
    fireEvent.click(button('图层顺序')!);
    const entries = screen.getAllByRole('menuitem').map((entry) => entry.textContent);
    expect(entries).toEqual(['置于顶层Ctrl+Shift+]', '上移一层Ctrl+]', '下移一层Ctrl+[', '置于底层Ctrl+Shift+[']);
    act(() => fireEvent.click(screen.getByRole('menuitem', { name: /下移一层/ })));
    expect(props.onLayer).toHaveBeenCalledWith('backward');
    expect(screen.queryByRole('menu')).toBeNull();
  });
});
