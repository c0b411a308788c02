import { describe, expect, test } from 'vitest';
import { GLAZES, HAIRS, HAIR_COLOURS, SHAPES, TOPS, drawTraits, fnv1a, generator, portraitLabel, portraitSeed, portraitSvg } from '../src/portrait';

// An independent reference in exact integer arithmetic: a generator written with plain
// multiplication would lose bits past 2^53 and drift from it.
function referenceDraws(seed: number, count: number): number[] {
  let state = BigInt(seed === 0 ? 1 : seed);
  const out: number[] = [];
  for (let i = 0; i < count; i++) {
    state = (state * 1664525n + 1013904223n) % 4294967296n;
    out.push(Number(state) / 4294967296);
  }
  return out;
}

function referenceHash(text: string): number {
  let h = 2166136261n;
  for (const c of Array.from(text)) h = ((h ^ BigInt(c.charCodeAt(0))) * 16777619n) % 4294967296n;
  return Number(h);
}

describe('hash and generator', () => {
  test.each(['', 'a', 'agent', 'vantor-host', 'Ada Lovelace', 'ß∂ƒ', 'x'.repeat(500)])('FNV-1a of %j', (text) => {
    expect(fnv1a(text)).toBe(referenceHash(text));
  });

  test('known FNV-1a values', () => {
    expect(fnv1a('')).toBe(2166136261);
    expect(fnv1a('a')).toBe(0xe40c292c);
  });

  test('an astral character hashes its first UTF-16 unit only', () => {
    const once = Number(((2166136261n ^ 0xd83dn) * 16777619n) % 4294967296n);
    expect(fnv1a('😀')).toBe(once);
    expect(fnv1a('a😀b')).toBe(fnv1a('a\ud83db'));
  });

  test.each([0, 1, 42, 0xffffffff, 2166136261])('generator from seed %d', (seed) => {
    const draw = generator(seed);
    expect(Array.from({ length: 50 }, draw)).toEqual(referenceDraws(seed, 50));
  });

  test('a seed of 0 behaves like 1; no id means "agent"', () => {
    expect(drawTraits(0)).toEqual(drawTraits(1));
    expect(portraitSeed(undefined)).toBe(fnv1a('agent'));
    expect(portraitSeed('', 7)).toBe(7);
  });
});

describe('traits', () => {
  test('drawn in order: glaze, shape, hair, hair colour, top, then glasses', () => {
    for (const id of ['ada', 'bix', 'vantor-host', 'coder-7']) {
      const seed = fnv1a(id);
      const d = referenceDraws(seed, 6);
      const pick = <T>(list: readonly T[], x: number) => list[Math.floor(x * list.length)];
      expect(drawTraits(seed)).toEqual({
        glaze: pick(GLAZES, d[0]),
        shape: pick(SHAPES, d[1]),
        hair: pick(HAIRS, d[2]),
        hairColour: pick(HAIR_COLOURS, d[3]),
        top: pick(TOPS, d[4]),
        glasses: d[5] < 0.28,
      });
    }
  });

  test('overrides replace drawn values only when valid', () => {
    const drawn = drawTraits(99);
    const cases: Array<[Record<string, unknown>, Partial<ReturnType<typeof drawTraits>>]> = [
      [{ hairColour: 'brown' }, {}],
      [{ hairColour: '#AbC' }, { hairColour: '#AbC' }],
      [{ hairColour: '#abcdef12' }, { hairColour: '#abcdef12' }],
      [{ hairColour: '#abcdef123' }, {}],
      [{ top: '#12' }, {}],
      [{ top: '#123456' }, { top: '#123456' }],
      [{ glaze: 'celadon' }, { glaze: GLAZES[5] }],
      [{ glaze: 'teal' }, {}],
      [{ shape: 'tall', hair: 'bun' }, { shape: 'tall', hair: 'bun' }],
      [{ shape: 'oval', hair: 'mohawk' }, {}],
      [{ glasses: !drawn.glasses }, { glasses: !drawn.glasses }],
      [{ glasses: 'yes' }, {}],
    ];
    for (const [overrides, changed] of cases) expect(drawTraits(99, overrides), JSON.stringify(overrides)).toEqual({ ...drawn, ...changed });
  });
});

describe('picture', () => {
  const seed = fnv1a('ada');
  const traits = drawTraits(seed, { glasses: false });

  test('label: name and status word, escaped; without name and mood it is "Agent, free"', () => {
    expect(portraitLabel(undefined, undefined)).toBe('Agent, free');
    expect(portraitLabel('Ada', 'alert')).toBe('Ada, needs you');
    expect(portraitLabel('Ada', 'grumpy')).toBe('Ada, free');
    const svg = portraitSvg({ seed, traits, name: 'A&B <i>"x"</i>', mood: 'away', theme: 'light' });
    expect(svg).toContain('aria-label="A&amp;B &lt;i&gt;&quot;x&quot;&lt;/i&gt;, offline"');
    expect(svg).not.toContain('<i>');
  });

  test('gradient ids carry the seed in base 36, the theme and the glaze letter', () => {
    const base = `c${seed.toString(36)}`;
    const light = portraitSvg({ seed, traits, theme: 'light' });
    const dark = portraitSvg({ seed, traits, theme: 'dark' });
    expect(light).toContain(`id="${base}l${traits.glaze.name[0]}h"`);
    expect(dark).toContain(`id="${base}d${traits.glaze.name[0]}h"`);
    expect(light).toContain('#efe6d3');
    expect(dark).toContain('#3a3f3c');
  });

  test('each mood draws its own face', () => {
    const svg = (mood: string) => portraitSvg({ seed, traits, mood, theme: 'light' });
    expect(svg('asleep')).not.toContain('r="3.7"');
    expect(svg('asleep')).toContain('M84 32');
    expect(svg('think')).toContain(`cx="43" cy="56" r="3.7"`);
    expect(svg('calm')).toContain(`cx="47" cy="59" r="3.7"`);
    expect(svg('alert')).toContain('M37 45L52 49');
    expect(svg('away')).toContain('saturate');
    expect(svg('smile')).not.toContain('saturate');
    expect(svg('nonsense')).toBe(svg('calm'));
    expect(svg('nonsense')).toContain('data-mood="calm"');
  });

  test('glasses draw two rings around the eyes', () => {
    const withGlasses = portraitSvg({ seed, traits: { ...traits, glasses: true }, theme: 'light' });
    expect(withGlasses).toContain('<circle cx="45" cy="58" r="10.5"/><circle cx="75" cy="58" r="10.5"/>');
    expect(portraitSvg({ seed, traits, theme: 'light' })).not.toContain('r="10.5"');
  });
});
