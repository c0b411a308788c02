// The picture of an application's tree that its cache gives, and the socket an application's own
// address names: only a Unix socket, of one address, with the address escaping undone, and only a
// name that fits a socket address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helper/platform/x11/atspi_picture.h"

namespace {

using helper::platform::x11::read_picture;
using helper::platform::x11::unix_socket_name;

// One item of the cache's counted layout: itself, its application, its parent (root: none), its
// index in the parent and its number of children.
GVariant* counted_item(const char* path, const char* parent, int index, int children) {
  return g_variant_new("((so)(so)(so)ii@assus@au)", ":1.7", path, ":1.7", "/org/a11y/atspi/accessible/root", ":1.7",
                       parent ? parent : "/org/a11y/atspi/null", index, children, g_variant_new_strv(nullptr, 0), "",
                       0u, "", g_variant_new_array(G_VARIANT_TYPE_UINT32, nullptr, 0));
}

// Children placed by the indices they give, when those are 0, 1, 2, … in some order; any other
// set of indices (one unknown, -1, or two alike) leaves the order to the application.
TEST(AtspiPicture, ChildrenKeepTheirIndicesOnlyWhenEveryOneIsKnown) {
  const struct {
    std::vector<int> indices;  // of the children c0, c1, c2, … as the cache lists them
    std::vector<std::string> children;
    bool ordered;
  } cases[] = {
      {{0, 1, 2}, {"/c0", "/c1", "/c2"}, true},
      {{2, 0, 1}, {"/c1", "/c2", "/c0"}, true},
      {{-1, -1, 0}, {}, false},  // a scrolled window: its scroll bars give no index
      {{0, 0}, {}, false},
      {{0, 2}, {}, false},
  };
  for (const auto& c : cases) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("a((so)(so)(so)iiassusau)"));
    g_variant_builder_add_value(&items, counted_item("/p", nullptr, -1, static_cast<int>(c.indices.size())));
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      const std::string path = "/c" + std::to_string(i);
      g_variant_builder_add_value(&items, counted_item(path.c_str(), "/p", c.indices[i], 0));
    }
    GVariant* list = g_variant_ref_sink(g_variant_builder_end(&items));
    const auto picture = read_picture(list, ":1.7");
    g_variant_unref(list);
    ASSERT_TRUE(picture);
    const auto& parent = picture->items.at("/p");
    EXPECT_EQ(parent.ordered, c.ordered) << ::testing::PrintToString(c.indices);
    if (c.ordered) {
      EXPECT_EQ(parent.children, c.children) << ::testing::PrintToString(c.indices);
    }
    EXPECT_EQ(parent.children.size(), c.indices.size());
  }
}

TEST(AtspiPeerAddress, OnlyAUnixSocketOfOneAddressIsJoined) {
  using namespace std::string_literals;
  const std::string longest_path = "/" + std::string(106, 'a');  // 107 bytes and the NUL: 108
  const std::string longest_abstract(107, 'b');                  // the leading NUL makes 108
  const struct {
    std::string address;
    std::optional<std::string> name;
  } cases[] = {
      {"unix:path=/run/user/1000/at-spi/socket42", "/run/user/1000/at-spi/socket42"},
      {"unix:path=/tmp/s,guid=0123456789abcdef0123456789abcdef", "/tmp/s"},
      {"unix:guid=01,path=/tmp/s", "/tmp/s"},
      {"unix:abstract=/tmp/dbus-Xq", "\0/tmp/dbus-Xq"s},
      {"unix:path=/tmp/a%20b%2cc", "/tmp/a b,c"},
      {"unix:path=" + longest_path, longest_path},
      {"unix:abstract=" + longest_abstract, "\0"s + longest_abstract},
      // Not joined: another transport, several addresses, a relative path, two names, unknown
      // keys, broken escapes, a NUL inside a path, a name too long, nothing at all.
      {"tcp:host=localhost,port=4000", std::nullopt},
      {"unixexec:path=/bin/sh", std::nullopt},
      {"unix:path=/a;unix:path=/b", std::nullopt},
      {"unix:path=relative", std::nullopt},
      {"unix:path=/a,abstract=b", std::nullopt},
      {"unix:path=/a,path=/b", std::nullopt},
      {"unix:dir=/tmp", std::nullopt},
      {"unix:tmpdir=/tmp", std::nullopt},
      {"unix:path=/a%2", std::nullopt},
      {"unix:path=/a%zz", std::nullopt},
      {"unix:path=/a b", std::nullopt},
      {"unix:path=/a%00b", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:path", std::nullopt},
      {"unix:", std::nullopt},
      {"", std::nullopt},
      {"unix:path=" + longest_path + "a", std::nullopt},
      {"unix:abstract=" + longest_abstract + "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_socket_name(c.address), c.name) << c.address;
}

}  // namespace
