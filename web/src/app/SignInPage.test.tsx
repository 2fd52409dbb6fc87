import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../base/i18n/current';
import { SignInPage } from './SignInPage';

afterEach(() => {
  cleanup();
  setLanguage('zh-CN');
});

const noop = () => undefined;

describe('the sign-in page', () => {
  it('shows why the last session ended in the page language', () => {
    setLanguage('en');
    const { getByRole } = render(
      <SignInPage signingIn={false} error={null} signInAddress={null} onSignIn={noop} onCancel={noop} onRetry={noop} notice={{ message: '已退出账号。', error: false }} />,
    );
    expect(getByRole('status').textContent).toBe('Signed out.');
  });
});
