/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { FONT_NAMES } from './build/assets';
import { vantorAssets } from './build/vantor-assets';

export default defineConfig({
  plugins: [vantorAssets()],
  publicDir: false,
  esbuild: { jsx: 'automatic' },
  server: { port: 1421, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Fonts and images stay files: the policy and the shell's asset table expect them by name.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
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
  },
});
