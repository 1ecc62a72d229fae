#pragma once
// The mailbox's folder tree, read with one access token: each level whole
// (all its pages) before the levels below it, every folder's children asked
// for, and a folder met twice listed once, where it was first met.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/email/graph/helpers.hpp"
#include "src/email/graph/settings.hpp"

namespace kestrova::email::graph {

// Every folder, in the order: one level's folders, then each one's subtree.
Result<std::vector<GraphFolder>> list_folders(const Connection& c, std::string_view access_token);

// Reads the level at `url` (all pages) into `out` under `parent_path`, then
// the subtree of each folder it found.
Result<void> collect_folders(const Connection& c, std::string_view access_token, std::string url,
                             std::string parent_path, std::unordered_set<std::string>& seen,
                             std::vector<GraphFolder>& out);

}  // namespace kestrova::email::graph
