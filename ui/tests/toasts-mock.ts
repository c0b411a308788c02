// The toasts the screens show, recorded instead: a test file mocks the toasts module with this one
// (`vi.mock('../src/components/toasts', () => import('./toasts-mock'))`) and reads `toasts`.
export const toasts: Array<[string, string]> = [];
export const toastSuccess = (text: string): void => void toasts.push(['success', text]);
export const toastError = (text: string): void => void toasts.push(['error', text]);
export const ToastPresenter = () => null;
