// Draws the 180 × 180 touch icon from the brand mark's shapes at build time, so the repository
// holds no binary image. Output is a plain RGB PNG; the same inputs give the same bytes.
import { deflateSync } from 'node:zlib';
import { MARK_BOTTOM, MARK_PARTS, MARK_TOP, type MarkPart } from '../src/brand';

const SIZE = 180;
const SAMPLES = 4; // per axis, for smooth edges
const BACKGROUND = [0x19, 0x1c, 0x1a];

function rgb(hex: string): number[] {
  const v = parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

function inside(points: MarkPart['points'], x: number, y: number): boolean {
  let hit = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) hit = !hit;
  }
  return hit;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Buffer): number {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

export function renderTouchIcon(): Buffer {
  // The mark fills 70% of the icon, centred on its own bounding box.
  const scale = (SIZE * 0.7) / 24;
  const offsetX = SIZE / 2 - 16 * scale;
  const offsetY = SIZE / 2 - ((MARK_TOP + MARK_BOTTOM) / 2) * scale;
  const parts = MARK_PARTS.map((p) => ({ points: p.points, from: rgb(p.from), to: rgb(p.to) }));
  const raw = Buffer.alloc(SIZE * (SIZE * 3 + 1));
  let at = 0;
  for (let py = 0; py < SIZE; py++) {
    raw[at++] = 0; // filter: none
    for (let px = 0; px < SIZE; px++) {
      const sum = [0, 0, 0];
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = (px + (sx + 0.5) / SAMPLES - offsetX) / scale;
          const y = (py + (sy + 0.5) / SAMPLES - offsetY) / scale;
          let colour = BACKGROUND;
          for (const part of parts) {
            if (!inside(part.points, x, y)) continue;
            const t = Math.min(1, Math.max(0, (y - MARK_TOP) / (MARK_BOTTOM - MARK_TOP)));
            colour = part.from.map((f, i) => f + (part.to[i] - f) * t);
            break;
          }
          for (let i = 0; i < 3; i++) sum[i] += colour[i];
        }
      }
      for (let i = 0; i < 3; i++) raw[at++] = Math.round(sum[i] / (SAMPLES * SAMPLES));
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type: RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
