#pragma once
// The URL opener: the desktop's default handler for an address (the browser, the mail program),
// started through the tool table and not waited for.
#include <string_view>

#include "common/result.h"

namespace platform::url_opener {

// Refuses addresses other than mailto:, tel:, http: and https:. Otherwise starts the opener with
// the address and answers once it runs; the message is the system's error when it cannot start.
Status open(std::string_view url);

// A VM's screen: only a "vnc:" address, handed to the desktop's viewer.
Status open_vnc(std::string_view url);

}  // namespace platform::url_opener
