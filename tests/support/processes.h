#pragma once
// Process ids for tests that need one in a known state.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// The id of a process that has ended and been reaped: nothing runs under it until the system
// hands the id out again, which takes a whole turn of the id counter.
inline pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace test_support
