// E-mail cache throughput on a real file in a throwaway folder ($TMPDIR, or
// the system's temporary folder):
//   - storing 10,000 parsed messages with attachments the way a sync run
//     does (upsert, then replace the attachments; every statement commits
//     on its own), reported as rows/s;
//   - listing pages of 50 and reading whole messages from a cache of
//     100,000 messages, with the p50/p99 of a page listing.
// Nothing is kept: the folder is removed when the program ends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "src/email/cache/cache.hpp"
#include "src/email/commands/state.hpp"

namespace kestrova::email {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "kestrova-email-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A parsed message with its dates spread over a year, so the listing has
// real sorting to do. Full: 6 KB raw, 2 KB bodies, attachments of 8 KB and
// 2 KB. Small (for the 100,000-message cache, about 3 KB a row): 1.5 KB raw,
// 300-byte bodies, one 512-byte attachment.
struct Sample {
  std::string id;
  ParsedMessage parsed;
  Bytes raw;
};

Sample sample(std::size_t n, std::mt19937& rng, bool full) {
  Sample s;
  s.id = std::to_string(100000 + n);
  auto& p = s.parsed;
  p.message_id = "m" + std::to_string(n) + "@example.pt";
  p.sender = "sender" + std::to_string(n % 97) + "@example.pt";
  p.recipients = "ana@example.pt, rui@example.pt";
  const int day = static_cast<int>(rng() % 365);
  char date[32];
  std::snprintf(date, sizeof date, "2025-%02d-%02dT%02d:%02d:00Z", 1 + day / 31 % 12, 1 + day % 28,
                static_cast<int>(rng() % 24), static_cast<int>(rng() % 60));
  p.sent_at = date;
  p.subject = "Processo " + std::to_string(n) + ": notifica\u00e7\u00e3o";
  p.body_text = std::string(full ? 2000 : 300, 'x');
  p.body_html = "<p>" + std::string(full ? 2000 : 300, 'y') + "</p>";
  p.references = "a@x b@x";
  for (std::size_t size : full ? std::vector<std::size_t>{8192, 2048} : std::vector<std::size_t>{512}) {
    ParsedAttachment a;
    a.filename = "doc" + std::to_string(size) + ".pdf";
    a.mime_type = "application/pdf";
    a.disposition = "attachment";
    a.sha256 = std::string(64, 'a');
    a.bytes.assign(size, static_cast<std::uint8_t>(n));
    p.attachments.push_back(std::move(a));
  }
  s.raw.assign(full ? 6000 : 1500, 'r');
  return s;
}

void store(const cache::Db& db, const Sample& s) {
  const auto m = NewMessage::from_parsed("acc", s.id, "INBOX", s.parsed, s.raw);
  if (!cache::upsert_message(db, m)) std::abort();
  if (!cache::replace_attachments(db, "acc", s.id, stored_attachments(s.parsed.attachments))) std::abort();
}

void BM_Store10kParsedMessages(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < 10000; ++i) samples.push_back(sample(i, rng, true));
  // One iteration: a fresh cache per iteration would time its removal too.
  Folder folder;
  auto email = EmailState::create([&]() -> std::expected<fs::path, std::string> { return folder.path(); });
  for (auto _ : state) {
    for (const auto& s : samples) {
      auto r = email.with_db([&](const cache::Db& db) -> cache::Status {
        store(db, s);
        return {};
      });
      if (!r) std::abort();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * samples.size()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Store10kParsedMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 messages, filled once inside one transaction with plain inserts:
// the cache's own store reads every row of the account to look for vanished
// ones, which would make the fill quadratic. The fill is set-up, not what is
// measured.
struct Big {
  Folder folder;
  cache::Db db;
  Big() {
    auto opened = cache::open(folder.path() / "email.sqlite");
    if (!opened) std::abort();
    db = std::move(*opened);
    std::mt19937 rng(2);
    if (!db.exec("BEGIN")) std::abort();
    for (std::size_t i = 0; i < 100000; ++i) {
      const auto s = sample(i, rng, false);
      const auto& p = s.parsed;
      auto m = sqlite::Statement::prepare(
          db, "INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, recipients, "
              "sent_at, subject, body_text, body_html, raw, in_reply_to, references_header) "
              "VALUES ('acc', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, ?11)");
      if (!m) std::abort();
      m->bind(1, s.id);
      m->bind(2, std::string(i % 10 == 0 ? "Archive" : "INBOX"));
      m->bind(3, p.message_id);
      m->bind(4, p.sender);
      m->bind(5, p.recipients);
      m->bind(6, p.sent_at);
      m->bind(7, p.subject);
      m->bind(8, p.body_text);
      m->bind(9, p.body_html);
      m->bind_blob(10, s.raw);
      m->bind(11, p.references);
      if (!m->run()) std::abort();
      if (!cache::replace_attachments(db, "acc", s.id, stored_attachments(p.attachments))) std::abort();
    }
    if (!db.exec("COMMIT")) std::abort();
  }
};

Big& big() {
  static Big b;
  return b;
}

void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ListPage(benchmark::State& state) {
  auto& b = big();
  const std::int64_t offset = state.range(0);
  std::vector<double> ms;
  std::int64_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = cache::list_messages(b.db, "acc", std::nullopt, 50, offset);
    const auto t1 = std::chrono::steady_clock::now();
    if (!page || page->total != 100000) std::abort();
    rows += static_cast<std::int64_t>(page->messages.size());
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  percentiles(state, ms);
}
BENCHMARK(BM_ListPage)->Arg(0)->Arg(50000)->Arg(99950)->Iterations(25)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPageOfOneFolder(benchmark::State& state) {
  auto& b = big();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = cache::list_messages(b.db, "acc", std::string("INBOX"), 50, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!page) std::abort();
  }
  percentiles(state, ms);
}
BENCHMARK(BM_ListPageOfOneFolder)->Iterations(25)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sync run's worth of messages stored into the 100,000-message account:
// each store first reads the account's rows for vanished ones to revive.
void BM_StoreIntoBigCache(benchmark::State& state) {
  auto& b = big();
  std::mt19937 rng(5);
  std::size_t n = 200000;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto s = sample(n++, rng, true);
    const auto t0 = std::chrono::steady_clock::now();
    store(b.db, s);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  percentiles(state, ms);
}
BENCHMARK(BM_StoreIntoBigCache)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetMessage(benchmark::State& state) {
  auto& b = big();
  std::mt19937 rng(3);
  std::int64_t rows = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(100000 + rng() % 100000);
    auto m = cache::get_message(b.db, "acc", id);
    if (!m || !*m) std::abort();
    benchmark::DoNotOptimize(m->value().raw_base64.size());
    ++rows;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListAndReadAttachments(benchmark::State& state) {
  auto& b = big();
  std::mt19937 rng(4);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(100000 + rng() % 100000);
    auto list = cache::list_attachments(b.db, "acc", id);
    if (!list || list->size() != 1) std::abort();
    auto data = cache::read_attachment(b.db, "acc", id, 0);
    if (!data || !*data) std::abort();
    bytes += static_cast<std::int64_t>((*data)->size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ListAndReadAttachments)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrova::email

BENCHMARK_MAIN();
