// The lessons recorded on this computer, with discarding one and forgetting everything.
import { useId, useLayoutEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { callCommand } from '../../commands';
import { toastError, toastSuccess } from '../../components/toasts';
import { isolated } from '../../errors';
import { Badge, Button } from '../../components/ui';
import { POLL_PERIODS } from '../../polling';
import { resources, usePolled, useResource } from '../../resources';
import { healthSentence, lessonLine, lessonStatus, readLessons, type Lessons } from './apprentice';

export function RecordingsList({ apprenticeMode }: { apprenticeMode: string }) {
  usePolled('apprentice_lessons', { periodMs: POLL_PERIODS.recordings });
  const lessons = useResource('apprentice_lessons', (r): Lessons | null => (r ? (r.ok ? readLessons(r.value) : { kind: 'disconnected' }) : null));
  const [acting, setActing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  // The question takes the place of "Forget everything" and gives it back: focus goes with it, to
  // the question (never to the page's heading, from where Tab reaches a Discard that acts at once)
  // and back to the button once the question closes. After a finished Forget the button comes back
  // disabled until the action has settled, and a disabled button takes no focus: it is given focus
  // once it is enabled, unless the owner has moved on meanwhile.
  const questionId = useId();
  const section = useRef<HTMLElement>(null);
  const question = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const focusNext = useRef<'question' | 'opener' | null>(null);
  useLayoutEffect(() => {
    const target = focusNext.current === 'question' ? question.current : focusNext.current === 'opener' ? opener.current : null;
    if (!target) return;
    if (target instanceof HTMLButtonElement && target.disabled) return;
    focusNext.current = null;
    const here = document.activeElement;
    if (here && here !== document.body && !section.current?.contains(here) && here !== target) return;
    target.focus();
  }, [confirming, acting]);
  const ask = (open: boolean) => {
    focusNext.current = open ? 'question' : 'opener';
    setConfirming(open);
  };

  // One action at a time; the lessons are read again after each.
  const act = async (action: () => Promise<void>) => {
    if (acting) return;
    setActing(true);
    try {
      await action();
    } catch (error) {
      toastError(errorText(error));
    } finally {
      setActing(false);
      void resources.refresh('apprentice_lessons');
    }
  };

  let body;
  if (!lessons) body = <p className="vantor-muted">Loading…</p>;
  else if (lessons.kind === 'unsupported') body = <p>Update the Host service to manage recordings here.</p>;
  else if (lessons.kind === 'disconnected') body = <p>The Agent is not connected right now.</p>;
  else {
    const now = new Date();
    body = (
      <>
        <p role="status">{healthSentence(lessons.health)}</p>
        {apprenticeMode === 'always' && !lessons.learningReady && (
          <p className="vantor-caution-text">
            Learning is waiting for your computer’s owner account to connect. Check your sign-in in Vantor Host.
          </p>
        )}
        {lessons.lessons.length === 0 ? (
          <p className="vantor-muted">No recordings yet.</p>
        ) : (
          <ul className="vantor-agent-list">
            {lessons.lessons.map((lesson) => {
              const status = lessonStatus(lesson.status);
              return (
                <li key={lesson.id} className="vantor-row">
                  <div className="vantor-row-main">
                    <span className="vantor-actions">
                      <span className="vantor-row-title">
                        <bdi>{lesson.title}</bdi>
                      </span>
                      <Badge variant={status.tone}>{status.word}</Badge>
                    </span>
                    <span className="vantor-row-detail">{lessonLine(lesson, now)}</span>
                  </div>
                  <Button
                    variant="ghost"
                    size="sm"
                    aria-label={`Discard ${isolated(lesson.title)}`}
                    disabled={acting || lesson.status === 'recording'}
                    onClick={() =>
                      void act(async () => {
                        await callCommand('apprentice_discard_lesson', { lessonId: lesson.id });
                      })
                    }
                  >
                    Discard
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
        <p className="vantor-muted">
          Activity summaries: {lessons.ledgerDays} {lessons.ledgerDays === 1 ? 'day' : 'days'}
        </p>
        {confirming ? (
          <div ref={question} className="vantor-box vantor-stack" role="group" aria-labelledby={questionId} tabIndex={-1}>
            <p id={questionId}>This removes every recording and activity summaries from this computer.</p>
            <div className="vantor-actions">
              <Button
                variant="danger"
                size="sm"
                disabled={acting}
                onClick={() =>
                  void act(async () => {
                    await callCommand('apprentice_forget');
                    ask(false);
                    toastSuccess('Recordings forgotten');
                  })
                }
              >
                Forget
              </Button>
              <Button variant="outline" size="sm" disabled={acting} onClick={() => ask(false)}>
                Keep
              </Button>
            </div>
          </div>
        ) : (
          <div>
            <Button ref={opener} variant="outline" size="sm" className="vantor-btn-danger-outline" disabled={acting} onClick={() => ask(true)}>
              Forget everything
            </Button>
          </div>
        )}
      </>
    );
  }

  return (
    <section ref={section} className="vantor-stack" aria-labelledby="recordings-title">
      <h3 id="recordings-title" className="vantor-box-title">
        Recordings on this computer
      </h3>
      {body}
    </section>
  );
}
