// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { CopyDiagnosticsButton } from './CopyDiagnosticsButton';

beforeEach(() => setLanguage('en'));
afterEach(() => {
  cleanup();
  setLanguage('zh-CN');
});

describe('CopyDiagnosticsButton', () => {
  it('copies the report with the sanitised current line', async () => {
    const writeText = vi.fn(async (text: string) => void text);
    render(<CopyDiagnosticsButton current="HTTP 409 · share_changed · user@example.com /home/ann/secret.png" writeText={writeText} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy diagnostics' })));
    const report = writeText.mock.calls[0][0];
    expect(report).toContain('app: 1.1.2 (desktop-linux)');
    expect(report).toContain('language: en');
    expect(report).toMatch(/^current: HTTP 409 · share_changed$/m);
    expect(report).not.toContain('example.com');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
  });

  it('says when the clipboard refuses', async () => {
    render(<CopyDiagnosticsButton current="x" writeText={async () => Promise.reject(new Error('no clipboard'))} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy diagnostics' })));
    expect(screen.getByRole('alert').textContent).toBe('Copy failed. Please try again later.');
    expect(screen.getByRole('button', { name: 'Copy diagnostics' })).toBeTruthy();
  });
});
