// Everything that runs here but is not an Agent at work: the image new Agent computers are copied
// from, leftovers of deleted Agents, and computers of another registration, each with what the
// owner may do about it.
import { useState } from 'react';
import { askToConfirm, errorText, type Result } from '../../bridge';
import { callCommand } from '../../commands';
import { toastError, toastSuccess } from '../../components/toasts';
import { AsyncButton, Badge, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Spinner } from '../../components/ui';
import { isolated } from '../../errors';
import type { EnvironmentProfile, Environments, HostStatus, Vm } from '../../records';
import { refreshVms } from '../../hostState/data';
import { MAC_IMAGE_PROFILE } from '../../hostState/classify';
import { installedMacImage, otherComputerAction, otherComputerExplanation, otherComputerPills, otherComputers } from './agents';

function RemoveImageButton({ image, onRemoved }: { image: EnvironmentProfile; onRemoved: () => Promise<void> }) {
  const [removing, setRemoving] = useState(false);
  const remove = async () => {
    const yes = await askToConfirm(
      'Remove the macOS image from this Mac?\n\nAgent computers are Linux now. This deletes the reusable image disk; Agents still using a macOS computer must be moved first.',
      'Remove macOS template',
      'warning',
      'Remove',
      'Cancel',
    );
    if (!yes) return;
    setRemoving(true);
    try {
      await callCommand('remove_guest_environment', { guestProfile: MAC_IMAGE_PROFILE });
      toastSuccess('The macOS image was removed.');
      await onRemoved();
    } catch (error) {
      toastError(errorText(error));
    } finally {
      setRemoving(false);
    }
  };
  return (
    <Button variant="danger" size="sm" disabled={!image.removable || removing} aria-busy={removing || undefined} onClick={() => void remove()}>
      {removing && <Spinner />}
      Remove
    </Button>
  );
}

function OtherComputerRow({ row, mine, macImage, onRefreshEnvironments }: { row: Vm; mine: boolean; macImage: EnvironmentProfile | null; onRefreshEnvironments: () => Promise<void> }) {
  const action = otherComputerAction(row, mine, macImage);
  const remove = async () => {
    const yes = await askToConfirm(
      `Permanently delete ${isolated(row.name)}?\n\nThis removes its disk from this Mac. This cannot be undone.`,
      'Delete leftover computer',
      'warning',
      'Delete',
      'Cancel',
    );
    if (!yes) return;
    await callCommand('vm_delete_local', { name: row.name });
    toastSuccess(`Deleting ${isolated(row.name)}…`);
    await refreshVms();
  };
  return (
    <li className="vantor-row">
      <div className="vantor-row-main">
        <span className="vantor-actions">
          <span className="vantor-row-title" data-register="operator">
            <bdi>{row.name}</bdi>
          </span>
          {otherComputerPills(row).map((pill) => (
            <Badge key={pill.text} variant={pill.tone === 'warn' ? 'warn' : 'default'}>
              {pill.text}
            </Badge>
          ))}
        </span>
        <span className="vantor-row-detail">{otherComputerExplanation(row)}</span>
      </div>
      {action === 'remove-image' && macImage && <RemoveImageButton image={macImage} onRemoved={onRefreshEnvironments} />}
      {action === 'adopt' && (
        <AsyncButton
          variant="outline"
          size="sm"
          onClick={async () => {
            await callCommand('vm_adopt', { name: row.name });
            await refreshVms();
          }}
        >
          Adopt
        </AsyncButton>
      )}
      {action === 'delete' && (
        <AsyncButton variant="danger" size="sm" onClick={remove}>
          Delete…
        </AsyncButton>
      )}
    </li>
  );
}

export function OtherComputersCard({
  status,
  vms,
  environments,
  onRefreshEnvironments,
}: {
  status: HostStatus | null;
  vms: Result<Vm[]> | null;
  environments: Result<Environments> | null;
  onRefreshEnvironments: () => Promise<void>;
}) {
  const rows = vms?.ok ? otherComputers(vms.value) : [];
  if (rows.length === 0) return null;
  const mine = status?.enrollment === 'mine';
  const macImage = installedMacImage(environments?.ok ? environments.value.profiles : []);
  return (
    <Card aria-labelledby="other-computers-title">
      <CardHeader>
        <CardTitle id="other-computers-title">Other computers on this Mac</CardTitle>
        <CardDescription>
          The image new Agent computers are copied from, leftovers, and computers owned by another registration are kept apart so they cannot look
          like active Agents.
        </CardDescription>
      </CardHeader>
      <CardContent>
        <ul className="vantor-agent-list">
          {rows.map((row) => (
            <OtherComputerRow key={row.name} row={row} mine={mine} macImage={macImage} onRefreshEnvironments={onRefreshEnvironments} />
          ))}
        </ul>
      </CardContent>
    </Card>
  );
}
