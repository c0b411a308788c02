// Agent portraits: every Agent, and the host itself, gets a face drawn from its name. The same
// name must give the same face in every window and after every restart, so the traits come from
// a fixed hash and generator, never from Math.random.

export interface Glaze {
  name: string;
  light: string;
  dark: string;
}

export const GLAZES: readonly Glaze[] = [
  { name: 'prismatic', light: '#17a9a6', dark: '#0b7f7f' },
  { name: 'sulphur', light: '#efc043', dark: '#c9962a' },
  { name: 'cinnabar', light: '#e2703c', dark: '#b8522a' },
  { name: 'lichen', light: '#93a64c', dark: '#68792f' },
  { name: 'iris', light: '#8d82d8', dark: '#5f54b0' },
  { name: 'celadon', light: '#a3c9b6', dark: '#6f9b86' },
  { name: 'rose', light: '#e69aa8', dark: '#c4707f' },
  { name: 'cobalt', light: '#4f80d3', dark: '#3157a3' },
  { name: 'honey', light: '#f0a85a', dark: '#c97f34' },
];
export const SHAPES = ['round', 'tall', 'square'] as const;
export const HAIRS = ['bob', 'curls', 'bun', 'buzz', 'side', 'long', 'bangs', 'puffs'] as const;
export const HAIR_COLOURS = ['#2b2320', '#4a2f22', '#8b5a2b', '#c98a3f', '#e9dcc3', '#6b6b6b', '#3b2a4a', '#b4453a'] as const;
export const TOPS = ['#efe7d6', '#dfe6df', '#e9dccf', '#d9d2c2', '#ece4d2'] as const;

export type Shape = (typeof SHAPES)[number];
export type Hair = (typeof HAIRS)[number];
export type Mood = 'calm' | 'smile' | 'think' | 'alert' | 'asleep' | 'away';
export type Theme = 'light' | 'dark';

export const MOOD_WORDS: Readonly<Record<Mood, string>> = {
  calm: 'free',
  smile: 'here',
  think: 'working',
  alert: 'needs you',
  asleep: 'asleep',
  away: 'offline',
};

export interface Traits {
  glaze: Glaze;
  shape: Shape;
  hair: Hair;
  hairColour: string;
  top: string;
  glasses: boolean;
}

/** Trait overrides; invalid values are ignored. The glaze is named. */
export interface TraitOverrides {
  glaze?: string;
  shape?: string;
  hair?: string;
  hairColour?: string;
  top?: string;
  glasses?: unknown;
}

/** 32-bit FNV-1a, unsigned: one step per character (code point), over its first UTF-16 unit. */
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (const character of text) {
    hash ^= character.charCodeAt(0);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

/** Linear congruential generator over 2^32; a seed of 0 behaves like 1. */
export function generator(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

export function portraitSeed(id: string | null | undefined, seed?: number): number {
  return seed !== undefined ? seed >>> 0 : fnv1a(id || 'agent');
}

const HEX_COLOUR = /^#[0-9a-f]{3,8}$/i;

export function drawTraits(seed: number, overrides: TraitOverrides = {}): Traits {
  const draw = generator(seed);
  const pick = <T>(list: readonly T[]): T => list[Math.floor(draw() * list.length)];
  const traits: Traits = {
    glaze: pick(GLAZES),
    shape: pick(SHAPES),
    hair: pick(HAIRS),
    hairColour: pick(HAIR_COLOURS),
    top: pick(TOPS),
    glasses: draw() < 0.28,
  };
  const glaze = GLAZES.find((g) => g.name === overrides.glaze);
  if (glaze) traits.glaze = glaze;
  if ((SHAPES as readonly string[]).includes(overrides.shape ?? '')) traits.shape = overrides.shape as Shape;
  if ((HAIRS as readonly string[]).includes(overrides.hair ?? '')) traits.hair = overrides.hair as Hair;
  if (typeof overrides.hairColour === 'string' && HEX_COLOUR.test(overrides.hairColour)) traits.hairColour = overrides.hairColour;
  if (typeof overrides.top === 'string' && HEX_COLOUR.test(overrides.top)) traits.top = overrides.top;
  if (typeof overrides.glasses === 'boolean') traits.glasses = overrides.glasses;
  return traits;
}

const HEAD_RADII: Record<Shape, [number, number]> = { round: [35, 36], tall: [32, 38], square: [35, 34] };

const HAIR_PATHS: Record<Hair, string> = {
  bob: 'M22 60C19 30 36 14 60 14S101 30 98 60L91 61C92 46 87 38 80 34C67 41 50 41 38 34C31 38 28 47 29 61Z',
  curls:
    'M25 49a9 9 0 0 1 6-17a10 10 0 0 1 14-12a10 10 0 0 1 15-4a10 10 0 0 1 15 4a10 10 0 0 1 14 12a9 9 0 0 1 6 17C87 40 75 34 60 34S33 40 25 49Z',
  bun: 'M26 44C28 27 42 18 60 18S92 27 94 44C84 35 72 32 60 32S36 35 26 44ZM49 13a11 10 0 1 0 22 0a11 10 0 1 0-22 0Z',
  buzz: 'M27 42C30 25 44 17 60 17S90 25 93 42C84 33 72 29 60 29S36 33 27 42Z',
  side: 'M25 53C22 30 38 15 62 15C84 15 97 30 95 48C88 36 76 30 64 30C52 37 41 42 31 42C28 45 26 49 25 53Z',
  long: 'M20 104C13 70 18 15 60 15S107 70 100 104H90C93 82 93 61 90 44C81 37 71 34 60 34S39 37 30 44C27 61 27 82 30 104Z',
  bangs: 'M24 57C20 28 38 14 60 14S100 28 96 57H91C91 51 90 47 88 44H32C30 47 29 51 29 57Z',
  puffs:
    'M27 40C30 25 44 18 60 18S90 25 93 40C84 32 72 30 60 30S36 32 27 40ZM11 41a12 12 0 1 0 24 0a12 12 0 1 0-24 0ZM85 41a12 12 0 1 0 24 0a12 12 0 1 0-24 0Z',
};

function escapeText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

export function isMood(value: unknown): value is Mood {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(MOOD_WORDS, value);
}

export interface PortraitInput {
  seed: number;
  traits: Traits;
  name?: string | null;
  mood?: string | null;
  theme: Theme;
}

/** The portrait's accessible label: name and status word. */
export function portraitLabel(name: string | null | undefined, mood: string | null | undefined): string {
  return `${name || 'Agent'}, ${MOOD_WORDS[isMood(mood) ? mood : 'calm']}`;
}

/** The portrait as SVG markup (view box 0 0 120 120). */
export function portraitSvg({ seed, traits, name, mood: rawMood, theme }: PortraitInput): string {
  const mood: Mood = isMood(rawMood) ? rawMood : 'calm';
  const { glaze } = traits;
  const id = `c${seed.toString(36)}${theme === 'dark' ? 'd' : 'l'}${glaze.name[0]}`;
  const [rx, ry] = HEAD_RADII[traits.shape];
  const bg = theme === 'dark' ? ['#3a3f3c', '#262a28'] : ['#efe6d3', '#e2d6bd'];
  const ink = glaze.dark;
  const out: string[] = [];

  out.push(
    `<svg viewBox="0 0 120 120" role="img" aria-label="${escapeText(portraitLabel(name, mood))}" data-mood="${mood}" xmlns="http://www.w3.org/2000/svg">`,
    '<defs>',
    `<linearGradient id="${id}b" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${bg[0]}"/><stop offset="1" stop-color="${bg[1]}"/></linearGradient>`,
    `<radialGradient id="${id}h" cx="38%" cy="30%" r="80%"><stop offset="0" stop-color="${glaze.light}"/><stop offset="1" stop-color="${glaze.dark}"/></radialGradient>`,
    `<radialGradient id="${id}s" cx="36%" cy="26%" r="45%"><stop offset="0" stop-color="#fff" stop-opacity=".45"/><stop offset="1" stop-color="#fff" stop-opacity="0"/></radialGradient>`,
    mood === 'away' ? `<filter id="${id}f"><feColorMatrix type="saturate" values="0.3"/></filter>` : '',
    '</defs>',
    mood === 'away' ? `<g filter="url(#${id}f)">` : '<g>',
    `<rect width="120" height="120" fill="url(#${id}b)"/>`,
    `<path d="M16 120C18 98 36 88 60 88S102 98 104 120Z" fill="${traits.top}"/>`,
    '<path d="M50 89Q60 97 70 89" fill="none" stroke="#000" stroke-opacity=".14" stroke-width="1.5"/>',
    `<rect x="50" y="72" width="20" height="20" rx="8" fill="${glaze.dark}"/>`,
    `<ellipse cx="60" cy="54" rx="${rx}" ry="${ry}" fill="url(#${id}h)"/>`,
    `<ellipse cx="60" cy="54" rx="${rx}" ry="${ry}" fill="url(#${id}s)"/>`,
  );

  if (mood === 'asleep') {
    out.push(
      `<path d="M38 58Q45 64 52 58M68 58Q75 64 82 58" fill="none" stroke="${ink}" stroke-width="2.6" stroke-linecap="round"/>`,
    );
  } else {
    const [dx, dy] = mood === 'think' ? [-2, -2] : [2, 1];
    for (const x of [45, 75]) {
      out.push(
        `<ellipse cx="${x}" cy="58" rx="7.5" ry="8.5" fill="#fff"/>`,
        `<circle cx="${x + dx}" cy="${58 + dy}" r="3.7" fill="#1d201e"/>`,
        `<circle cx="${x + dx + 1.3}" cy="${58 + dy - 1.4}" r="1.1" fill="#fff"/>`,
      );
    }
  }
  if (mood === 'alert') {
    out.push(`<path d="M37 45L52 49M83 45L68 49" fill="none" stroke="${ink}" stroke-width="2.6" stroke-linecap="round"/>`);
  }
  if (traits.glasses) {
    out.push(
      `<g fill="none" stroke="#2a2d2b" stroke-width="2"><circle cx="45" cy="58" r="10.5"/><circle cx="75" cy="58" r="10.5"/><path d="M55.5 57Q60 54.5 64.5 57"/></g>`,
    );
  }
  const mouth: Record<Mood, string> = {
    smile: `<path d="M48 71Q60 82 72 71" fill="none" stroke="${ink}" stroke-width="2.8" stroke-linecap="round"/>`,
    think: `<path d="M53 75H67" fill="none" stroke="${ink}" stroke-width="2.8" stroke-linecap="round"/>`,
    alert: `<ellipse cx="60" cy="75" rx="4" ry="5" fill="${ink}"/>`,
    asleep: `<path d="M55 74Q60 77.5 65 74" fill="none" stroke="${ink}" stroke-width="2.4" stroke-linecap="round"/>`,
    calm: `<circle cx="60" cy="74" r="2.3" fill="${ink}"/>`,
    away: `<circle cx="60" cy="74" r="2.3" fill="${ink}"/>`,
  };
  out.push(
    mouth[mood],
    '<circle cx="37" cy="69" r="5" fill="#ff7a6b" fill-opacity=".18"/>',
    '<circle cx="83" cy="69" r="5" fill="#ff7a6b" fill-opacity=".18"/>',
    `<path d="${HAIR_PATHS[traits.hair]}" fill="${traits.hairColour}"/>`,
  );
  if (mood === 'asleep') {
    out.push(
      `<path d="M84 32h7l-7 8h7M94 20h5l-5 6h5" fill="none" stroke="${ink}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>`,
    );
  }
  out.push('</g></svg>');
  return out.join('');
}
