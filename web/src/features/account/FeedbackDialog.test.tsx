// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { FeedbackError, type FeedbackFailure, type FeedbackInput } from './feedback';
import { FeedbackDialog } from './FeedbackDialog';

beforeEach(() => setLanguage('zh-CN'));

afterEach(() => {
  cleanup();
  setLanguage('zh-CN');
});

function type(label: string, text: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
}

const submit = () => screen.getByRole('button', { name: '提交' }) as HTMLButtonElement;

describe('FeedbackDialog', () => {
  it.each<[string, string, string, boolean, boolean, boolean]>([
    ['empty', '', '0 / 2000', false, false, false],
    ['spaces only', '     ', '0 / 2000', false, false, false],
    ['2,000 characters', 'x'.repeat(2000), '2000 / 2000', false, false, true],
    ['2,001 characters', 'x'.repeat(2001), '2001 / 2000', true, false, false],
    ['2,000 characters that are too large as JSON', '\u0001'.repeat(2000), '2000 / 2000', false, true, false],
  ])('counter and button for %s', (_name, text, counter, over, tooLong, enabled) => {
    render(<FeedbackDialog onClose={() => undefined} send={vi.fn()} supportEmail="help@example.test" />);
    type('你的建议', text);
    const count = screen.getByText(counter);
    expect(count.classList.contains('over')).toBe(over);
    expect(screen.queryByText('内容太长，无法提交。请删减一些文字或特殊字符。') !== null).toBe(tooLong);
    expect(submit().disabled).toBe(!enabled);
  });

  it.each<[FeedbackFailure, string]>([
    ['rate_limited', '提交得有点频繁，请过一会儿再试。'],
    ['invalid', '请检查联系邮箱是否填写正确。'],
    ['unavailable', '暂时无法提交，请稍后再试，也可以发邮件到 help@example.test。'],
  ])('shows the %s failure', async (reason, text) => {
    const send = vi.fn(async () => {
      throw new FeedbackError(reason, new Error(reason));
    });
    render(<FeedbackDialog onClose={() => undefined} send={send} supportEmail="help@example.test" />);
    type('你的建议', 'more colours');
    await act(async () => {
      fireEvent.click(submit());
    });
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(submit().disabled).toBe(false);
  });

  it('sends once, shows the thanks and closes on the backdrop only when blank or sent', async () => {
    let finish!: () => void;
    const send = vi.fn((input: FeedbackInput) => {
      void input;
      return new Promise<void>((resolve) => (finish = resolve));
    });
    const onClose = vi.fn();
    render(<FeedbackDialog onClose={onClose} send={send} />);
    const backdrop = document.querySelector('.modal-backdrop')!;
    type('你的建议', ' idea ');
    type('联系邮箱（选填）', ' me@example.test ');
    fireEvent.pointerDown(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(submit());
    expect(screen.getByRole('button', { name: '正在提交…' })).toHaveProperty('disabled', true);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    expect(send).toHaveBeenCalledTimes(1);
    expect(send).toHaveBeenCalledWith({ message: ' idea ', contactEmail: 'me@example.test' });
    await act(async () => finish());
    expect(screen.getByText('已收到，谢谢你的建议。')).toBeTruthy();
    fireEvent.pointerDown(document.querySelector('.modal-backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('FeedbackDialog field', () => {
  it('accepts 2,200 characters counted as code points, astral ones included', () => {
    render(<FeedbackDialog onClose={() => undefined} send={vi.fn()} />);
    type('你的建议', '😀'.repeat(2300));
    const field = screen.getByLabelText('你的建议') as HTMLTextAreaElement;
    expect(Array.from(field.value)).toHaveLength(2200);
    expect(screen.getByText('2200 / 2000').classList.contains('over')).toBe(true);
  });
});
