// A request line's first look: it must accept exactly the lines the tree reader accepts (the one
// that later reads the request's members) and find the same command in them.
// Reader: helper/request_line.cpp
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "fuzz/support.h"
#include "helper/request_line.h"

namespace {

// The tree reader's own parser, driven event by event: whether the line is one JSON object no
// deeper than the limit, and its last top-level "cmd" when that is a string.
class TreeReaderScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> run(std::string_view text) {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), this) || !object_ || !cmd_is_string_) return std::nullopt;
    return cmd_;
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool key(string_t& name) override {
    at_cmd_ = depth_ == 1 && name == "cmd";
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    return open();
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    value(nullptr);
    if (depth_ >= json_text::kMaxDepth) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool value(std::string* text) {
    if (at_cmd_) {
      cmd_is_string_ = text != nullptr;
      if (text) cmd_ = *text;
      at_cmd_ = false;
    }
    return true;
  }

  int depth_ = 0;
  bool object_ = false;
  bool at_cmd_ = false;
  bool cmd_is_string_ = false;
  std::string cmd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::as_text(data, size);
  std::string storage;
  const auto found = helper::request_command(text, storage);
  TreeReaderScan reference;
  const auto expected = reference.run(text);
  if (found.has_value() != expected.has_value()) std::abort();
  if (found && *found != *expected) std::abort();
  return 0;
}
