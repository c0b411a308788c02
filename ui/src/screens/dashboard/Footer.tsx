// The footer: the version, the appearance choice, "Uninstall…" and the update check.
import { appearance, useAppearancePreference } from '../../appearance';
import { Button } from '../../components/ui';
import { UpdateCheck } from './UpdateCheck';

function AppearanceSelect() {
  const preference = useAppearancePreference();
  return (
    <label className="vantor-footer-appearance">
      <span>Appearance</span>
      <select className="vantor-field" value={preference} onChange={(e) => appearance().setPreference(e.target.value)}>
        <option value="system">Use device setting</option>
        <option value="light">Light</option>
        <option value="dark">Dark</option>
      </select>
    </label>
  );
}

export function Footer({ version, onUninstall }: { version: string | null; onUninstall: (() => void) | null }) {
  return (
    <footer className="vantor-footer">
      <span>Vantor Host{version ? ` v${version}` : ''}</span>
      <AppearanceSelect />
      {onUninstall && (
        <Button variant="link" onClick={onUninstall}>
          Uninstall…
        </Button>
      )}
      <UpdateCheck />
    </footer>
  );
}
