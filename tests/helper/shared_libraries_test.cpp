// Libraries opened on demand: a library or a function that is missing is a refusal, never a
// half-filled table.
#include "helper/platform/shared_libraries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// Declared, never defined: no library exports it.
extern "C" int vh_never_defined(int);

namespace {

using helper::platform::SharedLibraries;

// Opens lists of shared libraries by soname, looks functions up by name and fills structs of
// function pointers from them. A list macro names the functions once: expanded one way it declares
// a struct's members, expanded another way inside the open_table callback it binds them, so the
// two cannot drift apart. The refusals come from a missing library in one place and from a missing
// function in another.
TEST(SharedLibraries, OpensOnlyWhenEveryLibraryIsThere) {
  const struct {
    std::vector<std::string> sonames;
    bool opens;
  } cases[] = {
      {{"libc.so.6"}, true},
      {{"libm.so.6", "libc.so.6"}, true},
      {{"libvh-absent.so.0"}, false},
      {{"libc.so.6", "libvh-absent.so.0"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SharedLibraries::open(c.sonames).has_value(), c.opens) << c.sonames.back();
}

TEST(SharedLibraries, BindsFunctionsFromAnyOfItsLibrariesAndRefusesMissingOnes) {
  const auto libraries = SharedLibraries::open({"libm.so.6", "libc.so.6"});
  ASSERT_TRUE(libraries);
  // Taking the type from the C declaration keeps the pointer and the call through it in step with
  // the real signature.
  decltype(&::strlen) length = nullptr;
  ASSERT_TRUE(libraries->bind(length, "strlen"));  // from the second library
  EXPECT_EQ(length("four"), 4u);
  // decltype does not evaluate its operand, so the undefined function needs no definition at link
  // time.
  decltype(&::vh_never_defined) missing = nullptr;
  EXPECT_FALSE(libraries->bind(missing, "vh_never_defined"));
  EXPECT_EQ(missing, nullptr);
}

#define VH_COMPLETE_FUNCTIONS(X) X(strlen) X(atoi)
// The missing name stands between two that exist, so a successful bind before it must not be
// enough.
#define VH_INCOMPLETE_FUNCTIONS(X) X(strlen) X(vh_never_defined) X(atoi)

struct Complete {
  VH_COMPLETE_FUNCTIONS(VH_SHARED_FUNCTION)
};
struct Incomplete {
  VH_INCOMPLETE_FUNCTIONS(VH_SHARED_FUNCTION)
};

TEST(SharedLibraries, ATableIsWholeOrNothing) {
  const auto complete =
      SharedLibraries::open_table<Complete>({"libc.so.6"}, [](const SharedLibraries& libraries, Complete& table) {
        // The list follows a bare true, so each entry's expansion has to continue that expression.
        return true VH_COMPLETE_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
      });
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->atoi("-3"), -3);
  EXPECT_EQ(complete->strlen("ab"), 2u);

  EXPECT_EQ(SharedLibraries::open_table<Incomplete>({"libc.so.6"},
                                                    [](const SharedLibraries& libraries, Incomplete& table) {
                                                      return true VH_INCOMPLETE_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
                                                    }),
            nullptr);
  // Both functions of this table exist in libc, so the null result can come only from the library.
  EXPECT_EQ(SharedLibraries::open_table<Complete>({"libvh-absent.so.0"},
                                                  [](const SharedLibraries& libraries, Complete& table) {
                                                    return true VH_COMPLETE_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
                                                  }),
            nullptr);
}

}  // namespace
