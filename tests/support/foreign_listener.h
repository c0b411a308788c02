#pragma once
// A loopback listener that another user holds, for the checks that a token or a request never
// goes to a port some other account could have taken. Needs root: the listener runs in a child
// that gives up its rights for the "nobody" account's.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

class ForeignListener {
 public:
  // Starts the child; port() is 0 when it could not listen. With an `answer`, the child sends it
  // once the request's head is in, as a server that claims to be ours would.
  explicit ForeignListener(std::string answer = {});
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The bytes that reached the listener on the one connection it takes, counted once the caller
  // has hung up; waits for that.
  std::size_t received();

 private:
  pid_t child_ = -1;
  int seen_ = -1;  // the child writes its count here
  std::uint16_t port_ = 0;
};

}  // namespace test_support
