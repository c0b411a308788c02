#pragma once
// Tests that can only run in some places skip there, visibly and with the reason, instead of
// failing or reaching outside their own temporary folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace test_support {

// Why this process cannot give files to another user or make root-owned ones; nullopt as root.
std::optional<std::string> why_not_root();

// Why this process must leave the session bus and the display alone: they are the developer's own
// unless the test script started them for this run (it says so in VH_TEST_PRIVATE_SESSION).
std::optional<std::string> why_not_private_session();

}  // namespace test_support

// Skips the running test (from its body or SetUp) unless the process runs as root.
#define VH_SKIP_UNLESS_ROOT()                           \
  do {                                                  \
    if (auto vh_why = ::test_support::why_not_root()) { \
      GTEST_SKIP() << *vh_why;                          \
    }                                                   \
  } while (false)

// Skips the running test (from its body or SetUp) outside the private session of scripts/test.
#define VH_SKIP_UNLESS_PRIVATE_SESSION()                           \
  do {                                                             \
    if (auto vh_why = ::test_support::why_not_private_session()) { \
      GTEST_SKIP() << *vh_why;                                     \
    }                                                              \
  } while (false)
