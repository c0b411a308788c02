#include <cstdio>

#include "common/build_constants.h"

int main() {
  std::printf("quorl-host-app %s\n", build_constants::version().c_str());
  return 0;
}
