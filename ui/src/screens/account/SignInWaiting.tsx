// What every sign-in offer shows while the browser has the owner: where to finish, and a way out
// when the browser never opened or the owner changed their mind.
import { AsyncButton } from '../../components/ui';
import { cancelSignIn } from '../../signIn';

export function SignInWaiting() {
  return (
    <div className="vantor-actions">
      <p className="vantor-muted" role="status">
        Finish signing in in your browser…
      </p>
      <AsyncButton variant="outline" size="sm" onClick={cancelSignIn}>
        Cancel
      </AsyncButton>
    </div>
  );
}
