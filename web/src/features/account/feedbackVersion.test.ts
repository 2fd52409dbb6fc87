// The version a suggestion carries is the running version as users see it, whatever that is.
import { describe, expect, it, vi } from 'vitest';
import { feedbackObject } from './feedback';

vi.mock('../../version', () => ({ INTERFACE_VERSION: '2.14.7-rc.1' }));

describe('feedback version', () => {
  it("is the running version's display form", () => {
    expect(feedbackObject({ message: 'hi', contactEmail: '' }, 'en').appVersion).toBe('2.14.007-rc.1');
  });
});
