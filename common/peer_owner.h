#pragma once
// Who owns the far end of a TCP connection, from the kernel's socket table. Any local user may bind
// a loopback port above 1023 while our own service is down; a request carrying a token or private
// data checks the listener's owner before the first byte goes out.
#include <sys/types.h>

#include "common/http.h"
#include "common/result.h"

namespace peer_owner {

// The user owning the TCP socket listening at the far end of `connection`. The error is the
// system's text.
Result<uid_t> owner(const http::Connection& connection);

// Whether the far end of `connection` belongs to the calling user; "the listening end belongs to
// another user" or the lookup's error otherwise.
Status is_ours(const http::Connection& connection);

}  // namespace peer_owner
