// The helper's request loop over its whole input: line splitting, request members and dispatch.
// Every handler succeeds without touching the desktop, so the loop's own rules are what runs.
// Reader: helper/serve.cpp helper/request.cpp
#include <sys/mman.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/files.h"
#include "fuzz/support.h"
#include "helper/request.h"
#include "helper/serve.h"
#include "helper/state.h"

namespace {

// Answers with constants, so a permission check or prompt never reaches the real system:
// accessibility is granted, screen capture and input monitoring are refused.
class NoPermissions final : public helper::platform::Permissions {
 public:
  bool screen_capture_granted() override { return false; }
  bool request_screen_capture() override { return false; }
  bool accessibility_trusted() override { return true; }
  bool request_accessibility_trust() override { return true; }
  bool input_monitoring_granted() override { return false; }
  bool request_input_monitoring() override { return false; }
};

// Reads members the way the desktop handlers do, so the member rules run on fuzzed values.
Status read_members(const helper::Request& r) {
  // Each name goes through all four readers whatever type it holds, so a value like 1.5 for "x"
  // meets the integer, id and flag rules too. Results are dropped, so a bad member doesn't fail
  // the request.
  for (const char* name : {"x", "y", "w", "h", "max_width", "fps", "display", "generation", "dy"}) {
    (void)helper::int_member(r.body(), name);
    (void)helper::double_member(r.body(), name);
    (void)helper::id_member(r.body(), name);
    (void)helper::strict_flag_member(r.body(), name);
  }
  for (const char* name : {"node", "action", "value", "codec", "format", "key", "code"})
    (void)helper::text_member(r.body(), name);
  // The event pointer may be null, so it is checked before its members are read.
  if (r.event != nullptr) {
    (void)helper::text_member(*r.event, "type");
    (void)helper::double_member(*r.event, "x");
    (void)helper::flag_member(*r.event, "shift");
  }
  return {};
}

helper::Handlers quiet_handlers() {
  // The returned handlers keep a raw pointer to this object, so it must outlive the call; static
  // storage ensures that.
  static NoPermissions permissions;
  helper::Handlers h;
  h.permissions = &permissions;
  const auto ok = [](const helper::Request& r) -> Status { return read_members(r); };
  for (const char* cmd : {"list", "grab", "grab_pixels", "list_displays", "grab_display", "grab_display_pixels",
                          "start_cast", "stop_cast", "input", "input_display", "activate", "semantic_snapshot",
                          "semantic_action", "file_drop", "drag_probe"})
    h.on(cmd, ok);
  const auto object = helper::object_reply([](const helper::Request&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"ok", true}};
  });
  h.on("guarded_semantic_action", object).on("control", object);
  h.on("control_context", helper::object_reply([](const helper::Request&) -> Result<nlohmann::ordered_json> {
         return nlohmann::ordered_json{{"type", "control_context"}, {"focus", nullptr}};
       }));
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Opened once and shared by later runs; the state below borrows the descriptor while sink keeps
  // ownership.
  static const fd::Owned sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  static const helper::Handlers handlers = quiet_handlers();
  helper::ScopedState state({.output_fd = sink.get()});
  // An in-memory file holds the whole input before the loop starts; a pipe could block here once
  // full, as nothing reads it yet.
  fd::Owned input(::memfd_create("request", MFD_CLOEXEC));
  // Writing leaves the offset at the end, hence the rewind that follows: without it the loop would
  // read end of input at once.
  if (files::write_all(input.get(), fuzz_support::as_text(data, size)) != 0) return 0;
  ::lseek(input.get(), 0, SEEK_SET);
  helper::serve(input.get(), handlers);
  return 0;
}
