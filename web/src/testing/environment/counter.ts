// Module state of the fresh-file checks: evaluated once per test file.
export const evaluations = { count: 0 };
