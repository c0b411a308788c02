#include <cstdlib>

#include "helper/entry.h"

int main(int argc, char** argv) {
  const int status = helper::helper_main(argc, argv);
  // Work still under way on other threads (a cast, a file drop) is not waited for.
  std::_Exit(status);
}
