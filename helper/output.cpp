#include "helper/output.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "common/files.h"
#include "common/text.h"
#include "helper/state.h"

namespace helper {
namespace {

template <class Json>
bool finite_numbers(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.template get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!finite_numbers(item)) return false;
    }
  }
  return true;
}

// Text that is not UTF-8 is written with U+FFFD in place of each bad sequence: one bad string
// from another program must not cost the host the whole reply. `replaced` says it happened.
template <class Json>
std::optional<std::string> serialize_json(const Json& message, bool* replaced = nullptr) {
  if (!finite_numbers(message)) return std::nullopt;
  std::string compact;
  try {
    compact = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    try {
      compact = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    if (replaced) *replaced = true;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // In compact JSON a solidus can only stand inside a string, so every one is escaped, in place
  // and from the end, so that each byte moves once.
  const auto solidi = static_cast<std::size_t>(std::count(compact.begin(), compact.end(), '/'));
  if (solidi == 0) return compact;
  std::size_t from = compact.size();
  compact.resize(from + solidi);
  for (std::size_t to = compact.size(); from > 0;) {
    const char c = compact[--from];
    compact[--to] = c;
    if (c == '/') compact[--to] = '\\';
  }
  return compact;
}

// Says on standard error that a message went out with replaced text, naming its type.
template <class Json>
void note_replaced(const Json& message) {
  std::string type = "?";
  if (const auto it = message.find("type"); it != message.end() && it->is_string()) {
    type = text::utf8_lossy(it->template get_ref<const std::string&>());
  }
  (void)files::write_all(state().errorFd, "text that is not UTF-8 was replaced in a \"" + type + "\" message\n",
                         files::WhenFull::Wait);
}

template <class Json>
std::optional<std::string> serialize_noting(const Json& message) {
  bool replaced = false;
  auto line = serialize_json(message, &replaced);
  if (line && replaced) note_replaced(message);
  return line;
}

template <class Json>
void emit_json_line(const Json& message) {
  auto line = serialize_noting(message);
  if (!line) return;
  *line += '\n';
  state().out.write(*line);
}

}  // namespace

void Output::write(std::string_view head, std::span<const std::uint8_t> payload) {
  std::lock_guard hold(outLock);
  // Most messages are one short line that one write takes whole.
  const ssize_t wrote = ::write(fd_, head.data(), head.size());
  if (wrote >= 0) head.remove_prefix(static_cast<std::size_t>(wrote));
  // A full pipe is waited on: a partial message would leave the host unable to find the next one.
  if (!head.empty() && files::write_all(fd_, head, files::WhenFull::Wait) != 0) return;
  if (payload.empty()) return;
  (void)files::write_all(fd_, {reinterpret_cast<const char*>(payload.data()), payload.size()}, files::WhenFull::Wait);
}

std::optional<std::string> serialize(const nlohmann::json& message) { return serialize_json(message); }
std::optional<std::string> serialize(const nlohmann::ordered_json& message) { return serialize_json(message); }

void emit_line(const nlohmann::json& message) { emit_json_line(message); }
void emit_line(const nlohmann::ordered_json& message) { emit_json_line(message); }

void emit_payload(nlohmann::ordered_json header, std::span<const std::uint8_t> payload) {
  header["len"] = payload.size();
  auto line = serialize_noting(header);
  if (!line) return;
  *line += '\n';
  state().out.write(*line, payload);
}

void emit_frame(std::span<const std::uint8_t> data, std::int64_t width, std::int64_t height, double scale,
                std::string_view format) {
  nlohmann::ordered_json header = {{"type", "frame"}, {"w", width}, {"h", height}, {"scale", scale}};
  header["len"] = data.size();
  header["format"] = std::string(format);
  auto line = serialize_noting(header);
  if (!line) return;
  *line += '\n';
  state().out.write(*line, data);
}

void emit_error(std::string_view text) {
  emit_line(nlohmann::ordered_json{{"type", "error"}, {"error", std::string(text)}});
}

}  // namespace helper
