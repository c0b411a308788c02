/// <reference types="vitest/config" />
import { resolve } from 'node:path';
import { createLogger, defineConfig } from 'vite';
import { FONT_NAMES } from './build/assets';
import { vantorAssets } from './build/vantor-assets';

// The appearance script stays a classic script on purpose: it runs before the first paint, and
// the plugin emits it as a root asset. Vite warns that it cannot bundle it; nothing is wrong.
const logger = createLogger();
const warn = logger.warn.bind(logger);
logger.warn = (message, options) => {
  if (message.includes('<script src="/vantor-appearance.js">') && message.includes('without type="module"')) return;
  warn(message, options);
};

export default defineConfig({
  customLogger: logger,
  // The build lands in a staging folder; the plugin copies into dist/ only what changed.
  plugins: [vantorAssets(resolve(__dirname, 'dist'))],
  publicDir: false,
  esbuild: { jsx: 'automatic' },
  server: { port: 1421, strictPort: true },
  build: {
    outDir: 'node_modules/.vantor-dist',
    emptyOutDir: true,
    target: 'es2022',
    // Fonts and images stay files: the policy and the shell's asset table expect them by name.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    // One bundle on purpose (the shell embeds it, nothing is fetched over a network), so its size
    // is no loading cost to warn about.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      // Libraries mark their modules "use client" for server rendering; a page bundle has no
      // use for the directive, so dropping it is expected.
      onwarn(warning, defaultHandler) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE' && warning.message.includes('"use client"')) return;
        defaultHandler(warning);
      },
      output: {
        // One bundle: the shell embeds a fixed asset set.
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) => {
          const source = (info.names?.[0] ?? '').split('/').pop() ?? '';
          if (source.endsWith('.css')) return 'assets/index-[hash][extname]';
          const font = FONT_NAMES[source];
          if (font) return `assets/${font}-[hash][extname]`;
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    globals: true,
    // A test's first import of a screen transforms its whole module graph; on a loaded machine
    // (eight builds sharing it, load near 50) that alone took 30 s. The bound only catches a hang.
    testTimeout: 120_000,
  },
});
