import { useId } from 'react';
import { MARK_BOTTOM, MARK_PARTS, MARK_TOP, markPath } from '../brand';

/** The gold and cyan mark; gradient ids are unique per instance so several marks can coexist. */
export function BrandMark({ size = 24, title }: { size?: number; title?: string }) {
  const base = useId().replace(/:/g, '');
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" role={title ? 'img' : undefined} aria-label={title} aria-hidden={title ? undefined : true}>
      <defs>
        {MARK_PARTS.map((p) => (
          <linearGradient key={p.key} id={`${base}${p.key}`} x1="0" y1={MARK_TOP} x2="0" y2={MARK_BOTTOM} gradientUnits="userSpaceOnUse">
            <stop offset="0" stopColor={p.from} />
            <stop offset="1" stopColor={p.to} />
          </linearGradient>
        ))}
      </defs>
      {MARK_PARTS.map((p) => (
        <path key={p.key} d={markPath(p)} fill={`url(#${base}${p.key})`} />
      ))}
    </svg>
  );
}
