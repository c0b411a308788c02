import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';

vi.mock('../src/components/toasts', () => import('./toastsMock'));

const { PrepareSection } = await import('../src/screens/setup/Prepare');

afterEach(cleanup);

describe('preparation rows', () => {
  // A failed task says so beside its failure mark; only a task on its way says it runs.
  test.each([
    ['running', { enroll: 'running', engine: 'todo', service: 'todo' }, 'Connect to your workspace', 'Registering this Mac…'],
    ['registration failed', { enroll: 'error', engine: 'todo', service: 'todo' }, 'Connect to your workspace', 'Registration didn’t finish'],
    ['engine failed', { enroll: 'done', engine: 'error', service: 'todo' }, 'Install the engine for Agent computers', 'Engine install didn’t finish'],
    ['service failed', { enroll: 'done', engine: 'done', service: 'error' }, 'Start Vantor Host', 'Host service install didn’t finish'],
  ] as const)('%s', (_name, states, title, detail) => {
    render(<PrepareSection p={{ ...states, prepared: false }} lumeVersion={null} deferral={null} log={[]} error={null} onRetry={async () => undefined} />);
    const row = screen.getByText(title).closest('.vantor-row')!;
    expect(row.querySelector('.vantor-row-detail')!.textContent).toBe(detail);
  });
});
