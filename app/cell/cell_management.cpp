/*
 * Builds the URL of a management endpoint, picks time limits by whether a body streams, and passes
 * the request to the HTTP client. The idle limit sits in a replaceable slot that is read again for
 * each streamed request, so a scoped override governs the sends made while it lives.
 */
#include "app/cell/cell_management.h"

#include <fmt/format.h>

#include "common/peer_owner.h"

namespace cell_management {

using namespace std::chrono_literals;

namespace {

seam::Slot<std::chrono::seconds>& idle_slot() {
  static seam::Slot<std::chrono::seconds> slot(120s);
  return slot;
}

}  // namespace

std::chrono::seconds stream_idle_limit() { return idle_slot().get(); }

ScopedStreamIdleLimit::ScopedStreamIdleLimit(std::chrono::seconds limit)
    : seam::Scoped<std::chrono::seconds>(idle_slot(), limit) {}

Result<http::Response> send(std::string_view bind_host, std::uint16_t bind_port, std::string_view path,
                            http::Request request) {
  const bool v6 = bind_host.find(':') != std::string_view::npos;
  request.url = v6 ? fmt::format("http://[{}]:{}{}", bind_host, bind_port, path)
                   : fmt::format("http://{}:{}{}", bind_host, bind_port, path);
  if (request.on_body || request.body_source) {
    // A whole backup moves through these: its length says nothing, a silence does.
    request.time_limit = 0ms;
    request.idle_limit = stream_idle_limit();
    request.connect_limit = http::default_time_limit();
  } else {
    request.time_limit = http::default_time_limit();
    request.idle_limit = 0s;
  }
  request.follow_redirects = false;
  request.unix_socket.reset();
  request.before_send = peer_owner::is_ours;
  return http::perform(request);
}

}  // namespace cell_management
