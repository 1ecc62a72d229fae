// The folder tree: one level whole before its subtrees, paths, duplicates,
// and failures anywhere in the tree.
#include "src/email/graph/folders.hpp"

#include <gtest/gtest.h>

#include "tests/email_graph/graph_fixture.hpp"

namespace kestrova::email::graph {
namespace {

using testing::GraphTest;

// Runs list_folders against the fake Graph server and checks both the order of the folders
// returned and the exact order of the requests sent. Folders are planted with fake.folder as
// parent id, id, display name and an optional well-known name, where an empty parent means the top
// level. The planting has to come before the listing, since the fake answers from what it holds at
// that moment.
class GraphFolders : public GraphTest {
 protected:
  std::vector<std::string> paths(const std::vector<GraphFolder>& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders) out.push_back(f.path);
    return out;
  }
  // The id goes in as given, so an id with reserved characters must be passed already
  // percent-encoded, as "a%2Fb" for "a/b".
  std::string children(const std::string& id) const {
    return "GET /v1.0/me/mailFolders/" + id + "/childFolders?$top=100&$select=id,displayName,wellKnownName";
  }
  const std::string top = "GET /v1.0/me/mailFolders?$top=100&$select=id,displayName,wellKnownName";
};

TEST_F(GraphFolders, EmptyMailboxIsOneRequest) {
  auto folders = list_folders(connection, "AT-1");
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_TRUE(folders->empty());
  EXPECT_EQ(fake.targets(), std::vector<std::string>{top});
}

TEST_F(GraphFolders, EachLevelComesBeforeItsSubtrees) {
  fake.folder("", "A", "A", "inbox");
  fake.folder("", "B", "B");
  fake.folder("A", "A1", "A1");
  fake.folder("A", "A2", "A2", "");
  fake.folder("A1", "A1x", "2024");
  fake.folder("B", "B1", "B1");
  auto folders = list_folders(connection, "AT-1");
  ASSERT_TRUE(folders) << folders.error();
  // A's whole level (A1, A2) comes before A1's child, yet A's subtree is finished before B's
  // starts, so this is not a breadth-first list.
  EXPECT_EQ(paths(*folders), (std::vector<std::string>{"A", "B", "A/A1", "A/A2", "A/A1/2024", "B/B1"}));
  EXPECT_EQ((*folders)[0], (GraphFolder{"A", "A", "A", "inbox"}));
  EXPECT_EQ((*folders)[3].well_known_name, std::nullopt);  // "" counts as none
  // Every folder's children are asked for, leaves included: N + 1 requests.
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{top, children("A"), children("A1"), children("A1x"),
                                                      children("A2"), children("B"), children("B1")}));
}

TEST_F(GraphFolders, PagesOfOneLevelJoinBeforeAnyChildListing) {
  for (int i = 0; i < 250; ++i) fake.folder("", "F" + std::to_string(i), "Pasta " + std::to_string(i));
  auto folders = list_folders(connection, "AT-1");
  ASSERT_TRUE(folders) << folders.error();
  ASSERT_EQ(folders->size(), 250u);
  EXPECT_EQ((*folders)[249].id, "F249");
  const auto t = fake.targets();
  // 250 folders at 100 a page take 3 top-level requests, then one child listing per folder makes
  // 253.
  ASSERT_EQ(t.size(), 3u + 250u);
  EXPECT_EQ(t[1], top + "&$skip=100");
  EXPECT_EQ(t[2], top + "&$skip=200");
  EXPECT_EQ(t[3], children("F0"));
}

TEST_F(GraphFolders, AFolderMetTwiceIsListedOnceWhereFirstMet) {
  // Two items a page push the third top-level folder onto a second page, so the duplicate has to
  // be caught across pages.
  fake.page_size(2);
  fake.folder("", "A", "A");
  fake.folder("", "B", "B");
  fake.folder("", "A", "A again");  // on the second page
  fake.folder("B", "A", "under B");
  fake.folder("B", "C", "C");
  auto folders = list_folders(connection, "AT-1");
  ASSERT_TRUE(folders) << folders.error();
  // Folders are told apart by id, not by name or path: "A again" and "B/under B" both carry id A
  // and are dropped.
  EXPECT_EQ(paths(*folders), (std::vector<std::string>{"A", "B", "B/C"}));
}

TEST_F(GraphFolders, FailuresAnywhereFailTheWholeListing) {
  fake.folder("", "A", "A");
  fake.folder("A", "A1", "A1");
  // The failure sits two levels down, after A and A1 were read, and still no partial list comes
  // back.
  fake.fail_next("/v1.0/me/mailFolders/A1/childFolders", 403);
  EXPECT_EQ(list_folders(connection, "AT-1").error(), "Microsoft Graph returned 403 Forbidden");

  // The 403 was used up by the listing above, so this one gets as far as A1's children and meets
  // an item without a name.
  fake.folder_item("A1", R"({"id":"X"})");
  EXPECT_EQ(list_folders(connection, "AT-1").error(), "missing field `displayName`");
}

TEST_F(GraphFolders, IdsArePathSegments) {
  fake.folder("", "a/b", "Odd");
  auto folders = list_folders(connection, "AT-1");
  ASSERT_TRUE(folders) << folders.error();
  // Left bare, the slash in the id would split it into two path segments and address something
  // else.
  EXPECT_EQ(fake.targets().back(), children("a%2Fb"));
}

}  // namespace
}  // namespace kestrova::email::graph
