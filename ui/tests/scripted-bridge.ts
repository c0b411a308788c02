// A scripted back end for the component tests: each command answers from its list in turn (the
// last answer repeats). An Error answer rejects with its message; a function answer is called
// with the arguments. Every call is kept in `sent`.
export type Answer = unknown;

export const bridge = {
  script: {} as Record<string, Answer[]>,
  sent: [] as Array<{ command: string; args: Record<string, unknown>; at: number }>,
};

export function calls(command: string) {
  return bridge.sent.filter((c) => c.command === command);
}

export async function scriptedInvoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  bridge.sent.push({ command, args, at: Date.now() });
  if (command === 'report_ui_signal') return null;
  const answers = bridge.script[command];
  if (!answers) throw `no reply for ${command}`;
  const answer = answers.length > 1 ? answers.shift() : answers[0];
  const value = typeof answer === 'function' ? await (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
  if (value instanceof Error) throw value.message;
  return value;
}
