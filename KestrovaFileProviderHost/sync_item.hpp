#pragma once
// The server's items and a container's listing, in the JSON form shared by
// the listing pages and the projection file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "KestrovaFileProviderHost/host_json.hpp"

namespace kestrova::host {

struct SyncItem {
  std::string id;
  std::string parent;
  std::string name;
  std::string kind;
  std::string modifiedAt;
  std::optional<std::string> revision;
  std::optional<int64_t> size;
  bool available = false;
  std::optional<std::string> caseId;
  std::optional<std::string> metadataVersion;

  // A container has no revision; an empty revision still makes a document.
  bool isDirectory() const { return !revision.has_value(); }
  bool writable() const;
  bool operator==(const SyncItem&) const = default;

  Json to_json() const;
  static Result<SyncItem> from_json(const Json& value);
};

struct SyncListing {
  std::map<std::string, SyncItem> items;
  std::optional<std::string> checkpoint;

  bool operator==(const SyncListing&) const = default;
  Json to_json() const;
  static Result<SyncListing> from_json(const Json& value);
};

// A name the server may give an item: not empty, not "." or "..", no "/" and
// no NUL. Checked on every page and again wherever a name becomes a path.
bool is_valid_item_name(const std::string& name);

}  // namespace kestrova::host
