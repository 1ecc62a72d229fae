#pragma once
// The local projection of the server's tree for one grant: the stored listing
// of every container reachable from "root", and a bounded journal of changes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KestrovaFileProviderHost/sync_item.hpp"

namespace kestrova::host {

struct SyncChange {
  uint64_t serial = 0;
  std::string id;
  std::string parent;

  bool operator==(const SyncChange&) const = default;
};

inline constexpr size_t kJournalLimit = 8192;
inline constexpr size_t kJournalKeep = 4096;

struct SyncProjection {
  std::string scope;
  std::string generation;  // upper-case UUID
  std::map<std::string, SyncListing> listings;
  std::vector<SyncChange> journal;
  uint64_t serial = 0;

  // A new projection: fresh generation, nothing listed. Fails only when the
  // random source does.
  static Result<SyncProjection> create(std::string scope);

  // Every item of every stored listing under its own id. When two listings
  // hold the same id, the one of the container that sorts last wins.
  std::map<std::string, SyncItem> items() const;

  // Stores the fetched listings (moved in, not copied), drops what can no
  // longer be reached from "root" and journals every item that appeared,
  // changed, moved or went.
  void replace(std::map<std::string, SyncListing> fetched);
  // Drops the oldest entries once the journal passes its limit.
  void trim_journal();

  Json to_json() const;
  std::string encode() const;
  static Result<SyncProjection> from_json(const Json& value);
  static Result<SyncProjection> decode(std::string_view text);
};

}  // namespace kestrova::host
