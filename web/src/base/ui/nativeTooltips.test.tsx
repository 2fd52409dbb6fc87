import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeShell } from '../../testing/fakeShell';
import { installShell } from '../bridge/flag';
import { Modal } from './Modal';
import { useNativeTooltipsOff } from './nativeTooltips';

function Menu({ open }: { open: boolean }) {
  useNativeTooltipsOff(open);
  return open ? <div role="menu" /> : null;
}

afterEach(() => cleanup());

describe('native tooltips under open menus and dialogs', () => {
  it('are held off from the first open one to the last, and the shell hears each change once', async () => {
    const shell = fakeShell();
    installShell(shell);
    const tooltips = () => shell.windowActions.filter((action) => action.startsWith('setTooltips'));
    const view = (menu: boolean, dialog: boolean) => (
      <>
        <Menu open={menu} />
        {dialog && <Modal title="Dialog" onClose={() => {}}>x</Modal>}
      </>
    );
    const { rerender } = render(view(false, false));
    await act(async () => {});
    expect(tooltips()).toEqual([]);
    rerender(view(true, false));
    await act(async () => {});
    expect(tooltips()).toEqual(['setTooltips:false']);
    // A dialog opened from the menu, which closes: still held off, nothing told.
    rerender(view(false, true));
    await act(async () => {});
    rerender(view(true, true));
    await act(async () => {});
    expect(tooltips()).toEqual(['setTooltips:false']);
    rerender(view(false, false));
    await act(async () => {});
    expect(tooltips()).toEqual(['setTooltips:false', 'setTooltips:true']);
    // Open and closed again within one moment: the shell hears nothing.
    rerender(view(true, false));
    rerender(view(false, false));
    await act(async () => {});
    expect(tooltips()).toEqual(['setTooltips:false', 'setTooltips:true']);
  });

  it('leave a shell without the service alone', async () => {
    const shell = fakeShell();
    delete (shell.window as { setTooltips?: unknown }).setTooltips;
    installShell(shell);
    const { unmount } = render(<Menu open />);
    await act(async () => {});
    unmount();
    await act(async () => {});
    expect(shell.windowActions).toEqual([]);
  });
});
