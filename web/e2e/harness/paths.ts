// Where the harness finds what it runs: the test host binary, the served folders and the stand-in.
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const webDir = resolve(here, '../..');
export const repoDir = resolve(webDir, '..');
export const buildDir = process.env.KD_BUILD_DIR ? resolve(repoDir, process.env.KD_BUILD_DIR) : resolve(repoDir, 'build');
export const testHostBinary = resolve(buildDir, 'bin/kdtesthost');
export const interfaceDir = resolve(webDir, 'dist');
export const testPagesDir = resolve(webDir, 'e2e/dist');
export const pageFlagScript = resolve(webDir, 'shell/pageFlag.js');
export const standinDir = resolve(repoDir, 'tools/cloud-standin');
export const resultsDir = resolve(webDir, 'test-results');
export const chromiumPath = '/usr/bin/chromium';
