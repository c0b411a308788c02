// The home-network protection switch of "Computers for Agents" on a Mac.
import { AlertTriangle, Check, House } from 'lucide-react';
import { ToggleRow } from '../../components/Switch';
import { Button, Spinner } from '../../components/ui';
import { protectionFine, useHomeNetworkProtection } from './homeNetwork';

export function HomeNetworkProtectionBlock({ imageInstalled, mayChange = true }: { imageInstalled: boolean; mayChange?: boolean }) {
  const protection = useHomeNetworkProtection();
  const { status, busy, error } = protection;
  if (!status?.supported || !(imageInstalled || status.installed)) return null;
  const fine = protectionFine(status);
  const text = fine
    ? status.lanAccess
      ? 'Agents on this Mac can reach your home network.'
      : 'Home network protection is on.'
    : status.detail;
  return (
    <div className="vantor-stack vantor-protection">
      {status.installed && (
        <ToggleRow
          icon={<House />}
          title="Agents can reach your home network"
          description="Off keeps Agent computers on this Mac away from your router, printers, shared drives and this Mac’s own services. They still reach the internet. This also applies to other virtual machines here that use shared networking. Changing it asks for your Mac password."
          checked={status.lanAccess}
          disabled={busy || !mayChange}
          onCheckedChange={(on) => void protection.apply(on)}
        />
      )}
      <div className={fine ? 'vantor-box vantor-protection-line' : 'vantor-box vantor-box-caution vantor-protection-line'} role="status" aria-live="polite">
        {busy ? <Spinner /> : fine ? <Check aria-hidden="true" /> : <AlertTriangle aria-hidden="true" />}
        <p>{text}</p>
        {!fine && mayChange && (
          <Button variant="outline" size="sm" disabled={busy} onClick={() => void protection.apply(status.installed ? status.lanAccess : false)}>
            {status.installed ? 'Repair' : 'Turn on protection'}
          </Button>
        )}
      </div>
      {error && <p className="vantor-error-text">{error}</p>}
    </div>
  );
}
