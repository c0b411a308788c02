// "What should this Mac do?": the two choices, one or both.
import { ArrowRight } from 'lucide-react';
import { HostPortrait } from '../../components/Portrait';
import { Button, StickyActions } from '../../components/ui';
import type { SetupChoices } from '../../storage';
import { ChoiceCards } from './ChoiceCards';

export function Choose({
  companyComputer,
  edited,
  imageBytes,
  onEdit,
  onContinue,
  onDismiss,
}: {
  companyComputer: boolean;
  edited: SetupChoices;
  imageBytes: number | null;
  onEdit: (choices: SetupChoices) => void;
  onContinue: () => void;
  onDismiss: () => void;
}) {
  const none = !edited.hostAgent && !edited.pods;
  return (
    <div className="vantor-stack">
      <div className="vantor-setup-intro">
        <HostPortrait size={44} />
        <p className="vantor-kicker">{companyComputer ? 'Company computer' : 'Choose one or both'}</p>
        <h2 className="vantor-setup-heading" tabIndex={-1}>
          What should this Mac do?
        </h2>
        <p>
          {companyComputer
            ? 'You can turn this off later from Host settings.'
            : 'Pick what fits today. You can add or turn off either option later from Host settings.'}
        </p>
      </div>
      <ChoiceCards machine="Mac" companyComputer={companyComputer} choices={edited} onChange={onEdit} imageBytes={imageBytes} />
      <StickyActions>
        <Button variant="ghost" onClick={onDismiss}>
          Open Host settings
        </Button>
        <Button size="lg" disabled={none} onClick={onContinue}>
          {none ? (
            'Choose at least one'
          ) : (
            <>
              Continue
              <ArrowRight aria-hidden="true" />
            </>
          )}
        </Button>
      </StickyActions>
    </div>
  );
}
