// On a company computer the owner cannot grant Agents access, only take it away.
import { useState } from 'react';
import { errorText } from '../../bridge';
import { Switch } from '../../components/Switch';
import { toastError, toastSuccess } from '../../components/toasts';
import { Card, CardContent, CardDescription, CardHeader, CardTitle, Spinner } from '../../components/ui';
import type { HostControls } from '../../records';
import { accessRows, type AccessRow } from './company';

export function CompanyAccessCard({
  controls,
  updateControls,
}: {
  controls: HostControls | null;
  updateControls: (patch: Partial<HostControls>) => Promise<unknown>;
}) {
  const [writing, setWriting] = useState<AccessRow['id'] | null>(null);
  const rows = accessRows(controls);
  if (rows.length === 0) return null;

  const switchOff = async (row: AccessRow) => {
    if (writing) return;
    setWriting(row.id);
    try {
      await updateControls(row.patch);
      toastSuccess(`${row.label} is off.`);
    } catch (error) {
      toastError(errorText(error));
    } finally {
      setWriting(null);
    }
  };

  return (
    <Card aria-labelledby="company-access-title">
      <CardHeader>
        <CardTitle id="company-access-title">Turn off Agent access</CardTitle>
        <CardDescription>This is a company computer. You can turn these off at any time, and they can’t be turned back on here.</CardDescription>
      </CardHeader>
      <CardContent>
        {rows.map((row) => (
          <div key={row.id} className="vantor-row">
            <span className="vantor-row-main vantor-row-title">{row.label}</span>
            {writing === row.id && <Spinner label={`Turning off ${row.label}`} />}
            {/* Always shown on: it can only be switched off here. */}
            <Switch
              checked
              aria-label={row.label}
              disabled={writing !== null}
              onCheckedChange={(on) => {
                if (!on) void switchOff(row);
              }}
            />
          </div>
        ))}
      </CardContent>
    </Card>
  );
}
