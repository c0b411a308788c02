// What an application answers to GetApplicationBusAddress: any text, read as the address of a
// socket the helper may join.
// Reader: helper/platform/x11/atspi_picture.cpp
#include <sys/un.h>

#include <cstdlib>
#include <string_view>

#include "helper/platform/x11/atspi_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const auto name = helper::platform::x11::unix_socket_name(address);
  if (name) {
    // Always a name that fits the socket address, and a path only when absolute.
    if (name->empty() || name->size() > sizeof(sockaddr_un{}.sun_path)) std::abort();
    if (name->front() != '\0' && name->front() != '/') std::abort();
    if (!address.starts_with("unix:")) std::abort();
  }
  return 0;
}
