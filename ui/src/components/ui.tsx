import { forwardRef, useEffect, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type RefObject, type HTMLAttributes, type InputHTMLAttributes, type ReactNode } from 'react';
import { errorText } from '../bridge';
import { shownText } from '../errors';
import { keepToastsClear } from './toastClearance';
import { toastError } from './toasts';

function cx(...parts: Array<string | false | null | undefined>): string {
  return parts.filter(Boolean).join(' ');
}
export { cx };

export type ButtonVariant = 'default' | 'secondary' | 'ghost' | 'outline' | 'danger' | 'link';
export type ButtonSize = 'sm' | 'md' | 'lg' | 'icon';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'default', size = 'md', className, type = 'button', ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={cx('vantor-btn', `vantor-btn-${variant}`, size !== 'md' && `vantor-btn-${size}`, className)} {...rest} />;
});

/**
 * The period every stepped animation of the page divides (the style sheet's spinner and pulse).
 * Each step of one is a new frame of the whole window; started on one clock, the steps of all of
 * them fall in the same frames, so that two spinners cost what one does.
 */
const BEAT_MS = 6_000;

/**
 * Puts the animations of the element in the returned ref on the page's one clock whenever `key`
 * changes (an animation that starts with a state starts anew with it).
 */
function useBeat<T extends Element>(key?: unknown): RefObject<T | null> {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const now = document.timeline?.currentTime;
    if (typeof now !== 'number' || !ref.current?.getAnimations) return;
    for (const animation of ref.current.getAnimations()) animation.startTime = now - (now % BEAT_MS);
  }, [key]);
  return ref;
}

/** The spokes of the spinner, the brightest first, each a step further round. */
const SPOKES = [1, 0.82, 0.66, 0.52, 0.4, 0.3, 0.22, 0.16];

export function Spinner({ label }: { label?: string }) {
  // A labelled spinner is an image with a name; an unlabelled one is decoration. It turns a spoke
  // at a time (the style sheet): a smooth turn draws the window anew every frame, which over the
  // minutes a spinner may turn costs many times what the rest of the page does.
  const beat = useBeat<SVGSVGElement>();
  return (
    <svg
      ref={beat}
      className="vantor-spinner"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={3}
      strokeLinecap="round"
      role={label ? 'img' : undefined}
      aria-hidden={label ? undefined : true}
      aria-label={label}
    >
      {SPOKES.map((opacity, i) => (
        <line key={i} x1="12" y1="3" x2="12" y2="7.5" strokeOpacity={opacity} transform={`rotate(${-45 * i} 12 12)`} />
      ))}
    </svg>
  );
}

export interface AsyncButtonProps extends Omit<ButtonProps, 'onClick'> {
  onClick: () => Promise<unknown>;
}

/** A button whose action runs until its promise settles; a failure becomes an error toast. */
export function AsyncButton({ onClick, disabled, children, ...rest }: AsyncButtonProps) {
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const click = () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    let pending: Promise<unknown>;
    try {
      pending = Promise.resolve(onClick());
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending
      .catch((error) => toastError(errorText(error)))
      .finally(() => {
        runningRef.current = false;
        setRunning(false);
      });
  };
  return (
    <Button {...rest} disabled={disabled || running} aria-busy={running || undefined} onClick={click}>
      {running && <Spinner />}
      {children}
    </Button>
  );
}

export type BadgeVariant = 'default' | 'ok' | 'muted' | 'warn' | 'danger' | 'accent' | 'outline';

export function Badge({ variant = 'default', className, ...rest }: HTMLAttributes<HTMLSpanElement> & { variant?: BadgeVariant }) {
  return <span className={cx('vantor-badge', variant !== 'default' && `vantor-badge-${variant}`, className)} {...rest} />;
}

/** A badge for a state: on (with a dot), warn or off. */
export function StatusPill({ tone, children }: { tone: 'on' | 'warn' | 'off'; children: ReactNode }) {
  const variant = tone === 'on' ? 'ok' : tone === 'warn' ? 'warn' : 'muted';
  return (
    <Badge variant={variant}>
      {tone === 'on' && <span className="vantor-badge-dot" aria-hidden="true" />}
      {children}
    </Badge>
  );
}

export type DotState = 'ok' | 'working' | 'needs-you' | 'asleep';

export function StatusDot({ state, children, className }: { state: DotState; children: ReactNode; className?: string }) {
  const beat = useBeat<HTMLSpanElement>(state);
  return (
    <span className={cx('vantor-status', className)} data-state={state}>
      <span ref={beat} className="vantor-status-dot" aria-hidden="true" />
      <span>{children}</span>
    </span>
  );
}

type DivProps = HTMLAttributes<HTMLDivElement>;

export function Card({ className, ...rest }: DivProps) {
  return <section className={cx('vantor-card', className)} {...rest} />;
}
export function CardHeader({ className, ...rest }: DivProps) {
  return <div className={cx('vantor-card-header', className)} {...rest} />;
}
export function CardTitle({ className, ...rest }: HTMLAttributes<HTMLHeadingElement>) {
  return <h2 className={cx('vantor-card-title', className)} {...rest} />;
}
export function CardDescription({ className, ...rest }: HTMLAttributes<HTMLParagraphElement>) {
  return <p className={cx('vantor-card-description', className)} {...rest} />;
}
export function CardContent({ className, ...rest }: DivProps) {
  return <div className={cx('vantor-card-content', className)} {...rest} />;
}

/** A bar pinned to the bottom of its card, over the content; the toasts keep clear of it. */
export function StickyActions({ className, ...rest }: DivProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => (ref.current ? keepToastsClear(ref.current) : undefined), []);
  return <div ref={ref} data-testid="sticky-actions" className={cx('vantor-sticky-actions', 'vantor-steam', className)} {...rest} />;
}

/** Preformatted text in a block that scrolls when long; it takes focus, so that a keyboard scrolls it too. */
export function TextBlock({ label, children }: { label: string; children: ReactNode }) {
  return (
    <pre className="vantor-pre" tabIndex={0} role="region" aria-label={label}>
      {children}
    </pre>
  );
}

/**
 * A text field. The value it is given shows by the page's rule for shown texts, as every text does
 * (a company's setting may arrive with an override or a terminal's colour in it); the value its
 * holder keeps is not touched until the owner edits it.
 */
export const TextField = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextField(
  { className, value, ...rest },
  ref,
) {
  return <input ref={ref} className={cx('vantor-field', className)} value={typeof value === 'string' ? shownText(value) : value} {...rest} />;
});
