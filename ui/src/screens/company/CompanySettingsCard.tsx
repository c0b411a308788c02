// What the company manages on this computer, and which of its settings could not be used.
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';
import type { HostControls } from '../../records';
import { companySettingsDescription, companySettingsLines, showsCompanySettings } from './company';

export function CompanySettingsCard({ controls, companyComputer }: { controls: HostControls | null; companyComputer: boolean }) {
  if (!showsCompanySettings(controls, companyComputer)) return null;
  const problems = controls?.managedProblems ?? [];
  return (
    <Card aria-labelledby="company-settings-title">
      <CardHeader>
        <CardTitle id="company-settings-title">Company settings</CardTitle>
        <CardDescription>{companySettingsDescription(controls, companyComputer)}</CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        {companySettingsLines(controls).map((line) => (
          <p key={line}>{line}</p>
        ))}
        {problems.length > 0 && (
          <div className="vantor-box vantor-box-caution" role="group" aria-labelledby="company-problems-title">
            <h3 id="company-problems-title" className="vantor-box-title">
              Settings Vantor Host ignored
            </h3>
            <ul>
              {problems.map((problem, i) => (
                <li key={i}>{problem}</li>
              ))}
            </ul>
          </div>
        )}
      </CardContent>
    </Card>
  );
}
