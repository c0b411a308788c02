// Emits the generated root assets (appearance script, brand images) and refuses a build whose
// output is not exactly the asset set the desktop shell embeds.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Plugin } from 'vite';
import { markSvgDocument } from '../src/brand';
import { checkDist } from './assets';
import { syncDist } from './sync-dist';
import { renderTouchIcon } from './touch-icon';

const APPEARANCE_SOURCE = resolve(__dirname, '../appearance/vantor-appearance.js');

function rootAssets(): Record<string, { type: string; body: () => string | Buffer }> {
  return {
    '/vantor-appearance.js': { type: 'text/javascript', body: () => readFileSync(APPEARANCE_SOURCE, 'utf8') },
    '/vantor-favicon.svg': { type: 'image/svg+xml', body: () => markSvgDocument(true) },
    '/vantor-mark.svg': { type: 'image/svg+xml', body: () => markSvgDocument(false) },
    '/vantor-touch-icon.png': { type: 'image/png', body: renderTouchIcon },
  };
}

/**
 * The build writes into `outDir`, a staging folder; once checked, its files reach `dist`, each only
 * when its bytes changed.
 */
export function vantorAssets(dist: string): Plugin {
  let outDir = '';
  return {
    name: 'vantor-assets',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    configureServer(server) {
      const assets = rootAssets();
      server.middlewares.use((req, res, next) => {
        const asset = assets[(req.url ?? '').split('?')[0]];
        if (!asset) return next();
        res.setHeader('Content-Type', asset.type);
        res.end(asset.body());
      });
    },
    generateBundle() {
      for (const [path, asset] of Object.entries(rootAssets())) {
        this.emitFile({ type: 'asset', fileName: path.slice(1), source: asset.body() });
      }
    },
    closeBundle() {
      const problems = checkDist(outDir);
      if (problems.length > 0) throw new Error(`ui build output is wrong:\n  ${problems.join('\n  ')}`);
      syncDist(outDir, dist);
    },
  };
}
