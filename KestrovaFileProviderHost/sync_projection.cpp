#include "KestrovaFileProviderHost/sync_projection.hpp"

#include <glib.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestrova::host {

Result<SyncProjection> SyncProjection::create(std::string scope) {
  auto generation = random_uuid_upper();
  if (!generation) return fail(generation.error());
  SyncProjection p;
  p.scope = std::move(scope);
  p.generation = std::move(*generation);
  return p;
}

std::map<std::string, SyncItem> SyncProjection::items() const {
  std::map<std::string, SyncItem> out;
  for (const auto& [container, listing] : listings)
    for (const auto& [key, item] : listing.items) out.insert_or_assign(item.id, item);
  return out;
}

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Canonical composition for the visit order; UTF-8 byte order is code point
// order, so the normalised bytes compare as the code points do.
std::string nfc(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  gchar* n = g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFC);
  if (!n) return std::string(s);  // not UTF-8: keep the bytes
  std::string out(n);
  g_free(n);
  return out;
}

}  // namespace

namespace {

// Last-in-first-out walk down from "root" through the stored listings: the
// containers still reachable.
std::unordered_set<std::string_view> reachable(const std::map<std::string, SyncListing>& listings) {
  std::unordered_set<std::string_view> reached{"root"};
  std::vector<const SyncItem*> work;
  if (auto root = listings.find("root"); root != listings.end())
    for (const auto& [key, item] : root->second.items) work.push_back(&item);
  while (!work.empty()) {
    const SyncItem* item = work.back();
    work.pop_back();
    if (!item->isDirectory() || !reached.insert(item->id).second) continue;
    if (auto it = listings.find(item->id); it != listings.end())
      for (const auto& [key, child] : it->second.items) work.push_back(&child);
  }
  return reached;
}

}  // namespace

void SyncProjection::replace(std::map<std::string, SyncListing> fetched) {
  // A re-fetch of an unchanged tree changes nothing: no listing to swap, no
  // item to journal.
  const bool all_equal = std::all_of(fetched.begin(), fetched.end(), [&](const auto& entry) {
    auto it = listings.find(entry.first);
    return it != listings.end() && it->second == entry.second;
  });
  if (all_equal) {
    const auto reached = reachable(listings);
    if (std::all_of(listings.begin(), listings.end(), [&](const auto& e) { return reached.contains(e.first); })) {
      trim_journal();
      return;
    }
  }

  // Each id's stored item before and after the merge. Listings that the
  // merge replaces or drops are kept in `retired` until the diff is made, so
  // the views point into them without copying a single item. Of two
  // listings holding one id, the container that sorts last wins.
  struct Sides {
    const SyncItem* before = nullptr;
    const SyncItem* after = nullptr;
  };
  std::unordered_map<std::string_view, Sides> sides;
  size_t count = 0;
  for (const auto& [container, listing] : listings) count += listing.items.size();
  for (const auto& [container, listing] : fetched) count += listing.items.size();
  sides.reserve(count);
  for (const auto& [container, listing] : listings)
    for (const auto& [key, item] : listing.items) sides[item.id].before = &item;

  std::vector<SyncListing> retired;
  retired.reserve(fetched.size() + listings.size());
  for (auto& [container, listing] : fetched) {
    auto [it, added] = listings.try_emplace(container);
    if (!added) retired.push_back(std::move(it->second));
    it->second = std::move(listing);
  }
  const auto reached = reachable(listings);
  for (auto it = listings.begin(); it != listings.end();) {
    if (reached.contains(it->first)) {
      ++it;
      continue;
    }
    retired.push_back(std::move(it->second));
    it = listings.erase(it);
  }
  for (const auto& [container, listing] : listings)
    for (const auto& [key, item] : listing.items) sides[item.id].after = &item;

  // What changed, in journal order: byte order of the ids, or of their
  // canonical composition when one is not ASCII.
  struct Change {
    std::string_view id;
    Sides side;
    size_t entries;  // one for the old place, one for a new place
  };
  std::vector<Change> changes;
  for (const auto& [id, side] : sides) {
    if (side.before && side.after && *side.before == *side.after) continue;
    const size_t entries =
        (side.before ? 1 : 0) + (side.after && (!side.before || side.after->parent != side.before->parent) ? 1 : 0);
    changes.push_back({id, side, entries});
  }
  const auto by_id = [](const Change& x, const Change& y) { return x.id < y.id; };
  if (std::all_of(changes.begin(), changes.end(), [](const Change& c) { return is_ascii(c.id); })) {
    std::sort(changes.begin(), changes.end(), by_id);
  } else {
    std::sort(changes.begin(), changes.end(), by_id);
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) keys.emplace_back(nfc(changes[i].id), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Change> sorted;
    sorted.reserve(changes.size());
    for (const auto& [key, i] : keys) sorted.push_back(changes[i]);
    changes = std::move(sorted);
  }

  // Change k gets serial + 1 + k. When the journal will be cut, the entries
  // that the cut removes are never made.
  size_t total = journal.size();
  for (const Change& c : changes) total += c.entries;
  std::optional<uint64_t> cut;
  if (total > kJournalLimit) {
    const size_t index = total - kJournalKeep;
    if (index < journal.size()) {
      cut = journal[index].serial;
    } else {
      size_t at = journal.size();
      for (size_t k = 0; k < changes.size() && !cut; ++k) {
        if (index < at + changes[k].entries) cut = serial + 1 + k;
        at += changes[k].entries;
      }
    }
  }
  for (size_t k = 0; k < changes.size(); ++k) {
    const uint64_t s = serial + 1 + k;
    if (cut && s <= *cut) continue;
    const Change& c = changes[k];
    if (c.side.before) journal.push_back({s, std::string(c.id), c.side.before->parent});
    if (c.side.after && (!c.side.before || c.side.after->parent != c.side.before->parent))
      journal.push_back({s, std::string(c.id), c.side.after->parent});
  }
  serial += changes.size();
  // Every entry up to the cut serial goes, wherever it stands: a journal read
  // from the shared file need not be in order.
  if (cut) std::erase_if(journal, [&](const SyncChange& c) { return c.serial <= *cut; });
}

void SyncProjection::trim_journal() {
  if (journal.size() <= kJournalLimit) return;
  const uint64_t cut = journal[journal.size() - kJournalKeep].serial;
  std::erase_if(journal, [&](const SyncChange& c) { return c.serial <= cut; });
}

Json SyncProjection::to_json() const {
  Json l = Json::object();
  for (const auto& [container, listing] : listings) l[container] = listing.to_json();
  Json j = Json::array();
  for (const auto& c : journal) j.push_back(Json{{"serial", c.serial}, {"id", c.id}, {"parent", c.parent}});
  return Json{{"scope", scope}, {"generation", generation}, {"listings", std::move(l)}, {"journal", std::move(j)},
              {"serial", serial}};
}

std::string SyncProjection::encode() const { return dump_json(to_json()); }

Result<SyncProjection> SyncProjection::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  SyncProjection p;
  auto scope = json_read::string(value, "scope");
  if (!scope) return fail(scope.error());
  p.scope = std::move(*scope);
  auto generation = json_read::uuid(value, "generation");
  if (!generation) return fail(generation.error());
  p.generation = std::move(*generation);
  auto listings = json_read::object(value, "listings");
  if (!listings) return fail(listings.error());
  for (auto it = (*listings)->begin(); it != (*listings)->end(); ++it) {
    auto listing = SyncListing::from_json(it.value());
    if (!listing) return fail(listing.error());
    p.listings.emplace_hint(p.listings.end(), it.key(), std::move(*listing));
  }
  auto journal = json_read::array(value, "journal");
  if (!journal) return fail(journal.error());
  p.journal.reserve((*journal)->size());
  for (const Json& entry : **journal) {
    auto serial = json_read::uint64(entry, "serial");
    if (!serial) return fail(serial.error());
    auto id = json_read::string(entry, "id");
    if (!id) return fail(id.error());
    auto parent = json_read::string(entry, "parent");
    if (!parent) return fail(parent.error());
    p.journal.push_back({*serial, std::move(*id), std::move(*parent)});
  }
  auto serial = json_read::uint64(value, "serial");
  if (!serial) return fail(serial.error());
  p.serial = *serial;
  return p;
}

Result<SyncProjection> SyncProjection::decode(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  return from_json(*value);
}

}  // namespace kestrova::host
