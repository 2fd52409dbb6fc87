import { afterAll, it } from 'vitest';
import { expectFreshStart, leaveEverythingBehind } from './fresh';

it('starts as if it were the first file of its worker', () => {
  expectFreshStart();
});

afterAll(() => {
  leaveEverythingBehind();
});
