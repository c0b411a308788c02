#pragma once
// Requests to the local Customer Cell's management endpoints: plain HTTP to its loopback address,
// only to a listening end that belongs to this user, and never without a bound. Any local user may
// bind a port above 1023 while the Cell is down, and the requests carry the Cell's management token.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/result.h"
#include "common/seam.h"

namespace cell_management {

// Sends `request` (method, headers and body as given; its URL and limits are replaced) to
// http://{bind_host}:{bind_port}{path}. A request whose body streams in or out (a backup export or
// restore) may run as long as bytes keep moving and fails after `stream_idle_limit` without one;
// any other must be answered within the client's default limit. A transport failure (a time-out
// or a listener of another user among them) is the error; any status is a response.
Result<http::Response> send(std::string_view bind_host, std::uint16_t bind_port, std::string_view path,
                            http::Request request);

// 120 s: as long as the backup download that feeds a restore may pause, so that a restore never
// gives up before its source would.
std::chrono::seconds stream_idle_limit();

// Test seam: while alive, `stream_idle_limit` is `limit`.
class ScopedStreamIdleLimit : seam::Scoped<std::chrono::seconds> {
 public:
  explicit ScopedStreamIdleLimit(std::chrono::seconds limit);
};

}  // namespace cell_management
