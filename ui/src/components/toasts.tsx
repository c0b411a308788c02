// One toast presenter for the whole window, mounted outside the page root so that a sheet making
// the root inert never hides a toast.
import { createPortal } from 'react-dom';
import { Toaster, toast } from 'sonner';
import { useTheme } from '../appearance';
import { toastFailureText } from '../errors';

const CONTAINER_ID = 'vantor-toasts';

function container(): HTMLElement {
  let found = document.getElementById(CONTAINER_ID);
  if (!found) {
    found = document.createElement('div');
    found.id = CONTAINER_ID;
    document.body.appendChild(found);
  }
  return found;
}

export function ToastPresenter() {
  const theme = useTheme();
  return createPortal(<Toaster position="bottom-center" theme={theme} />, container());
}

export function toastSuccess(text: string): void {
  toast.success(text);
}

export function toastError(text: string): void {
  toast.error(toastFailureText(text));
}
