// The state of this computer's private network, as its daemon reports it.
import { StatusPill } from '../../components/ui';
import { useNetworkResult } from '../../hostState/data';
import { networkDetails } from './account';

export function PrivateNetworkDetails() {
  const network = useNetworkResult();
  if (!network) return <p className="vantor-muted">Loading…</p>;
  if (!network.ok) return <p className="vantor-error-text">{network.error}</p>;
  const n = networkDetails(network.value);
  return (
    <div className="vantor-stack">
      <p className="vantor-actions">
        <StatusPill tone={n.pill.tone}>{n.pill.text}</StatusPill>
        {n.ip && <span data-register="operator">{n.ip}</span>}
        {n.note && <span>{n.note}</span>}
      </p>
      {n.mode && <p>{n.mode}</p>}
      {n.path && <p>{n.path}</p>}
      {n.profile && (
        <p className="vantor-muted" data-register="operator">
          {n.profile}
        </p>
      )}
      {n.detail && <p className="vantor-muted">{n.detail}</p>}
    </div>
  );
}
