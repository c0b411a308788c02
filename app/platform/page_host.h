#pragma once
// What a desktop shell's windows of the application's own pages need from the application: the
// embedded files of its origin, the script every page gets and the page's message channel, which
// permission a page is granted, and how each window looks. The shell owns the windows and web
// views; the application answers what goes into them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/shell.h"
#include "common/result.h"

namespace platform::page_host {

// One embedded file as the page asked for it.
struct Asset {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // the content-security policy that goes with a page
};

// How a window is made.
struct WindowLook {
  std::string title;
  int width = 0, height = 0;
  // The smallest size the owner may give it; 0: no limit.
  int min_width = 0, min_height = 0;
};

// A native message dialog a page asks for, over its own window.
struct Dialog {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string text;
  Kind kind = Kind::Info;
  // The labels, in the order they are shown; never empty.
  std::vector<std::string> buttons;
};

// What a page asks of its web view beyond the channel.
enum class Permission {
  Microphone,    // audio capture alone
  OtherCapture,  // a camera, the screen, or the microphone together with either
  Other,         // location, notifications, storage access, device names and the rest
};

// One message of a page's channel, with the shell's means to answer it.
struct Message {
  std::string window;  // the label of the window whose page sent it
  std::string page;    // the address of that page
  std::string text;    // as the page sent it
  // Settles the page's promise with this text. Once, from any thread.
  std::function<void(std::string text)> reply;
  // Shows the dialog over the calling window; `answered` gets the label pressed, or the last one
  // when the dialog is closed without a button. Main thread only.
  std::function<void(const Dialog& dialog, std::function<void(std::string label)> answered)> show_dialog;
};

class PageHost {
 public:
  virtual ~PageHost() = default;

  // The file for a request `target` of the own origin (path, query and fragment as asked).
  virtual Result<Asset> serve(std::string_view target) = 0;
  // The picture the window manager shows for every window, as PNG or another encoded picture;
  // none when the application has none.
  virtual std::optional<std::string> window_icon() = 0;
  virtual WindowLook window_look(std::string_view label) = 0;
  // The title of a dialog that names no title of its own.
  virtual std::string product_name() = 0;

  // The name of the pages' message channel, and the script injected into every page before its
  // own scripts run, which talks over it.
  virtual std::string channel() = 0;
  virtual std::string page_script() = 0;
  // The script that hands an event with its payload to the page's listeners.
  virtual std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Handles one message, on the main thread; the answer may come later from any thread. `app` is
  // the shell the page lives in.
  virtual void handle_message(shell::Shell& app, Message message) = 0;

  // Whether the page `page` in the window `window` gets what it asks.
  virtual bool permission_granted(std::string_view window, std::string_view page, Permission asked) = 0;

  // Just before the process replaces its program in place: saves what must not be lost.
  virtual void before_restart() = 0;
};

}  // namespace platform::page_host
