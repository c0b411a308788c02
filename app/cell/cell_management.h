#pragma once
// Requests to the local Customer Cell's management endpoints: plain HTTP to its loopback address,
// no time limit, and only to a listening end that belongs to this user. Any local user may bind a
// port above 1023 while the Cell is down, and the requests carry the Cell's management token.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/result.h"

namespace cell_management {

// The user owning the TCP socket at the far end of `connection`, read from the kernel's socket
// table. The error is the system's text.
Result<uid_t> peer_owner(const http::Connection& connection);

// Succeeds only when the far end of `connection` belongs to the calling user.
Status peer_is_ours(const http::Connection& connection);

// Sends `request` (method, headers and body as given; its URL is replaced) to
// http://{bind_host}:{bind_port}{path}. A transport failure, including a listener of another
// user, is the error; any status is a response.
Result<http::Response> send(std::string_view bind_host, std::uint16_t bind_port, std::string_view path,
                            http::Request request);

}  // namespace cell_management
