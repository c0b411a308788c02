// One toast presenter for the whole window, mounted outside the page root so that a sheet making
// the root inert never hides a toast. Toasts stay at the bottom centre, but rise clear of the
// controls and sticky action bars in their way, so a toast never takes the click meant for "Save"
// nor hides the field above it.
import { useEffect } from 'react';
import { createPortal } from 'react-dom';
import { Toaster, toast } from 'sonner';
import { useTheme } from '../appearance';
import { toastFailureText } from '../errors';
import { clearToastsNow, followToasts, TOAST_LIFT as LIFT, TOAST_OFFSET, TOAST_OFFSET_NARROW } from './toastClearance';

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
  useEffect(() => followToasts(container()), []);
  return createPortal(
    <Toaster
      position="bottom-center"
      theme={theme}
      offset={{ bottom: `calc(${TOAST_OFFSET}px + var(${LIFT}, 0px))` }}
      mobileOffset={{ bottom: `calc(${TOAST_OFFSET_NARROW}px + var(${LIFT}, 0px))` }}
    />,
    container(),
  );
}

export function toastSuccess(text: string): void {
  clearToastsNow();
  toast.success(text);
}

export function toastError(text: string): void {
  clearToastsNow();
  toast.error(toastFailureText(text));
}
