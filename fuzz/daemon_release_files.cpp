// Text the host-service installer takes from outside: the source's .bundle-revision (into a
// release folder name), the shipped LaunchAgent template (rendered with paths that hold markup),
// the service's launchd error log (shown in a readiness failure) and a LaunchAgent another
// installer left (tested for a managed install). The first byte picks the reader.
// Reader: app/host_service/daemon_install_release.cpp
#include <cstdlib>

#include "app/host_service/daemon_install.h"
#include "common/env.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

bool release_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const std::string name = daemon_release_name(text, 1'717'243'200'123);
      const auto dash = name.rfind('-');
      if (dash == std::string::npos || dash == 0 || dash > 48 || name.substr(dash) != "-1717243200123") std::abort();
      for (char c : name)
        if (!release_char(c)) std::abort();
      break;
    }
    case 1: {
      // A hostile path never brings markup of its own into the plist.
      const std::string hostile = "/Users/a&b</string><string>x";
      const std::string rendered =
          render_daemon_plist(text, hostile + "/py", hostile, hostile, std::filesystem::path(hostile));
      if (rendered.find(hostile) != std::string::npos && text.find(hostile) == std::string_view::npos) std::abort();
      if (text.find("__") == std::string_view::npos &&
          text.find("  <key>ProgramArguments</key>") == std::string_view::npos && rendered != text)
        std::abort();
      break;
    }
    case 2: {
      const auto home = fuzz_support::home();
      fuzz_support::put_file(launchd_error_log_path(home), text);
      const std::string shown = daemon_startup_diagnostics(home);
      if (!text::is_utf8(shown)) std::abort();
      if (!shown.empty() && text::char_count(shown) > 1600 + 200) std::abort();
      break;
    }
    case 3: (void)launchd_points_at_managed_daemon(text, env::data_dir()); break;
  }
  return 0;
}
