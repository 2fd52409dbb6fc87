import { defineConfig } from 'vitest/config';

// The view library: React and its renderer, one chunk of its own that the page preloads.
const VIEW_LIBRARY = /[\\/]node_modules[\\/](?:react|react-dom|scheduler)[\\/]/;

// The interface is served from the program's own page scheme, so every reference is relative
// to the page's origin root.
export default defineConfig({
  // @kelpdawn/contract and any other name tsconfig.json maps.
  resolve: { tsconfigPaths: true },
  base: '/',
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    target: 'es2022',
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [{ debugName: 'view library', name: (moduleId: string) => (VIEW_LIBRARY.test(moduleId) ? 'react' : null) }],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'contract/**/*.test.ts'],
    // The files of a worker share its process and page environment (a fresh one per file cost
    // three times the tests' own time); vitest.setup.ts gives each file the state of a fresh one.
    isolate: false,
    setupFiles: ['./vitest.setup.ts'],
    // Pure benchmarks only: the browser ones (e2e/bench) run through the harness.
    benchmark: { include: ['bench/**/*.bench.ts'] },
    // Bounded waits, not timings: a busy two-core machine still passes.
    testTimeout: 30_000,
  },
});
