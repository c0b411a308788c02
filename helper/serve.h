#pragma once
// The request server: one JSON request per line on the input, handled one at a time, in order,
// each answered through the output channel. A request that waits on another application (a
// snapshot) runs beside the loop: pings read meanwhile are answered at once, and every other
// request waits its turn behind it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/platform/permissions.h"
#include "helper/state.h"

namespace helper {

// A request as a handler receives it, with the members the loop has already checked.
class Request {
 public:
  // `text` is a whole JSON object, already read once.
  Request(std::string_view text, std::string_view cmd) : cmd(cmd), text_(text) {}

  // The request's members, read into a tree when first asked for: the requests the host sends
  // most often (ping) never need one.
  const nlohmann::json& body() const;

  std::string_view cmd;
  std::uint32_t id = 0;                   // "grab", "grab_pixels", "input", "activate"
  const nlohmann::json* event = nullptr;  // "input", "input_display"
  std::shared_ptr<DisplayCast> cast;      // "switch_codec", "keyframe": the active one, never null
  std::string request_id;                 // normalised, for "semantic_snapshot" and "semantic_action"

 private:
  std::string_view text_;
  mutable std::optional<nlohmann::json> body_;
};

// The handlers of the commands that the loop does not answer itself, by command name. A handler
// writes its own success reply; when it fails, the loop writes the failure reply with the error's
// text. A command without a handler belongs to a part of the helper that is not there yet: it is
// answered with the error "<cmd>: not available yet", never with a success.
class Handlers {
 public:
  using Handler = std::function<Status(const Request&)>;

  // Sets the handler of `cmd`, in place of an earlier one.
  Handlers& on(std::string_view cmd, Handler handler);
  // Null when `cmd` has none.
  const Handler* find(std::string_view cmd) const;

  platform::Permissions* permissions = nullptr;  // the system's when null
  // A new activity watch, not yet started, for "start_watch" (the loop keeps the one running).
  std::function<Result<std::shared_ptr<ActivityWatch>>()> make_watch;
  // Whether an "input" or "input_display" event is acknowledged without being performed.
  std::function<bool(const nlohmann::json& event)> held_back;

 private:
  std::map<std::string, Handler, std::less<>> table_;
};

// A handler for the commands whose whole reply is the one object `make` answers.
Handlers::Handler object_reply(std::function<Result<nlohmann::ordered_json>(const Request&)> make);

// Reads requests from `input_fd` until end of input (or a read error), then stops a running
// activity watch with the reason "stdin_closed" and returns. A running cast is left alone.
void serve(int input_fd, const Handlers& handlers = {});

// One request line, without its line feed, exactly as the loop handles it.
void handle_line(std::string_view line, const Handlers& handlers = {});

}  // namespace helper
