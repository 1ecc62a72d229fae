/*
 * Converts items and listings between memory and JSON, and holds the rules for item ids and names.
 * Reading a listing reads each member as an item, and one bad item fails the whole listing, so
 * callers never get a partial one. Optional fields are left out when unset, and reading takes them
 * through the optional readers.
 */
#include "KestrovaFileProviderHost/sync_item.hpp"

namespace kestrova::host {

// Only the id's prefix counts, not the kind or whether the item is a directory; "root", for
// example, is not writable.
bool SyncItem::writable() const {
  return id.starts_with("case:") || id.starts_with("folder:") || id.starts_with("document:");
}

Json SyncItem::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["parent"] = parent;
  j["name"] = name;
  j["kind"] = kind;
  j["modifiedAt"] = modifiedAt;
  // Presence matters here, not content: isDirectory() tests only whether a revision exists.
  // Skipping an empty revision would turn a document into a container after a round trip.
  if (revision) j["revision"] = *revision;
  if (size) j["size"] = *size;
  j["available"] = available;
  if (caseId) j["caseId"] = *caseId;
  if (metadataVersion) j["metadataVersion"] = *metadataVersion;
  return j;
}

Result<SyncItem> SyncItem::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  SyncItem item;
  auto req = [&](const char* key, std::string& out) -> Status {
    auto v = json_read::string(value, key);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  // Differs from req in that the target may stay unset; an error from the reader still fails the
  // whole item.
  auto opt = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto v = json_read::optional_string(value, key);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto s = req("id", item.id); !s) return fail(s.error());
  if (auto s = req("parent", item.parent); !s) return fail(s.error());
  if (auto s = req("name", item.name); !s) return fail(s.error());
  if (auto s = req("kind", item.kind); !s) return fail(s.error());
  if (auto s = req("modifiedAt", item.modifiedAt); !s) return fail(s.error());
  if (auto s = opt("revision", item.revision); !s) return fail(s.error());
  auto size = json_read::optional_int64(value, "size");
  if (!size) return fail(size.error());
  item.size = *size;
  auto available = json_read::boolean(value, "available");
  if (!available) return fail(available.error());
  item.available = *available;
  if (auto s = opt("caseId", item.caseId); !s) return fail(s.error());
  if (auto s = opt("metadataVersion", item.metadataVersion); !s) return fail(s.error());
  return item;
}

Json SyncListing::to_json() const {
  Json members = Json::object();
  // Members go under the map key, which from_json restores as it stands without comparing it with
  // the item's own id.
  for (const auto& [key, item] : items) members[key] = item.to_json();
  Json j = Json::object();
  j["items"] = std::move(members);
  if (checkpoint) j["checkpoint"] = *checkpoint;
  return j;
}

Result<SyncListing> SyncListing::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  auto members = json_read::object(value, "items");
  if (!members) return fail(members.error());
  SyncListing listing;
  for (auto it = (*members)->begin(); it != (*members)->end(); ++it) {
    auto item = SyncItem::from_json(it.value());
    if (!item) return fail(item.error());
    // The end hint makes insertion cheap while keys arrive in ascending order; in any other order
    // the map still comes out right, only more slowly.
    listing.items.emplace_hint(listing.items.end(), it.key(), std::move(*item));
  }
  auto checkpoint = json_read::optional_string(value, "checkpoint");
  if (!checkpoint) return fail(checkpoint.error());
  listing.checkpoint = std::move(*checkpoint);
  return listing;
}

// Only the exact names "." and ".." are refused, so "..." and "a..b" pass. A slash would add a
// path level, and a NUL would end the name early in calls that take C strings.
bool is_valid_item_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace kestrova::host
