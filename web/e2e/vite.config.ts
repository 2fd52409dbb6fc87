import { readdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The test pages of the browser tests: every HTML file in e2e/pages, built into e2e/dist (never
// into dist, so never embedded in the program). Pages may import the interface's real modules and
// fetch the interface's public files (the welcome pictures) at the same paths as the program.
const here = dirname(fileURLToPath(import.meta.url));
const pages = resolve(here, 'pages');
const input = Object.fromEntries(
  readdirSync(pages)
    .filter((f) => f.endsWith('.html'))
    .map((f) => [f.replace(/\.html$/, ''), resolve(pages, f)]),
);

export default defineConfig({
  // @kelpdawn/contract and any other name tsconfig.json maps.
  resolve: { tsconfigPaths: true },
  root: pages,
  base: '/',
  publicDir: resolve(here, '../public'),
  logLevel: 'warn',
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    outDir: resolve(here, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    rollupOptions: { input },
  },
} as never);
