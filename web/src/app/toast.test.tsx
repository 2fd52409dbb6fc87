import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../base/i18n/current';
import { ERROR_TOAST_MS, INFO_TOAST_MS, Toast, useToast, type ToastView } from './toast';

function Host({ onView }: { onView: (view: ToastView) => void }) {
  const view = useToast();
  onView(view);
  return <Toast view={view} />;
}

describe('the toast', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setLanguage('zh-CN');
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it.each<[string, boolean, number]>([
    ['information', false, INFO_TOAST_MS],
    ['an error', true, ERROR_TOAST_MS],
  ])('%s hides itself after its time', (_name, error, ms) => {
    const { result } = renderHook(() => useToast());
    act(() => result.current.notify('消息', error));
    act(() => vi.advanceTimersByTime(ms - 1));
    expect(result.current.toast?.message).toBe('消息');
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.toast).toBeNull();
  });

  it('a new message replaces the previous one and its timer', () => {
    const { result } = renderHook(() => useToast());
    act(() => result.current.notify('first'));
    act(() => vi.advanceTimersByTime(INFO_TOAST_MS - 100));
    act(() => result.current.notify('second', true));
    act(() => vi.advanceTimersByTime(200));
    expect(result.current.toast).toMatchObject({ message: 'second', error: true });
  });

  it('shows an internal failure as the fallback with the failure as technical detail; opening the detail keeps it', () => {
    let view!: ToastView;
    render(<Host onView={(v) => (view = v)} />);
    act(() => view.notifyError(new Error('Workspace changed')));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('操作未完成，请重试。');
    expect(alert.querySelector('code')?.textContent).toBe('Workspace changed');
    const details = alert.querySelector('details')!;
    details.open = true;
    fireEvent(details, new Event('toggle'));
    act(() => vi.advanceTimersByTime(ERROR_TOAST_MS * 3));
    expect(screen.getByRole('alert')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '关闭消息' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('information is a status, not an alert', () => {
    let view!: ToastView;
    render(<Host onView={(v) => (view = v)} />);
    act(() => view.notify('画布已保存'));
    expect(screen.getByRole('status').textContent).toContain('画布已保存');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
