import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n/current';
import { AccountPreferences } from './AccountPreferences';
import { defaultPreferences } from './record';

afterEach(() => {
  cleanup();
  setLanguage('zh-CN');
});

describe('AccountPreferences', () => {
  it('offers language, the three themes and the full settings, which the busy dialog disables', () => {
    setLanguage('en');
    const onPreferences = vi.fn();
    const onSettings = vi.fn();
    const preferences = { ...defaultPreferences('en'), theme: 'dark' as const };
    const { rerender } = render(
      <AccountPreferences preferences={preferences} disabled={false} onPreferences={onPreferences} onSettings={onSettings} />,
    );
    expect(screen.getByRole('region', { name: 'Profile and settings' })).toBeTruthy();
    expect(screen.getByRole('combobox', { name: 'Language' }).textContent).toBe('English');
    expect(screen.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'System' }));
    expect(onPreferences).toHaveBeenCalledWith({ theme: 'system' });
    fireEvent.click(screen.getByRole('combobox', { name: 'Language' }));
    fireEvent.click(screen.getByRole('option', { name: '繁體中文' }));
    expect(onPreferences).toHaveBeenCalledWith({ language: 'zh-TW' });
    fireEvent.click(screen.getByRole('button', { name: 'More settings' }));
    expect(onSettings).toHaveBeenCalledTimes(1);
    rerender(<AccountPreferences preferences={preferences} disabled onPreferences={onPreferences} onSettings={onSettings} />);
    expect((screen.getByRole('button', { name: 'More settings' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
