// A company computer on its way into the company's workspace: asking, waiting for an Admin,
// declined, or in need of a new request.
import { useState } from 'react';
import { errorText } from '../../bridge';
import { HostPortrait } from '../../components/Portrait';
import { AsyncButton, Button, Card, CardContent, CardHeader, CardTitle, Spinner } from '../../components/ui';
import type { CompanyEnrollment, EnrollmentAgain } from '../../records';
import type { CompanyEnrollmentStep } from '../../hostState/classify';
import { isolated } from '../../errors';
import { enrollmentDetail } from './company';

const TITLES: Record<CompanyEnrollmentStep, string> = {
  sending: 'Asking to join your company’s Vantor workspace',
  waiting: 'Waiting for an Admin to approve this computer',
  declined: 'An Admin declined this computer',
  'enroll-again': 'Enroll this computer again',
};

const AFTER_NAME: Record<CompanyEnrollmentStep, string> = {
  waiting: ' asked to join your company’s Vantor workspace.',
  sending: ' is asking to join your company’s Vantor workspace.',
  declined: ' won’t join your company’s Vantor workspace.',
  'enroll-again': ' needs to send a new request to join your company’s Vantor workspace.',
};

export const LINUX_ENROLL_COMMAND = 'sudo /opt/vantor-host/daemon/.venv/bin/python -m quorl_agent host-daemon enroll --token-file - --again';

export interface CompanyEnrollmentCardProps {
  step: CompanyEnrollmentStep;
  enrollment: CompanyEnrollment;
  computerName: string;
  linux: boolean;
  onCheck: () => Promise<unknown>;
  onAskAgain?: () => Promise<EnrollmentAgain>;
  onSignInInstead?: () => void;
}

export function CompanyEnrollmentCard({ step, enrollment, computerName, linux, onCheck, onAskAgain, onSignInInstead }: CompanyEnrollmentCardProps) {
  const machine = linux ? 'computer' : 'Mac';
  const name = computerName || `This ${machine}`;
  const detail = enrollmentDetail(enrollment.detail);
  const [unsupported, setUnsupported] = useState(false);
  const [asking, setAsking] = useState(false);
  const [askError, setAskError] = useState<string | null>(null);
  // The request's state may not change until an Admin acts, so the press needs a word of its own.
  const [sent, setSent] = useState(false);
  const renewal = step === 'declined' || step === 'enroll-again';
  const canAskAgain = !!onAskAgain && !unsupported;

  const askAgain = async () => {
    if (!onAskAgain || asking) return;
    setAsking(true);
    setAskError(null);
    setSent(false);
    try {
      const reply = await onAskAgain();
      // An older host service cannot send a new request; the button goes for the card's life.
      if (reply.supported !== true) setUnsupported(true);
      else {
        setSent(true);
        await onCheck();
      }
    } catch (error) {
      setAskError(errorText(error));
    } finally {
      setAsking(false);
    }
  };

  return (
    <Card className={renewal ? 'vantor-card-needs' : undefined} role="region" aria-labelledby="company-enrollment-title">
      <CardHeader className="vantor-card-header-portrait">
        <HostPortrait size={40} mood={renewal ? 'alert' : 'think'} />
        <div>
          <CardTitle id="company-enrollment-title">{TITLES[step]}</CardTitle>
          <p className="vantor-card-description">
            <strong>{isolated(name)}</strong>
            {AFTER_NAME[step]}
          </p>
        </div>
      </CardHeader>
      <CardContent className="vantor-stack">
        {step === 'waiting' && (
          <>
            <p>An Owner or Admin approves it on the Computers page in Vantor Console. Once they do, Vantor Host finishes joining by itself.</p>
            <p>Nobody needs to sign in on this {machine}. You can leave this window closed.</p>
            {detail && <p role="status">{detail}</p>}
            {enrollment.requestId && (
              <p className="vantor-muted">
                Request <span data-register="operator">{enrollment.requestId}</span>
              </p>
            )}
          </>
        )}
        {step === 'sending' && (
          <>
            {detail && <p role="status">{detail}</p>}
            <p>
              Your company’s settings on this {machine} include an enrollment token, and Vantor Host sends the request by itself. Nobody needs to sign
              in here.
            </p>
          </>
        )}
        {step === 'declined' && (
          <p>
            Vantor won’t use this {machine} for your workspace. If that was a mistake, ask an Owner or Admin in your workspace, or your IT team.
          </p>
        )}
        {step === 'enroll-again' && detail && <p role="status">{detail}</p>}
        {renewal && (
          <div className="vantor-box vantor-stack" role="group" aria-labelledby="company-ask-again-title">
            <h3 id="company-ask-again-title" className="vantor-box-title">
              To ask again
            </h3>
            {canAskAgain && (
              <>
                <p>If your company’s settings on this {machine} have a current enrollment token, Request again sends a new request with it.</p>
                <div className="vantor-ask-again">
                  {/* Outlined: a filled secondary button has the box's own colour and reads as text. */}
                  <Button variant="outline" size="sm" disabled={asking} aria-busy={asking || undefined} onClick={() => void askAgain()}>
                    {asking && <Spinner />}
                    Request again
                  </Button>
                  {askError && <p className="vantor-error-text">{askError}</p>}
                  {sent && (
                    <p className="vantor-muted" role="status">
                      New request sent. An Owner or Admin approves it on the Computers page in Vantor Console.
                    </p>
                  )}
                </div>
              </>
            )}
            <p>
              Your IT team can give this {machine} a new enrollment token in its company settings. Vantor Host sends a new request by itself, and an
              Admin approves it as before.
            </p>
            {linux && (
              <>
                <p>Or, on this computer, run this command, paste the token, and press Return:</p>
                <pre className="vantor-pre">{LINUX_ENROLL_COMMAND}</pre>
                <p>The token needs uses left and must not have expired.</p>
              </>
            )}
          </div>
        )}
        <div className="vantor-actions">
          <AsyncButton variant="outline" onClick={onCheck}>
            Check again
          </AsyncButton>
          {renewal && onSignInInstead && (
            <Button variant="ghost" onClick={onSignInInstead}>
              Sign in instead
            </Button>
          )}
        </div>
        {renewal && onSignInInstead && <p className="vantor-muted">Sign in instead if you want to use this {machine} with your own Vantor account.</p>}
      </CardContent>
    </Card>
  );
}
