import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ThemedSelect } from './ThemedSelect';

afterEach(cleanup);

const OPTIONS = [
  { value: 'a', label: 'Alpha' },
  { value: 'b', label: 'Beta', disabled: true },
  { value: 'c', label: 'Gamma' },
];

function mount(value = 'a') {
  const onChange = vi.fn();
  const outerKeys = vi.fn();
  render(
    <div onKeyDown={(event) => outerKeys(event.key)}>
      <ThemedSelect label="Language" value={value} options={OPTIONS} onChange={onChange} />
      <p>outside</p>
    </div>,
  );
  const button = screen.getByRole('combobox', { name: 'Language' });
  const state = () => {
    const list = screen.queryByRole('listbox');
    const highlighted = list?.querySelector('.highlighted')?.textContent?.replace('✓', '') ?? null;
    return { open: list !== null, highlighted };
  };
  return { button, onChange, outerKeys, state };
}

describe('ThemedSelect keys', () => {
  it.each<[string, string[], { open: boolean; highlighted: string | null }, string | null]>([
    ['Enter opens with the chosen option highlighted', ['Enter'], { open: true, highlighted: 'Alpha' }, null],
    ['Space opens with the chosen option highlighted', [' '], { open: true, highlighted: 'Alpha' }, null],
    ['Arrow Down on a closed list opens it at the chosen option', ['ArrowDown'], { open: true, highlighted: 'Alpha' }, null],
    ['Arrow Up on a closed list opens it at the chosen option', ['ArrowUp'], { open: true, highlighted: 'Alpha' }, null],
    ['Home on a closed list opens it at the first option', ['Home'], { open: true, highlighted: 'Alpha' }, null],
    ['End on a closed list opens it at the last option', ['End'], { open: true, highlighted: 'Gamma' }, null],
    ['Arrow Down moves the highlight', ['Enter', 'ArrowDown'], { open: true, highlighted: 'Beta' }, null],
    ['Arrow Down wraps to the first', ['End', 'ArrowDown'], { open: true, highlighted: 'Alpha' }, null],
    ['Arrow Up wraps to the last', ['Home', 'ArrowUp'], { open: true, highlighted: 'Gamma' }, null],
    ['Home and End on an open list', ['Enter', 'End', 'Home'], { open: true, highlighted: 'Alpha' }, null],
    ['Enter picks the highlighted option and closes', ['Enter', 'End', 'Enter'], { open: false, highlighted: null }, 'c'],
    ['Space picks the highlighted option', ['Enter', 'End', ' '], { open: false, highlighted: null }, 'c'],
    ['a disabled option cannot be picked', ['Enter', 'ArrowDown', 'Enter'], { open: true, highlighted: 'Beta' }, null],
    ['Escape closes', ['Enter', 'Escape'], { open: false, highlighted: null }, null],
    ['Tab closes', ['Enter', 'Tab'], { open: false, highlighted: null }, null],
  ])('%s', (_name, keys, expected, picked) => {
    const { button, onChange, state } = mount();
    for (const key of keys) fireEvent.keyDown(button, { key });
    expect(state()).toEqual(expected);
    if (picked === null) expect(onChange).not.toHaveBeenCalled();
    else expect(onChange).toHaveBeenCalledExactlyOnceWith(picked);
  });

  it('closes an open list without highlight on Enter', () => {
    const { button, state } = mount();
    fireEvent.click(button);
    expect(state()).toEqual({ open: true, highlighted: null });
    fireEvent.keyDown(button, { key: 'Enter' });
    expect(state().open).toBe(false);
  });

  it('consumes Escape only while the list is open', () => {
    const { button, outerKeys } = mount();
    fireEvent.keyDown(button, { key: 'Enter' });
    fireEvent.keyDown(button, { key: 'Escape' });
    expect(outerKeys).not.toHaveBeenCalledWith('Escape');
    fireEvent.keyDown(button, { key: 'Escape' });
    expect(outerKeys).toHaveBeenCalledWith('Escape');
  });
});

describe('ThemedSelect with the pointer', () => {
  it('opens and closes on the button, marks the chosen option and picks by click', () => {
    const { button, onChange, state } = mount('c');
    fireEvent.click(button);
    const gamma = screen.getByRole('option', { name: 'Gamma' });
    expect(gamma.getAttribute('aria-selected')).toBe('true');
    expect(gamma.textContent).toBe('✓Gamma');
    expect(screen.getByRole('option', { name: 'Alpha' }).getAttribute('aria-selected')).toBe('false');
    fireEvent.click(button);
    expect(state().open).toBe(false);
    fireEvent.click(button);
    fireEvent.click(screen.getByRole('option', { name: 'Beta' }));
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('option', { name: 'Alpha' }));
    expect(onChange).toHaveBeenCalledExactlyOnceWith('a');
    expect(state().open).toBe(false);
  });

  it.each([
    ['a pointer press outside', () => fireEvent.pointerDown(screen.getByText('outside'))],
    ['a context menu outside', () => fireEvent.contextMenu(screen.getByText('outside'))],
    ['the window losing focus', () => act(() => void window.dispatchEvent(new Event('blur')))],
  ])('closes on %s', (_name, happen) => {
    const { button, state } = mount();
    fireEvent.click(button);
    happen();
    expect(state().open).toBe(false);
  });

  it('stays open on a press inside the list', () => {
    const { button, state } = mount();
    fireEvent.click(button);
    fireEvent.pointerDown(screen.getByRole('listbox'));
    expect(state().open).toBe(true);
  });
});
