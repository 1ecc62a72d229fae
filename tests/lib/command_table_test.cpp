// The dispatcher's table against the configuration's own command list.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/own_commands.hpp"
#include "src/lib/commands.hpp"

namespace {

// The lists are compared as whole vectors, so order and repeats count as well as membership: a
// command added, dropped or moved on one side only makes this fail.
TEST(CommandTable, HoldsExactlyTheOwnCommands) {
  auto table = kestrova::command_table();
  std::vector<std::string_view> names;
  for (const auto& e : table) names.push_back(e.name);
  auto own = config::own_commands();
  EXPECT_EQ(names, std::vector<std::string_view>(own.begin(), own.end()));

  // Collected in table order, so the three names below must stand in that order in the table too.
  std::vector<std::string_view> immediate;
  for (const auto& e : table)
    if (e.delivery == kestrova::Delivery::immediate) immediate.push_back(e.name);
  EXPECT_EQ(immediate, (std::vector<std::string_view>{"desktop_sync_enabled", "email_commit_mailbox",
                                                       "set_file_readonly"}));
}

TEST(CommandTable, LookupIsExact) {
  EXPECT_NE(kestrova::find_command("email_sync"), nullptr);
  // Near misses in case, trailing space and separator, and the empty name, must give null.
  for (auto name : {"Email_sync", "email_sync ", "email-sync", "email_connect_imap", "plugin:fs|read_file", ""})
    EXPECT_EQ(kestrova::find_command(name), nullptr) << name;
}

}  // namespace
