// The two things this computer can do for Agents, chosen one or both.
import { Boxes, Monitor } from 'lucide-react';
import { ChoiceCard } from '../../components/rows';
import type { SetupChoices } from '../../storage';
import { podsCost } from './rules';

export const PODS_TITLE = 'Run a computer inside this computer for Agents';

export interface ChoiceCardsProps {
  machine: 'Mac' | 'computer';
  companyComputer: boolean;
  choices: SetupChoices;
  onChange: (choices: SetupChoices) => void;
  /** The size of the Linux image download, when known. */
  imageBytes?: number | null;
}

export function ChoiceCards({ machine, companyComputer, choices, onChange, imageBytes = null }: ChoiceCardsProps) {
  const mac = machine === 'Mac';
  return (
    <div className="vantor-stack" role="group" aria-label="What this computer does">
      <ChoiceCard
        checked={choices.pods}
        onCheckedChange={(pods) => onChange({ ...choices, pods })}
        icon={<Boxes />}
        title={PODS_TITLE}
        recommended
        body={`Private Linux computers on this ${machine}, one Agent each, kept apart from your own files and desktop. Good for teams of Agents doing coding, browsing, and background work.`}
        cost={podsCost(!mac, imageBytes)}
        footnote={`Up to ${mac ? 2 : 64} computers · each runs its own Agent`}
      />
      {!companyComputer && (
        <ChoiceCard
          checked={choices.hostAgent}
          onCheckedChange={(hostAgent) => onChange({ ...choices, hostAgent })}
          icon={<Monitor />}
          title={`Make this ${machine} an Agent`}
          body={`One Agent works right here on this ${machine}: they see this screen and use the mouse and keyboard, with your approval for each kind of access. Vantor makes that Agent for you.`}
          cost={
            mac
              ? 'Ready in a few minutes. Choose capabilities in Agent settings; screen and input access also need Screen Recording and Accessibility approval on this Mac.'
              : 'Ready in a few minutes. Choose capabilities in Agent settings; screen sharing and remote control also need approval from this desktop session.'
          }
          footnote="One Agent · uses this computer itself"
        />
      )}
      {mac && !companyComputer && (
        <p className="vantor-muted">
          Either way, Vantor explains each macOS approval before it appears: your Mac password for the private network (with Linux computers, the same
          prompt can also keep them off your home network), Local Network access for the Linux computers, and Screen Recording and Accessibility if this
          Mac becomes an Agent.
        </p>
      )}
    </div>
  );
}
