// The note under a control the company decides; the control names it as its description.
import { Building2 } from 'lucide-react';
import { SET_BY_COMPANY, TURNED_OFF_BY_COMPANY } from './company';

export function CompanyNote({ id, kind }: { id: string; kind: 'locked' | 'turned-off' }) {
  return (
    <p id={id} className="vantor-company-note">
      <Building2 aria-hidden="true" />
      {kind === 'locked' ? SET_BY_COMPANY : TURNED_OFF_BY_COMPANY}
    </p>
  );
}
