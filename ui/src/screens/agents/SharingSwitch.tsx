// Whether teammates may put their Agents on this computer. The scope lives at the coordinator;
// the switch shows what it reports, or the change on its way there.
import { Users } from 'lucide-react';
import { useState } from 'react';
import { askToConfirm, errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { ToggleRow } from '../../components/Switch';
import { toastError, toastSuccess } from '../../components/toasts';
import { refreshStatus } from '../../hostState/data';
import { sharingChecked, sharingQuestion, type SharingScope } from './agents';

export function SharingSwitch({ sharingScope, canChange }: { sharingScope: string | null; canChange: boolean }) {
  const [pending, setPending] = useState<SharingScope | null>(null);
  if (!canChange || sharingScope === null) return null;

  const change = async (on: boolean) => {
    const question = sharingQuestion(on);
    const scope: SharingScope = on ? 'workspace' : 'me';
    try {
      if (!(await askToConfirm(question.text, question.title, 'info', question.ok, 'Cancel'))) return;
      setPending(scope);
      await callCommand('set_host_sharing', { scope });
      toastSuccess(question.done);
      await refreshStatus();
    } catch (error) {
      toastError(errorText(error));
    } finally {
      setPending(null);
    }
  };

  return (
    <ToggleRow
      icon={<Users />}
      title="Let teammates put Agents on this computer"
      description="Agents already here stay."
      checked={sharingChecked(sharingScope, pending)}
      disabled={pending !== null}
      onCheckedChange={(on) => void change(on)}
    />
  );
}
