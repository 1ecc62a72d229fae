// Merging the listings of a 100,000-item tree into the projection, beside
// nlohmann parsing the same listings as JSON, then storing the projection and
// reading it back. Reports items per second and the peak resident memory of
// the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "KestrovaFileProviderHost/file_io.hpp"
#include "KestrovaFileProviderHost/sync_projection.hpp"

namespace kestrova::host {
namespace {

constexpr int kCases = 100;
constexpr int kFoldersPerCase = 10;
constexpr int kDocumentsPerFolder = 100;

SyncItem make(std::string id, std::string parent, bool directory) {
  SyncItem item;
  item.name = id.substr(id.find(':') + 1) + (directory ? "" : ".pdf");
  item.id = std::move(id);
  item.parent = std::move(parent);
  item.kind = directory ? "folder" : "document";
  item.modifiedAt = "2025-07-01T12:00:00Z";
  if (!directory) {
    item.revision = "r1";
    item.size = 123456;
  }
  item.available = true;
  return item;
}

// Every container's listing: root, 100 cases, 1,000 folders, 100,000 documents.
const std::map<std::string, SyncListing>& tree(size_t* count = nullptr) {
  static size_t items = 0;
  static const std::map<std::string, SyncListing> listings = [] {
    std::map<std::string, SyncListing> out;
    auto put = [&](const std::string& container, SyncItem item) {
      ++items;
      std::string id = item.id;
      out[container].items.emplace(std::move(id), std::move(item));
    };
    for (int c = 0; c < kCases; ++c) {
      const std::string case_id = "case:" + std::to_string(c);
      put("root", make(case_id, "root", true));
      for (int f = 0; f < kFoldersPerCase; ++f) {
        const std::string folder_id = "folder:" + std::to_string(c) + "-" + std::to_string(f);
        put(case_id, make(folder_id, case_id, true));
        for (int d = 0; d < kDocumentsPerFolder; ++d)
          put(folder_id, make("document:" + std::to_string(c) + "-" + std::to_string(f) + "-" + std::to_string(d),
                              folder_id, false));
      }
    }
    for (auto& [key, listing] : out) listing.checkpoint = "k-" + key;
    return out;
  }();
  if (count) *count = items;
  return listings;
}

void report(benchmark::State& state, size_t items) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The steady reference: nlohmann parsing the same listings as JSON text, the
// form they arrive in. The merge should take well under this time.
void BM_ParseListingJson(benchmark::State& state) {
  size_t items = 0;
  const auto& listings = tree(&items);
  Json all = Json::object();
  for (const auto& [container, listing] : listings) all[container] = listing.to_json();
  const std::string text = all.dump();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  report(state, items);
}
BENCHMARK(BM_ParseListingJson)->Unit(benchmark::kMillisecond);

// The fetched listings are handed over (moved), as the store does; their
// copy is made outside the timed part.
void BM_MergeTree(benchmark::State& state) {
  size_t items = 0;
  const auto& listings = tree(&items);
  for (auto _ : state) {
    state.PauseTiming();
    SyncProjection p = SyncProjection::create("https://api.example|T|U").value();
    auto fetched = listings;
    state.ResumeTiming();
    p.replace(std::move(fetched));
    benchmark::DoNotOptimize(p.serial);
    state.PauseTiming();
    p = SyncProjection{};  // freed outside the timed part
    state.ResumeTiming();
  }
  report(state, items);
}
BENCHMARK(BM_MergeTree)->Unit(benchmark::kMillisecond);

void BM_RemergeUnchanged(benchmark::State& state) {
  size_t items = 0;
  const auto& listings = tree(&items);
  SyncProjection p = SyncProjection::create("https://api.example|T|U").value();
  p.replace(listings);
  for (auto _ : state) {
    state.PauseTiming();
    auto fetched = listings;
    state.ResumeTiming();
    p.replace(std::move(fetched));
    benchmark::DoNotOptimize(p.serial);
  }
  report(state, items);
}
BENCHMARK(BM_RemergeUnchanged)->Unit(benchmark::kMillisecond);

void BM_StoreAndReload(benchmark::State& state) {
  size_t items = 0;
  SyncProjection p = SyncProjection::create("https://api.example|T|U").value();
  p.replace(tree(&items));
  char dir[] = "/tmp/kestrova-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path file = std::filesystem::path(dir) / "projection.json";
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = p.encode();
    bytes = text.size();
    if (!write_file_atomically(file, text)) state.SkipWithError("write failed");
    auto data = read_whole_file(file);
    auto back = data ? SyncProjection::decode(*data) : Result<SyncProjection>(fail(SyncFailure::unavailable));
    if (!back) state.SkipWithError("reload failed");
    benchmark::DoNotOptimize(back);
  }
  std::filesystem::remove_all(dir);
  report(state, items);
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_StoreAndReload)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::host

BENCHMARK_MAIN();
