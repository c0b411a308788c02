// Start of the page: the appearance store is already applied by its blocking script; install the
// error reporting, then render the window's root inside an error boundary.
import { Component, StrictMode, type ErrorInfo, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import './appearance';
import { keepFocusOnRemoval } from './components/focusKeeper';
import { keepPageTextClean } from './components/pageText';
import { ToastPresenter } from './components/toasts';
import { ApprenticeWindow } from './screens/apprentice/ApprenticeWindow';
import { Dashboard } from './screens/dashboard/Dashboard';
import { UNHANDLED_ERROR, installGlobalErrorHandlers, reportError } from './signals';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/components.css';
import './styles/shell.css';
import './styles/screens.css';

class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo) {
    reportError(UNHANDLED_ERROR, error);
  }

  render() {
    if (this.state.failed) {
      return (
        <div className="vantor-crash" role="alert">
          Something went wrong. Restart Vantor Host.
        </div>
      );
    }
    return this.props.children;
  }
}

export function isApprenticeWindow(search: string): boolean {
  return new URLSearchParams(search).has('apprentice');
}

installGlobalErrorHandlers();
keepFocusOnRemoval();
keepPageTextClean();
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>{isApprenticeWindow(window.location.search) ? <ApprenticeWindow /> : <Dashboard />}</ErrorBoundary>
      {/* Both windows report failures of their buttons as toasts. */}
      <ToastPresenter />
    </StrictMode>,
  );
}
