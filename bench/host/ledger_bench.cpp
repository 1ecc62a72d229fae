// Replaying 1,000 small pending writes against the fake API server on
// loopback, beside the same 1,000 announce + upload + confirm exchanges sent
// with the bare HTTP client in the same run; and the ledger's own steps per
// write (claim, the durable record and marker writes, the grant reads, the
// listing) on their own, to show where its cost goes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "KestrovaFileProviderHost/file_io.hpp"
#include "KestrovaFileProviderHost/sync_keychain.hpp"
#include "KestrovaFileProviderHost/sync_write_ledger.hpp"
#include "base/uuid.hpp"
#include "tests/host/host_fakes.hpp"
#include "tests/support/api_fake_writes.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace kestrova::host {
namespace {

namespace fs = std::filesystem;
constexpr int kWrites = 1000;

// One fake server, a memory secret store holding the grant, and a group
// container in a temporary folder, installed once for the whole run.
struct World {
  kestrova::testing::ApiFake api;
  kestrova::testing::FakeWriteServer server{api};
  std::shared_ptr<kestrova::testing::MemorySecretStore> secrets = std::make_shared<kestrova::testing::MemorySecretStore>();
  std::shared_ptr<test::FixedContainers> containers = std::make_shared<test::FixedContainers>();
  std::shared_ptr<const base::http::Client> http = make_host_http_client(api.ca_pem());
  fs::path root;
  SyncGrant grant;
  int round = 0;

  World() {
    char tmpl[] = "/tmp/kestrova-ledger-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    auto bundle = std::make_shared<test::MapBundle>();
    bundle->values = {{kKeychainGroupKey, BundleValue::string("bench.group")},
                      {kKeychainServiceKey, BundleValue::string("bench.service")},
                      {kAppGroupKey, BundleValue::string("group.test")}};
    HostPlatform p;
    p.bundle = bundle;
    p.secrets = secrets;
    p.containers = containers;
    p.domains = std::make_shared<test::RecordingDomains>();
    p.http = http;
    install_platform(p);
    grant = SyncGrant{api.origin(), "6F9619FF-8B86-D011-B42D-00C04FC964FF", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                      "bench-credential"};
    (void)SyncKeychain::save(grant);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A fresh, empty container for the next round.
  void fresh_container() {
    containers->dir = root / ("group-" + std::to_string(++round));
    fs::create_directories(*containers->dir);
  }
};

World& world() {
  static World w;
  return w;
}

std::string small_content(int i) { return "content of write " + std::to_string(i) + std::string(200, 'x'); }

// Stages `kWrites` new versions of as many documents.
void stage_all(SyncWriteLedger& ledger) {
  World& w = world();
  const fs::path local = *w.containers->dir / "local";
  fs::create_directories(local);
  for (int i = 0; i < kWrites; ++i) {
    const fs::path file = local / std::to_string(i);
    std::ofstream(file, std::ios::binary) << small_content(i);
    auto staged = ledger.stage(w.grant, SyncWriteTarget::newVersion("doc-" + std::to_string(i), "rev-1"), "bench",
                               file, "file.bin", std::nullopt);
    if (!staged) std::abort();
  }
}

void BM_LedgerReplay(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_container();
    SyncWriteLedger ledger;
    stage_all(ledger);
    state.ResumeTiming();
    auto replayed = ledger.replay(w.grant);
    if (!replayed || !*replayed) state.SkipWithError("replay failed");
    state.PauseTiming();
    if (!ledger.pending(w.grant)->empty()) state.SkipWithError("writes left pending");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_LedgerReplay)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same three exchanges per write, built and checked by hand.
void BM_BareExchanges(benchmark::State& state) {
  World& w = world();
  const base::http::Client& client = *w.http;
  const std::string auth = "Bearer " + w.grant.credential;
  const std::string base = w.grant.origin + "/desktop/v1/";
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_container();
    const fs::path file = *w.containers->dir / "content";
    state.ResumeTiming();
    for (int i = 0; i < kWrites; ++i) {
      const std::string operation = base::Uuid::create_v4()->to_upper();
      const std::string content = small_content(i);
      const std::string doc = "doc-" + std::to_string(i);
      const Json begin{{"operation", operation},
                       {"target", {{"documentId", doc}, {"baseRevision", "rev-1"}}},
                       {"size", content.size()}};
      auto intent = client.send(base::http::Request::post(base + "writes").sensitive_header("Authorization", auth).json(begin.dump()));
      if (!intent || intent->status != 200) return state.SkipWithError("announce failed");
      const Json answer = Json::parse(intent->body);
      {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
      }
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      auto put = client.send(base::http::Request::put(answer["upload"]["url"].get<std::string>())
                                 .header("Content-Type", answer["upload"]["contentType"].get<std::string>())
                                 .header("If-None-Match", "*")
                                 .upload_file(fd, content.size()));
      ::close(fd);
      if (!put || put->status / 100 != 2) return state.SkipWithError("upload failed");
      const Json confirm{{"operation", operation},
                         {"uploadId", answer["uploadId"]},
                         {"target", {{"documentId", doc}}}};
      auto confirmed = client.send(
          base::http::Request::post(base + "writes/confirm").sensitive_header("Authorization", auth).json(confirm.dump()));
      if (!confirmed || confirmed->status != 200) return state.SkipWithError("confirm failed");
      benchmark::DoNotOptimize(Json::parse(confirmed->body));
    }
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_BareExchanges)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the ledger's own steps, 1,000 writes' worth each ----------------------------

void BM_Claim(benchmark::State& state) {
  World& w = world();
  w.fresh_container();
  const fs::path dir = *w.containers->dir / "op";
  fs::create_directories(dir);
  for (auto _ : state)
    for (int i = 0; i < kWrites; ++i) benchmark::DoNotOptimize(SyncWriteLedger::claim(dir));
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_Claim)->Unit(benchmark::kMillisecond);

// The record saved and the revision marker written when a write completes.
void BM_TwoDurableWrites(benchmark::State& state) {
  World& w = world();
  w.fresh_container();
  const fs::path dir = *w.containers->dir / "op";
  fs::create_directories(dir);
  StagedWrite record{base::Uuid::create_v4()->to_upper(), SyncWriteTarget::newVersion("doc-1", "rev-1"), 217,
                     std::string(64, 'a')};
  record.result = SyncWriteResult{"doc-1", base::Uuid::create_v4()->to_lower()};
  for (auto _ : state)
    for (int i = 0; i < kWrites; ++i) {
      if (!SyncWriteLedger::save(record, dir)) std::abort();
      if (!write_file_atomically(dir / "revision-doc-1-v", *record.digest)) std::abort();
    }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_TwoDurableWrites)->Unit(benchmark::kMillisecond);

// Each write reads the grant five times: at the start, before each of the
// three requests, and before its result is recorded.
void BM_GrantReads(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    for (int i = 0; i < 5 * kWrites; ++i) benchmark::DoNotOptimize(SyncKeychain::load());
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_GrantReads)->Unit(benchmark::kMillisecond);

// The listing a replay starts with: every record of the scope read and decoded.
void BM_PendingListing(benchmark::State& state) {
  World& w = world();
  w.fresh_container();
  SyncWriteLedger ledger;
  stage_all(ledger);
  for (auto _ : state) benchmark::DoNotOptimize(ledger.pending(w.grant));
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_PendingListing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::host

BENCHMARK_MAIN();
