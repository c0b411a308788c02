// The first thing a new owner sees: what Vantor Host does here, before anything changes.
import { ArrowRight, Boxes, Monitor, Sparkles } from 'lucide-react';
import { BrandMark } from '../../components/BrandMark';
import { Button } from '../../components/ui';
import type { SetupChoices } from '../../storage';
import { PODS_TITLE } from './ChoiceCards';

export function Welcome({
  companyComputer,
  onPick,
  onStart,
  onDismiss,
}: {
  companyComputer: boolean;
  onPick: (choices: SetupChoices) => void;
  onStart: () => void;
  onDismiss: () => void;
}) {
  return (
    <div className="vantor-hero">
      <span className="vantor-hero-mark" aria-hidden="true">
        <BrandMark size={40} />
      </span>
      <p className="vantor-kicker">
        <Sparkles aria-hidden="true" /> Private AI, at home
      </p>
      <h2 className="vantor-hero-title" tabIndex={-1}>
        Give your Agents a home
      </h2>
      <p>
        {companyComputer
          ? 'Vantor Host turns this Mac into a place your Agents can work. As a company computer, it can run private Linux computers for them, one Agent each.'
          : 'Vantor Host turns this Mac into a place your Agents can work. There are two ways, and you can choose one or both.'}
      </p>
      <div className="vantor-hero-tiles">
        <button type="button" className="vantor-hero-tile" onClick={() => onPick({ pods: true, hostAgent: false })}>
          <Boxes aria-hidden="true" />
          <span className="vantor-row-title">{PODS_TITLE}</span>
          <span className="vantor-row-detail">Private computers, one Agent each</span>
        </button>
        {!companyComputer && (
          <button type="button" className="vantor-hero-tile" onClick={() => onPick({ pods: false, hostAgent: true })}>
            <Monitor aria-hidden="true" />
            <span className="vantor-row-title">This Mac as an Agent</span>
            <span className="vantor-row-detail">One Agent uses this Mac itself</span>
          </button>
        )}
      </div>
      <p className="vantor-muted">
        Nothing changes on this Mac until you choose. You approve every kind of access, and you can turn either option off later from Host settings.
      </p>
      <p className="vantor-actions vantor-hero-actions">
        <Button size="lg" onClick={onStart}>
          Set up this Mac
          <ArrowRight aria-hidden="true" />
        </Button>
        <Button variant="ghost" onClick={onDismiss}>
          Open Host settings
        </Button>
      </p>
      <p className="vantor-faint vantor-footnote">Vantor asks for your help only when macOS requires a human click.</p>
    </div>
  );
}
