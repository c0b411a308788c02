#pragma once
// Administrator steps on Linux: the step's shell command runs under /bin/sh through pkexec, or
// directly when the process already runs as root.
#include "app/platform/admin_runner.h"

namespace platform::admin_runner {

// Runs the step's command with administrator rights: directly through /bin/sh when `elevate` is
// false, else through pkexec, whose exits 126 and 127 (prompt dismissed or refused) become -128
// unless the command itself had started. system_execute elevates unless already root.
Outcome run_shell_command(const Step& step, bool elevate);

}  // namespace platform::admin_runner
