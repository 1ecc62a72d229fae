#include "KestrovaFileProviderHost/sync_projection.hpp"

#include <glib.h>

#include <algorithm>
#include <set>

namespace kestrova::host {

SyncProjection SyncProjection::create(std::string scope) {
  SyncProjection p;
  p.scope = std::move(scope);
  p.generation = random_uuid_upper();
  return p;
}

std::map<std::string, SyncItem> SyncProjection::items() const {
  std::map<std::string, SyncItem> out;
  for (const auto& [container, listing] : listings)
    for (const auto& [key, item] : listing.items) out.insert_or_assign(item.id, item);
  return out;
}

namespace {

std::map<std::string, const SyncItem*> item_view(const std::map<std::string, SyncListing>& listings) {
  std::map<std::string, const SyncItem*> out;
  for (const auto& [container, listing] : listings)
    for (const auto& [key, item] : listing.items) out.insert_or_assign(item.id, &item);
  return out;
}

bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Canonical composition for the visit order; UTF-8 byte order is code point
// order, so the normalised bytes compare as the code points do.
std::string nfc(const std::string& s) {
  if (is_ascii(s)) return s;
  gchar* n = g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFC);
  if (!n) return s;  // not UTF-8: keep the bytes
  std::string out(n);
  g_free(n);
  return out;
}

}  // namespace

void SyncProjection::replace(const std::map<std::string, SyncListing>& fetched) {
  const std::map<std::string, SyncItem> old_items = items();

  for (const auto& [container, listing] : fetched) listings.insert_or_assign(container, listing);

  // Last-in-first-out walk down from "root" through stored listings.
  std::set<std::string> reached{"root"};
  std::vector<const SyncItem*> work;
  if (auto root = listings.find("root"); root != listings.end())
    for (const auto& [key, item] : root->second.items) work.push_back(&item);
  while (!work.empty()) {
    const SyncItem* item = work.back();
    work.pop_back();
    if (!item->isDirectory() || reached.contains(item->id)) continue;
    reached.insert(item->id);
    if (auto it = listings.find(item->id); it != listings.end())
      for (const auto& [key, child] : it->second.items) work.push_back(&child);
  }
  std::erase_if(listings, [&](const auto& entry) { return !reached.contains(entry.first); });

  const std::map<std::string, const SyncItem*> new_items = item_view(listings);

  // Union of the ids, sorted; both maps are already in byte order.
  std::vector<std::string> ids;
  ids.reserve(old_items.size() + new_items.size());
  bool all_ascii = true;
  {
    auto a = old_items.begin();
    auto b = new_items.begin();
    while (a != old_items.end() || b != new_items.end()) {
      const std::string* next;
      if (b == new_items.end() || (a != old_items.end() && a->first < b->first)) {
        next = &a->first;
        ++a;
      } else if (a == old_items.end() || b->first < a->first) {
        next = &b->first;
        ++b;
      } else {
        next = &a->first;
        ++a;
        ++b;
      }
      if (all_ascii && !is_ascii(*next)) all_ascii = false;
      ids.push_back(*next);
    }
  }
  if (!all_ascii) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(ids.size());
    for (auto& id : ids) keyed.emplace_back(nfc(id), std::move(id));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t i = 0; i < keyed.size(); ++i) ids[i] = std::move(keyed[i].second);
  }

  for (const std::string& id : ids) {
    auto o = old_items.find(id);
    auto n = new_items.find(id);
    const SyncItem* old_item = o == old_items.end() ? nullptr : &o->second;
    const SyncItem* new_item = n == new_items.end() ? nullptr : n->second;
    if (old_item && new_item && *old_item == *new_item) continue;
    ++serial;
    if (old_item) journal.push_back({serial, id, old_item->parent});
    if (new_item && (!old_item || new_item->parent != old_item->parent))
      journal.push_back({serial, id, new_item->parent});
  }

  if (journal.size() > kJournalLimit) {
    // Every entry up to the cut serial goes, wherever it stands: a journal
    // read from the shared file need not be in order.
    const uint64_t cut = journal[journal.size() - kJournalKeep].serial;
    std::erase_if(journal, [&](const SyncChange& c) { return c.serial <= cut; });
  }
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
