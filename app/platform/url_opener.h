#pragma once
// The URL opener: the desktop's default handler for an address (the browser, the mail program),
// started through the tool table and not waited for.
#include <string_view>

#include "app/platform/shell.h"
#include "common/result.h"

namespace platform::url_opener {

// Refuses addresses other than mailto:, tel:, http: and https:. Otherwise starts the opener with
// the address and answers once it runs; the message is the system's error when it cannot start.
// A thread waits for the opener: when it ends with an error status (no browser on this desktop),
// `failed` hears its last line, or its status when it said nothing.
Status open(std::string_view url, shell::OpenerFailed failed = {});

// A VM's screen: only a "vnc:" address, handed to the desktop's viewer.
Status open_vnc(std::string_view url);

}  // namespace platform::url_opener
