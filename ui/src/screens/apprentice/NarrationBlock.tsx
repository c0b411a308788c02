// The owner's spoken narration of the lesson being recorded, from the microphone of this computer.
import { useEffect, useRef, useState } from 'react';
import { callCommand } from '../../commands';
import { Button } from '../../components/ui';
import { POLL_PERIODS } from '../../polling';
import { usePolled, useResource } from '../../resources';
import { readLessons, recordingLesson } from './apprentice';
import { BLOCK_SIZE, NarrationCapture, type AudioGraph, type Microphone, type NarrationDeps, type NarrationState } from './narration';

interface StreamMicrophone extends Microphone {
  stream: MediaStream;
}

/** The page's microphone and an audio graph that hears it without playing it. */
export const BROWSER_AUDIO: Pick<NarrationDeps, 'openMicrophone' | 'connect'> = {
  async openMicrophone(): Promise<StreamMicrophone> {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    return { stream, stop: () => stream.getTracks().forEach((track) => track.stop()) };
  },
  connect(microphone, onBlock): AudioGraph {
    const { stream } = microphone as StreamMicrophone;
    const context = new AudioContext();
    const source = context.createMediaStreamSource(stream);
    const processor = context.createScriptProcessor(BLOCK_SIZE, 1, 1);
    const silence = context.createGain();
    silence.gain.value = 0;
    processor.onaudioprocess = (event) => onBlock(event.inputBuffer.getChannelData(0), context.sampleRate);
    source.connect(processor);
    processor.connect(silence);
    silence.connect(context.destination);
    void context.resume().catch(() => undefined);
    return {
      close() {
        processor.onaudioprocess = null;
        source.disconnect();
        processor.disconnect();
        silence.disconnect();
        void context.close().catch(() => undefined);
      },
    };
  },
};

const BACK_END: Pick<NarrationDeps, 'narration' | 'sendClip'> = {
  narration: (lesson, action) => callCommand('apprentice_narration', { lesson, action }),
  sendClip: (lesson, wavBase64) => callCommand('apprentice_narration_clip', { lesson, wavBase64 }),
};

export function NarrationBlock({ audio = BROWSER_AUDIO }: { audio?: Pick<NarrationDeps, 'openMicrophone' | 'connect'> }) {
  usePolled('apprentice_lessons', { periodMs: POLL_PERIODS.narration });
  const lesson = useResource('apprentice_lessons', (r) => (r?.ok ? (recordingLesson(readLessons(r.value))?.id ?? null) : null));
  const [state, setState] = useState<NarrationState>({ starting: false, on: false, message: null });
  const capture = useRef<NarrationCapture | null>(null);
  if (!capture.current) capture.current = new NarrationCapture({ ...BACK_END, ...audio }, setState);

  useEffect(() => {
    capture.current!.setLesson(lesson);
  }, [lesson]);
  // Leaving the screen ends the capture, as a lesson change does.
  useEffect(() => {
    const current = capture.current!;
    return () => void current.stop(false);
  }, []);

  return (
    <div className="vantor-stack" role="group" aria-labelledby="narration-title">
      <p id="narration-title" className="vantor-box-title">
        Lesson narration
      </p>
      <p className="vantor-muted">
        Microphone access is separate from watching. Audio is transcribed on this computer; only the transcript is saved with this lesson.
      </p>
      <div className="vantor-actions">
        {state.on ? (
          <Button variant="outline" size="sm" onClick={() => void capture.current!.stop(true)}>
            Stop microphone
          </Button>
        ) : (
          <Button size="sm" disabled={state.starting || !lesson} onClick={() => void capture.current!.enable()}>
            Enable microphone for this lesson
          </Button>
        )}
        {state.on && <span role="status">Microphone on · Narration stays on this computer</span>}
      </div>
      {state.message && (
        <p className="vantor-error-text" role="alert">
          {state.message}
        </p>
      )}
    </div>
  );
}
