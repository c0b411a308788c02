// "Check for updates" in the footer, also started by the tray's menu item.
import { useRef, useState } from 'react';
import { errorText, showMessage, subscribeEvent } from '../../bridge';
import { callCommand } from '../../commands';
import { toastError } from '../../components/toasts';
import { Button } from '../../components/ui';
import { EVENTS, useEvent } from '../../events';
import { UpdateProgressSchema } from '../../records';
import { progressText, UPDATE_TEXT, updateQuestion } from './updateCheck';

export function UpdateCheck() {
  const [text, setText] = useState('');
  const running = useRef(false);

  const check = async () => {
    if (running.current) return;
    running.current = true;
    try {
      setText(UPDATE_TEXT.checking);
      const found = await callCommand('check_for_update');
      if (!found.available) {
        setText(UPDATE_TEXT.upToDate(found.currentVersion));
        return;
      }
      setText('');
      const pressed = await showMessage(updateQuestion(found), 'Update available', 'info', { ok: 'Install', cancel: 'Later' });
      if (pressed !== 'Install') {
        setText(UPDATE_TEXT.later(found.latestVersion));
        return;
      }
      setText(UPDATE_TEXT.downloading);
      const stop = await subscribeEvent(EVENTS.updateProgress, (payload) =>
        setText(progressText(UpdateProgressSchema.read(payload, '', []))),
      ).catch(() => () => undefined);
      try {
        await callCommand('install_update');
      } finally {
        stop();
      }
    } catch (error) {
      setText('');
      toastError(UPDATE_TEXT.failed(errorText(error)));
    } finally {
      running.current = false;
    }
  };

  useEvent(EVENTS.trayCheckUpdate, () => void check());

  return (
    <span className="vantor-update-check">
      <Button variant="link" onClick={() => void check()}>
        Check for updates
      </Button>
      {text && <span aria-live="polite"> — {text}</span>}
    </span>
  );
}
