// Builds the pages the shell serves from its page folder: index.html (the interface) and floating-button.html
// (the recording pill), both at the folder's root, with bridge.js copied unchanged beside them: the shell injects
// that file itself, so it is never bundled. The output folder comes from CORVANE_UI_OUT (CMake sets it to a
// folder of the build tree). Asset URLs are absolute ("/assets/..."), so the page also works when the shell
// loads it under another path (the tray's "/settings").
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

const root = fileURLToPath(new URL('.', import.meta.url));

function pagesAtRoot(): Plugin {
  return {
    name: 'corvane-pages-at-root',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const pill = bundle['pill/floating-button.html'];
      if (pill) {
        delete bundle['pill/floating-button.html'];
        pill.fileName = 'floating-button.html';
        bundle['floating-button.html'] = pill;
      }
      this.emitFile({ type: 'asset', fileName: 'bridge.js', source: readFileSync(resolve(root, 'bridge.js'), 'utf8') });
    },
  };
}

export default defineConfig({
  root,
  base: '/',
  publicDir: false,
  plugins: [preact(), pagesAtRoot()],
  // The summary's Markdown parser runs in a module worker, loaded from the app's own scheme like the pages' scripts.
  // A worker has no document: the parser's decoder of character references is taken in its build without one.
  worker: {
    format: 'es',
    plugins: () => [
      {
        name: 'corvane-worker-without-document',
        enforce: 'pre',
        resolveId: (id) =>
          id === 'decode-named-character-reference'
            ? resolve(root, 'node_modules/decode-named-character-reference/index.js')
            : null,
      },
    ],
  },
  build: {
    outDir: process.env.CORVANE_UI_OUT ?? resolve(root, 'dist'),
    emptyOutDir: true,
    sourcemap: false,
    // No module preload polyfill: it would be an inline script, and the pages are loaded by one engine.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        pill: resolve(root, 'pill/floating-button.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'pill/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    // The suite runs beside the whole test run on two busy processors, where drawing a place with a long
    // transcript and checking it with axe-core takes several seconds; a test that hangs still fails.
    testTimeout: 30_000,
  },
});
