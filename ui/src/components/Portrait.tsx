import { useMemo } from 'react';
import { useTheme } from '../appearance';
import { isolated } from '../errors';
import { drawTraits, portraitSeed, portraitSvg, type Mood, type TraitOverrides } from '../portrait';

export interface PortraitProps {
  id?: string | null;
  seed?: number;
  name?: string | null;
  mood?: Mood;
  size?: number;
  overrides?: TraitOverrides;
  className?: string;
}

export function Portrait({ id, seed, name, mood = 'calm', size = 32, overrides, className }: PortraitProps) {
  const theme = useTheme();
  const key = overrides ? JSON.stringify(overrides) : '';
  const svg = useMemo(() => {
    const resolvedSeed = portraitSeed(id, seed);
    // The name is set into the label's words ("Ada, working").
    return portraitSvg({ seed: resolvedSeed, traits: drawTraits(resolvedSeed, overrides), name: name ? isolated(name) : name, mood, theme });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, seed, name, mood, theme, key]);
  return (
    <span
      className={className ? `vantor-cast ${className}` : 'vantor-cast'}
      data-mood={mood}
      title={name ?? undefined}
      style={{ width: size, height: size }}
      // The markup is built from fixed shapes and the escaped name only.
      dangerouslySetInnerHTML={{ __html: svg }}
    />
  );
}

export const HOST_PORTRAIT: Required<Pick<PortraitProps, 'id' | 'name'>> & { overrides: TraitOverrides } = {
  id: 'vantor-host',
  name: 'Vantor Host',
  overrides: { glaze: 'celadon', hair: 'side', hairColour: '#6b6b6b' },
};

/** The host's own face. */
export function HostPortrait({ size = 28, mood = 'calm' }: { size?: number; mood?: Mood }) {
  return <Portrait id={HOST_PORTRAIT.id} name={HOST_PORTRAIT.name} overrides={HOST_PORTRAIT.overrides} size={size} mood={mood} />;
}

/** An Agent's face, from its name. */
export function AgentPortrait({ name, label, mood, size = 40 }: { name: string; label?: string; mood?: Mood; size?: number }) {
  return <Portrait id={name} name={label ?? name} mood={mood} size={size} />;
}
