#pragma once
// The short form in which host-service installation reports a problem: an error signal of
// component host_app with the code unchanged, no error class, no frames and no attributes.
#include <functional>
#include <string_view>

// Never fails; a signal that cannot be recorded changes nothing for the caller.
void host_app_signal(std::string_view code);

namespace host_app_signals {

// Where the codes go. The application wires this to the signals recorder at start; tests record.
using Reporter = std::function<void(std::string_view code)>;
// Installs the reporter (empty: none) and answers the previous one.
Reporter set_reporter(Reporter reporter);

}  // namespace host_app_signals
