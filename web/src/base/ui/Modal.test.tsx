// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Modal } from './Modal';

afterEach(cleanup);

function key(key: string, init: KeyboardEventInit = {}, target: EventTarget = document.activeElement ?? document.body) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

describe('Modal', () => {
  it('focuses the first field, else the first button other than close, and gives the focus back', () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>open</button>
          {open && (
            <Modal title="T" onClose={() => setOpen(false)}>
              <input type="hidden" />
              <input disabled />
              <button>first</button>
              <textarea aria-label="text" />
            </Modal>
          )}
        </>
      );
    }
    render(<Host />);
    const opener = screen.getByText('open');
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByLabelText('text'));
    key('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);

    cleanup();
    render(
      <Modal title="T" onClose={() => {}}>
        <button>ok</button>
      </Modal>,
    );
    expect(document.activeElement).toBe(screen.getByText('ok'));
  });

  it.each([
    { name: 'dismissible', dismissible: true, target: 'field', closes: 1 },
    { name: 'not dismissible', dismissible: false, target: 'field', closes: 0 },
    { name: 'from a shortcut recorder', dismissible: true, target: 'recorder', closes: 0 },
    { name: 'from an open popup', dismissible: true, target: 'popup', closes: 0 },
  ])('Escape $name', ({ dismissible, target, closes }) => {
    const onClose = vi.fn();
    const outside = vi.fn();
    window.addEventListener('keydown', outside);
    render(
      <Modal title="T" onClose={onClose} dismissible={dismissible}>
        <input aria-label="field" />
        <button aria-label="recorder" data-shortcut-recorder="" />
        <button aria-label="popup" aria-expanded="true" />
      </Modal>,
    );
    const event = key('Escape', {}, screen.getByLabelText(target));
    window.removeEventListener('keydown', outside);
    expect(onClose).toHaveBeenCalledTimes(closes);
    // Escape that the dialog answers is not passed on to the page.
    expect(outside).toHaveBeenCalledTimes(target === 'field' ? 0 : 1);
    expect(event.defaultPrevented).toBe(target === 'field');
  });

  it('cycles Tab among its enabled controls, and does nothing without any', () => {
    render(
      <>
        <button>outside</button>
        <Modal title="T" onClose={() => {}}>
          <input aria-label="a" />
          <button disabled>off</button>
          <select aria-label="b" />
          <div tabIndex={0} aria-label="c" />
        </Modal>
      </>,
    );
    const close = document.querySelector<HTMLButtonElement>('.modal-close')!;
    expect(document.activeElement).toBe(screen.getByLabelText('a'));
    key('Tab');
    expect(document.activeElement).toBe(screen.getByLabelText('b'));
    key('Tab');
    expect(document.activeElement).toBe(screen.getByLabelText('c'));
    key('Tab');
    expect(document.activeElement).toBe(close);
    key('Tab');
    expect(document.activeElement).toBe(screen.getByLabelText('a'));
    key('Tab', { shiftKey: true });
    expect(document.activeElement).toBe(close);

    cleanup();
    render(
      <Modal title="T" onClose={() => {}} dismissible={false}>
        <p>nothing to focus</p>
      </Modal>,
    );
    const before = document.activeElement;
    const event = key('Tab');
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(before);
  });

  it('closes on a press on the backdrop only when allowed, never from inside the box', () => {
    const onClose = vi.fn();
    const { rerender } = render(
      <Modal title="T" onClose={onClose}>
        <p>body</p>
      </Modal>,
    );
    const backdrop = document.querySelector('.modal-backdrop')!;
    fireEvent.pointerDown(screen.getByText('body'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
    rerender(
      <Modal title="T" onClose={onClose} closeOnBackdrop={false}>
        <p>body</p>
      </Modal>,
    );
    fireEvent.pointerDown(document.querySelector('.modal-backdrop')!);
    rerender(
      <Modal title="T" onClose={onClose} dismissible={false}>
        <p>body</p>
      </Modal>,
    );
    fireEvent.pointerDown(document.querySelector('.modal-backdrop')!);
    expect(document.querySelector<HTMLButtonElement>('.modal-close')!).toHaveProperty('disabled', true);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('lets only the innermost of two open dialogs answer Escape', () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(
      <>
        <Modal title="outer" onClose={outer}>
          <input aria-label="o" />
        </Modal>
        <Modal title="inner" onClose={inner}>
          <input aria-label="i" />
        </Modal>
      </>,
    );
    key('Escape');
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });
});
