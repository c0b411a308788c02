// The interface's tests compare its command map with the table's description of itself, read from
// a committed file so that they run without a C++ build. This keeps that file equal to the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/shell/router.h"

namespace {

constexpr const char* kRegenerate =
    "the committed description differs from the command table; write it again with\n"
    "  build/tests/tools/vh-invoke --describe > app/shell/command_table.json\n"
    "and run the interface's contract test (cd ui && npx vitest run tests/commands.test.ts)";

std::string committed_description() {
  std::ifstream in(std::filesystem::path(VH_SOURCE_DIR) / "app/shell/command_table.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CommandTableContract, TheCommittedDescriptionIsTheTables) {
  const std::string committed = committed_description();
  ASSERT_FALSE(committed.empty()) << kRegenerate;
  const auto table = router::describe_table();
  // Name the rows that differ first: a whole-file difference says little.
  const auto parsed = nlohmann::ordered_json::parse(committed, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << kRegenerate;
  const auto rows = parsed.value("commands", nlohmann::ordered_json::array());
  for (const auto& row : table["commands"]) {
    const auto same = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r["name"] == row["name"]; });
    if (same == rows.end())
      ADD_FAILURE() << row["name"] << " is missing from the committed description";
    else
      EXPECT_EQ(same->dump(), row.dump()) << row["name"];
  }
  // Then the text itself, as the tool writes it; the whole file in a failure would say nothing more.
  EXPECT_TRUE(committed == table.dump(2) + "\n") << kRegenerate;
}

}  // namespace
