// The window's sticky header: the host's face, the title, who is signed in, and the version.
import { Maximize2, Minus, Server, X } from 'lucide-react';
import { useLayoutEffect, useRef } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { HostPortrait } from '../../components/Portrait';
import { toastError } from '../../components/toasts';
import { Badge, Button } from '../../components/ui';

const HEADER_HEIGHT = '--vantor-header-height';

const WINDOW_CONTROLS = [
  { action: 'minimize', label: 'Minimize', Icon: Minus },
  { action: 'toggle_maximize', label: 'Maximize', Icon: Maximize2 },
  { action: 'close', label: 'Close', Icon: X },
] as const;

function WindowControls() {
  const press = (action: string) =>
    callCommand('linux_window_control', { action }).catch((e) => toastError(`Window control failed: ${errorText(e)}`));
  return (
    <div className="vantor-window-controls" role="group" aria-label="Window controls">
      {WINDOW_CONTROLS.map(({ action, label, Icon }) => (
        <Button key={action} variant="ghost" size="icon" aria-label={label} onClick={() => void press(action)}>
          <Icon aria-hidden="true" />
        </Button>
      ))}
    </div>
  );
}

/** Keeps the header's height in a CSS variable, for the layers that must leave the header free. */
function useHeaderHeight() {
  const ref = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const header = ref.current;
    if (!header) return undefined;
    const root = document.documentElement;
    const keep = () => root.style.setProperty(HEADER_HEIGHT, `${header.getBoundingClientRect().height}px`);
    keep();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(keep);
    observer?.observe(header);
    return () => {
      observer?.disconnect();
      root.style.removeProperty(HEADER_HEIGHT);
    };
  }, []);
  return ref;
}

export function Header({ line, version, alert, linux }: { line: string; version: string | null; alert: boolean; linux: boolean }) {
  const ref = useHeaderHeight();
  return (
    // On Linux hosts the header is where the window is dragged from.
    <header ref={ref} className="vantor-header vantor-steam" data-drag-region={linux || undefined}>
      <HostPortrait size={30} mood={alert ? 'alert' : 'calm'} />
      <div className="vantor-header-text">
        <h1 id="host-app-title">Vantor Host</h1>
        <span className="vantor-muted">
          <bdi>{line}</bdi>
        </span>
      </div>
      <span className="vantor-header-version">
        <Server aria-hidden="true" />
        <Badge variant="outline" data-register="operator">
          {version ? `v${version}` : '—'}
        </Badge>
      </span>
      {linux && <WindowControls />}
    </header>
  );
}
