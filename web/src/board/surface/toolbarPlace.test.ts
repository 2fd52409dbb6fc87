import { describe, expect, it } from 'vitest';
import { TOOLBAR_EDGE, toolbarLeft } from './toolbarPlace';

describe('toolbarLeft', () => {
  it.each([
    ['no actions: centred', 1000, 400, 0, 300],
    ['actions join on the right: the tools keep their place', 1000, 600, 200, 300],
    ['too wide for the tools centred: moved left to end at the board side', 1000, 800, 300, 1000 - TOOLBAR_EDGE - 800],
    ['wider than the board: starts at the left side', 500, 700, 300, TOOLBAR_EDGE],
  ])('%s', (_case, board, width, joined, left) => {
    expect(toolbarLeft(board, width, joined)).toBe(left);
  });
});
