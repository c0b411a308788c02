// An existing local speech installation: repair or update it, keep it updated, or remove it. New
// speech models are chosen elsewhere; this card only looks after what is already installed.
import { useEffect, useState } from 'react';
import { askToConfirm, errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { AsyncButton, Button, Card, CardContent, CardHeader, CardTitle } from '../../components/ui';
import { refreshStatus, useDashboard } from '../../hostState/data';
import { canManageVoice, voicePrimaryLabel, voiceStatusLine, voiceWorking } from './localAi';

export function SpeechCard({ dataHomeLocal }: { dataHomeLocal: boolean }) {
  const { derived: d } = useDashboard();
  const voice = d.status?.voice ?? null;
  const [automatic, setAutomatic] = useState(voice?.updateAutomatically ?? true);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const known = voice?.updateAutomatically;
  const installed = !!voice?.installed;
  useEffect(() => {
    if (installed && known !== undefined) setAutomatic(known);
  }, [installed, known]);

  if (!voice || !voice.installed) return null;
  const s = d.status!;
  const canManage = canManageVoice(s.signedIn, s.role, s.enrollment);
  const busy = running || voiceWorking(voice);

  // Each action shows its failure on the card and reads the status again at the end.
  const act = async (action: () => Promise<unknown>) => {
    setRunning(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
      await refreshStatus();
    }
  };

  const changeAutomatic = async (enabled: boolean) => {
    setAutomatic(enabled);
    setError(null);
    try {
      await callCommand('set_voice_automatic_updates', { enabled });
      await refreshStatus();
    } catch (e) {
      setAutomatic(!enabled);
      setError(errorText(e));
    }
  };

  const remove = () =>
    act(async () => {
      const yes = await askToConfirm(
        'Voice will stop on this computer and its downloaded models will be removed. Your Data Home and workspace privacy settings stay in place. You can set up voice again later.',
        'Remove voice from this computer?',
        'warning',
      );
      if (yes) await callCommand('remove_voice');
    });

  return (
    <Card id="voice" aria-labelledby="voice-title">
      <CardHeader>
        <CardTitle id="voice-title">Existing speech installation</CardTitle>
      </CardHeader>
      <CardContent className="vantor-stack">
        <p>This installation continues to supply speech and meeting services for your Data Home. Its settings and models are preserved.</p>
        <p>For a new speech model, use Models → Local AI alongside your other local models.</p>
        <p className="vantor-muted" role="status">
          {voiceStatusLine(voice)}
        </p>
        {voice.supported === false && <p>This computer does not support the local voice bundle.</p>}
        <label className="vantor-check">
          <input
            type="checkbox"
            checked={automatic}
            disabled={busy || !canManage}
            onChange={(e) => void changeAutomatic(e.target.checked)}
          />
          <span>Keep voice updated when I open Vantor Host</span>
        </label>
        <div className="vantor-actions">
          <Button
            disabled={!canManage || !dataHomeLocal || voice.supported === false || busy}
            onClick={() => void act(() => callCommand('install_voice', { automaticUpdates: automatic }))}
          >
            {voicePrimaryLabel(voice, busy)}
          </Button>
          {busy && (
            <AsyncButton variant="outline" onClick={() => callCommand('cancel_voice_install')}>
              Cancel setup
            </AsyncButton>
          )}
          <Button variant="danger" disabled={busy || !canManage} onClick={() => void remove()}>
            Remove voice
          </Button>
          <AsyncButton variant="link" onClick={() => callCommand('open_voice_settings')}>
            Voice settings and test →
          </AsyncButton>
        </div>
        {error && (
          <p className="vantor-error-text" role="alert">
            {error}
          </p>
        )}
        {voice.ready && (
          <p className="vantor-muted">
            Open Voice settings, choose <strong>Voice on your hardware</strong>, save, then try a sentence. Your Agent’s reasoning and meeting
            platforms have separate privacy settings.
          </p>
        )}
      </CardContent>
    </Card>
  );
}
