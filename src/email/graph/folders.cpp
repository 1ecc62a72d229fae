/*
 * Flattens the remote folder tree into one list with slash-joined paths. list_folders starts
 * collect_folders at the root level; that reads a level through read_level, then takes its
 * children one by one from an explicit stack and reads the level below each. All levels share one
 * set of seen ids and one output list, so both must live through the whole walk. The first failed
 * request or undecodable folder ends it, and list_folders then returns only the error.
 */
#include "src/email/graph/folders.hpp"

#include <utility>

#include "src/email/graph/requests.hpp"

namespace kestrova::email::graph {
namespace {

// The query is added only to the first address of a level; later pages use the server's next link
// exactly as given.
constexpr std::string_view kFolderQuery = "?$top=100&$select=id,displayName,wellKnownName";

struct Child {
  std::string id;
  std::string path;
};

// One level, all pages: appends to `out` and answers the new children.
Result<std::vector<Child>> read_level(const Connection& c, std::string_view token, std::string url,
                                      const std::string& parent_path, std::unordered_set<std::string>& seen,
                                      std::vector<GraphFolder>& out) {
  std::vector<Child> children;
  std::optional<std::string> next = std::move(url);
  while (next) {
    auto page = graph_get(c, token, *next);
    if (!page) return std::unexpected(std::move(page.error()));
    // Cleared before the page is examined, so a page without a next link ends the loop.
    next.reset();
    if (const auto* items = page->find("value"); items && items->is_array()) {
      for (const auto& item : items->array) {
        auto folder = base::json::decode_value<GraphFolderJson>(item);
        if (!folder) return std::unexpected(folder.error().text());
        // A repeated folder is neither listed nor returned as a child, so its subtree is not read
        // twice and a cycle in the answers cannot keep the walk going.
        if (!seen.insert(folder->id).second) continue;
        // A folder "Bills" under "Inbox" becomes "Inbox/Bills", while one at the root keeps its
        // bare name.
        std::string path = parent_path.empty() ? folder->display_name : parent_path + "/" + folder->display_name;
        std::optional<std::string> well_known = std::move(folder->well_known_name);
        if (well_known && well_known->empty()) well_known.reset();
        // The child takes copies because the next statement moves the id and path into the output.
        children.push_back({folder->id, path});
        out.push_back({std::move(folder->id), std::move(path), std::move(folder->display_name), std::move(well_known)});
      }
    }
    if (const auto* link = page->find("@odata.nextLink"); link && link->is_string()) next = link->string;
  }
  return children;
}

std::string children_url(const Settings& s, std::string_view id) {
  return s.graph_base_url + "/me/mailFolders/" + path_segment(id) + "/childFolders" + std::string(kFolderQuery);
}

}  // namespace

Result<void> collect_folders(const Connection& c, std::string_view access_token, std::string url,
                             std::string parent_path, std::unordered_set<std::string>& seen,
                             std::vector<GraphFolder>& out) {
  // The tree has no depth limit, so the descent keeps its own stack rather
  // than the thread's: each frame is one level's children still to visit.
  struct Frame {
    std::vector<Child> children;
    std::size_t next = 0;
  };
  // With A and B at the root and A1 below A, the output order is A, B, A1, since a level is
  // appended whole before any descent.
  auto first = read_level(c, access_token, std::move(url), parent_path, seen, out);
  if (!first) return std::unexpected(std::move(first.error()));
  std::vector<Frame> stack;
  stack.push_back({std::move(*first)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on now because the push_back below may reallocate the stack, after which
    // `top` must not be used.
    const Child child = top.children[top.next++];
    auto level = read_level(c, access_token, children_url(c.settings, child.id), child.path, seen, out);
    if (!level) return std::unexpected(std::move(level.error()));
    // A folder without children pushes an empty frame, which the next turn pops.
    stack.push_back({std::move(*level)});
  }
  return {};
}

Result<std::vector<GraphFolder>> list_folders(const Connection& c, std::string_view access_token) {
  std::unordered_set<std::string> seen;
  std::vector<GraphFolder> out;
  auto done = collect_folders(c, access_token, c.settings.graph_base_url + "/me/mailFolders" + std::string(kFolderQuery),
                              "", seen, out);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace kestrova::email::graph
