// One of Vantor's own computers for running Agents: a read-only account of what it reports.
import type { ReactNode } from 'react';
import type { Result } from '../../bridge';
import { Badge, Card, CardContent, CardDescription, CardHeader, CardTitle, StatusPill } from '../../components/ui';
import { isolated } from '../../errors';
import { useDashboard } from '../../hostState/data';
import { admissionLine, attestationLine, enrollmentLine, safetyLines, seatsOf, type LineTone } from './platform';

function ToneBadge({ tone, children }: { tone: LineTone; children: ReactNode }) {
  if (tone === 'default') return <Badge>{children}</Badge>;
  return <StatusPill tone={tone}>{children}</StatusPill>;
}

function Row({ title, detail, right }: { title: string; detail: string; right: ReactNode }) {
  return (
    <li className="vantor-row">
      <div className="vantor-row-main">
        <span className="vantor-row-title">{title}</span>
        {detail && <span className="vantor-row-detail">{detail}</span>}
      </div>
      {right}
    </li>
  );
}

export function PlatformView({ platformStatus }: { platformStatus: Result<unknown> | 'unsupported' | null }) {
  const { derived: d } = useDashboard();
  const report = platformStatus && platformStatus !== 'unsupported' && platformStatus.ok ? platformStatus.value : null;
  const name = d.status?.computerName;
  const lines = [
    { title: 'Enrollment', ...enrollmentLine(report) },
    { title: 'Identity check', ...attestationLine(report, new Date()) },
    { title: 'Admission', ...admissionLine(report) },
  ];
  const seats = seatsOf(report);
  return (
    <>
      <Card aria-labelledby="platform-title">
        <CardHeader>
          <CardTitle id="platform-title">Vantor platform computer</CardTitle>
          <CardDescription>
            {name ? `${isolated(name)} is one of Vantor’s own computers for running Agents. ` : ''}
            Vantor Fleet Admin manages it, so there’s nothing to sign in to or change here.
          </CardDescription>
        </CardHeader>
        <CardContent>
          <ul className="vantor-agent-list">
            {lines.map((line) => (
              <Row key={line.title} title={line.title} detail={line.detail} right={<ToneBadge tone={line.tone}>{line.label}</ToneBadge>} />
            ))}
            {seats && <Row title="Agent seats" detail={seats.detail} right={<span className="vantor-muted">{seats.summary}</span>} />}
          </ul>
        </CardContent>
      </Card>
      <Card aria-labelledby="platform-safety-title">
        <CardHeader>
          <CardTitle id="platform-safety-title">Safety checks</CardTitle>
          <CardDescription>What this computer reports to Vantor about how it keeps Agents apart and their data private.</CardDescription>
        </CardHeader>
        <CardContent>
          <ul className="vantor-agent-list">
            {safetyLines(report).map((line) => (
              <Row key={line.title} title={line.title} detail={line.detail} right={<ToneBadge tone={line.tone}>{line.label}</ToneBadge>} />
            ))}
          </ul>
        </CardContent>
      </Card>
    </>
  );
}
