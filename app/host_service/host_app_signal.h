#pragma once
// The short form in which host-service installation reports a problem: an error signal of
// component host_app with the code unchanged, no error class, no frames and no attributes.
#include <string_view>

// Never fails; a signal that cannot be recorded changes nothing for the caller.
void host_app_signal(std::string_view code);
