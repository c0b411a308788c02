#include "app/platform/url_opener.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/platform/shell.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/tools.h"

namespace platform::url_opener {

namespace {

// What the opener says is kept in a file of this size. The browser it starts inherits the file as
// its output and may write to it for as long as it runs: past the size its writes fail instead of
// growing our memory.
constexpr off_t kOutputBytes = 16 * 1024;
// The longest error line passed on.
constexpr std::size_t kShortErrorChars = 200;

// A small in-memory file for the opener's output that cannot grow past kOutputBytes.
fd::Owned output_file() {
  fd::Owned file(::memfd_create("url-opener-output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return {};
  if (::ftruncate(file.get(), kOutputBytes) != 0 ||
      ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return {};
  return file;
}

// The last line the opener wrote, with the address it was given left out (a sign-in address is
// long and says nothing to the owner).
std::string last_line(int file, std::string_view url) {
  std::string bytes(static_cast<std::size_t>(kOutputBytes), '\0');
  const ssize_t got = ::pread(file, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  bytes.resize(bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));
  const std::string said = text::utf8_lossy(bytes);
  std::string line;
  for (const auto piece : text::lines(said))
    if (!text::trim(piece).empty()) line = std::string(text::trim(piece));
  text::replace_all(line, url, "the address");
  return text::truncate_chars(line, kShortErrorChars);
}

// Waits for the opener and tells `failed` when it ended with an error.
void watch(pid_t pid, fd::Owned output, std::string url, shell::OpenerFailed failed) {
  int status = 0;
  pid_t ended;
  do ended = ::waitpid(pid, &status, 0);
  while (ended < 0 && errno == EINTR);
  // Nobody can tell how it ended (another waiter took it): nothing to report.
  if (ended != pid) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (!failed) return;
  std::string why = output ? last_line(output.get(), url) : std::string();
  if (why.empty()) {
    why = WIFEXITED(status) ? fmt::format("xdg-open exited with status {}", WEXITSTATUS(status))
                            : fmt::format("xdg-open ended by signal {}", WTERMSIG(status));
  }
  failed(fmt::format("Failed to open URL: {}", why));
}

Status start(std::string_view url, shell::OpenerFailed failed) {
  auto environment = env::child_environment();
  // The tool table's answer, looked up in PATH when it is a bare name.
  const auto program = process::find_program(tools::resolve(tools::kXdgOpen), environment);
  if (!program) return fail(fmt::format("Failed to open URL: {}", files::error_text(program.error())));
  fd::Owned output = output_file();
  auto pid = process::launch({*program, std::string(url)},
                             {.env = std::move(environment), .output = output ? output.get() : -1});
  if (!pid) return fail(fmt::format("Failed to open URL: {}", pid.error()));
  try {
    threads::spawn("url opener", [pid = *pid, output = std::make_shared<fd::Owned>(std::move(output)),
                                  url = std::string(url), failed = std::move(failed)]() mutable {
      watch(pid, std::move(*output), std::move(url), std::move(failed));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the opener runs on and is reaped by nobody until we exit.
  }
  return {};
}

}  // namespace

Status open(std::string_view url, shell::OpenerFailed failed) {
  if (!platform::shell::opener_allows(url)) return fail(platform::shell::opener_refusal(url));
  return start(url, std::move(failed));
}

Status open_vnc(std::string_view url) {
  if (text::ascii_lower(url.substr(0, 4)) != "vnc:") return fail(platform::shell::opener_refusal(url));
  return start(url, {});
}

}  // namespace platform::url_opener
