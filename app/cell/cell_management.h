#pragma once
// Requests to the local Customer Cell's management endpoints: plain HTTP to its loopback address,
// no time limit, and only to a listening end that belongs to this user. Any local user may bind a
// port above 1023 while the Cell is down, and the requests carry the Cell's management token.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/result.h"

namespace cell_management {

// Sends `request` (method, headers and body as given; its URL is replaced) to
// http://{bind_host}:{bind_port}{path}. A transport failure, including a listener of another
// user, is the error; any status is a response.
Result<http::Response> send(std::string_view bind_host, std::uint16_t bind_port, std::string_view path,
                            http::Request request);

}  // namespace cell_management
