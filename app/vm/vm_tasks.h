#pragma once
// How the Linux-environment operations run their long work: each operation is a task on a thread
// of its own, and each blocking step inside it ends with a message instead of an escaping
// exception. A task or step that ends abnormally reports the operation's own wording with the
// exception's text.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.h"

namespace vm_tasks {

// "{prefix}{what}": the text of an exception that left a task or step.
std::string abnormal_end(std::string_view prefix, const std::exception& e);

// Runs `step` in the calling thread; an exception leaving it becomes the failure
// "{prefix}{what}".
template <class F>
auto blocking(std::string_view prefix, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(abnormal_end(prefix, e));
  }
}

// Runs `body` as a task on a thread named `name` and waits for its answer. The task owns what
// the body captured (the environment permit among it) until it ends.
template <class T>
Result<T> run_task(const std::string& name, std::string_view abnormal_prefix, std::function<Result<T>()> body);

// Starts a thread through threads::spawn and waits for it: the non-template part of run_task.
void run_on_thread(const std::string& name, const std::function<void()>& body);

template <class T>
Result<T> run_task(const std::string& name, std::string_view abnormal_prefix, std::function<Result<T>()> body) {
  Result<T> answer = fail(std::string(abnormal_prefix) + "the task did not run");
  run_on_thread(name, [&] { answer = blocking(abnormal_prefix, body); });
  return answer;
}

}  // namespace vm_tasks
