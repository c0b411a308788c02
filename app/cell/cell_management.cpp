#include "app/cell/cell_management.h"

#include <chrono>

#include <fmt/format.h>

#include "common/peer_owner.h"

namespace cell_management {

Result<http::Response> send(std::string_view bind_host, std::uint16_t bind_port, std::string_view path,
                            http::Request request) {
  const bool v6 = bind_host.find(':') != std::string_view::npos;
  request.url = v6 ? fmt::format("http://[{}]:{}{}", bind_host, bind_port, path)
                   : fmt::format("http://{}:{}{}", bind_host, bind_port, path);
  request.time_limit = std::chrono::milliseconds(0);
  request.follow_redirects = false;
  request.unix_socket.reset();
  request.before_send = peer_owner::is_ours;
  return http::perform(request);
}

}  // namespace cell_management
