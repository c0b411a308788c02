#pragma once
// The application's fixed record: identity, the main window, the page policy and the update
// address, all settled when the program is built. The entry builds it once, on a thread of its
// own, before any window exists.
#include <string>
#include <string_view>

namespace app_context {

struct Identity {
  std::string product_name = "Vantor Host";
  std::string version;
  std::string identifier;
  std::string package_name = "quorl-host-app";
  std::string authors = "Vantor Labs";
  std::string description = "Vantor Host \u2014 run Vantor agents securely on macOS or Linux";
};

struct Window {
  std::string label;
  std::string title;
  std::string page;  // a path of the application's own origin
  int width = 520, height = 760;
  int min_width = 460, min_height = 640;
  bool visible = false;  // shown only when something asks for it
};

struct Context {
  Identity identity;
  Window main_window;
  std::string policy;           // with the script digests
  std::string update_endpoint;  // the coordinator's update manifest
};

// Builds the record from the build's values and the embedded interface. Throws std::logic_error
// when the embedded interface lacks its page or its script digests (invalid build output).
Context create();

}  // namespace app_context
