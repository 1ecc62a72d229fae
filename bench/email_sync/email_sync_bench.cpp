// One IMAP sync run of 40 messages of about 50 KB each (connect, LOGIN,
// LIST, SELECT, UID SEARCH, one UID FETCH, parsing, LOGOUT, storing into a
// fresh cache file) against a private Dovecot on 127.0.0.1, beside:
//   - PlainFetch: the baseline, the same connection setup and commands with
//     the messages' bytes read and nothing else done (the network share);
//   - ParseOnly: parsing the 40 messages (the parsing share);
//   - StoreOnly: storing the 40 parsed messages and the cursor (the cache share).
// Messages per second are reported as items/s. Needs dovecot installed; the
// server's folder is removed when the program ends.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/email/cache/cache.hpp"
#include "src/email/imap/client.hpp"
#include "src/email/imap/uids.hpp"
#include "src/email/parse.hpp"
#include "src/email/commands/sync.hpp"
#include "tests/support/dovecot.hpp"

namespace kestrova::email {
namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 40;

std::string message(int n) {
  std::string body;
  // About 50 KB: a text part and a base64 attachment.
  std::string line(76, 'A' + char(n % 26));
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Linha " + std::to_string(i) + " do despacho do processo.\r\n";
  for (int i = 0; i < 500; ++i) body += line + "\r\n";
  return "From: Tribunal <t@tribunal.pt>\r\nTo: ana@firma.pt\r\nSubject: Despacho " + std::to_string(n) +
         "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0100\r\nMessage-ID: <d" + std::to_string(n) +
         "@tribunal.pt>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text +
         "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"d.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + body + "--b--\r\n";
}

struct World {
  kestrova::testing::TestCa ca = kestrova::testing::TestCa::create();
  kestrova::testing::Dovecot server{ca};
  imap::Options options{ca.pem()};
  std::vector<std::string> raws;
  fs::path dir;
  World() {
    for (int n = 1; n <= kMessages; ++n) raws.push_back(message(n));
    server.create("Processos");
    server.append("Processos", raws);
    std::string tmpl = (fs::temp_directory_path() / "kestrova-sync-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void SyncRun(benchmark::State& st) {
  World& w = world();
  int round = 0;
  for (auto _ : st) {
    auto db = cache::open(w.dir / ("run" + std::to_string(++round) + ".sqlite"));
    auto connection = imap::connect(w.server.host(), w.server.user(), w.server.password(), w.options);
    if (!db || !connection) {
      st.SkipWithError("no connection");
      return;
    }
    (void)imap::list_folders(*connection);
    auto synced = imap::sync_folder(*connection, "Processos", std::nullopt, std::nullopt, kMessages);
    imap::logout(std::move(*connection));
    if (!synced || synced->fetched.size() != kMessages) {
      st.SkipWithError("sync failed");
      return;
    }
    if (!sync::store_imap(*db, "acc", synced->fetched, {{"Processos", synced->state}})) {
      st.SkipWithError("store failed");
      return;
    }
  }
  st.SetItemsProcessed(st.iterations() * kMessages);
}

void PlainFetch(benchmark::State& st) {
  World& w = world();
  std::string set;
  for (int uid = kMessages; uid >= 1; --uid) set += (set.empty() ? "" : ",") + std::to_string(uid);
  for (auto _ : st) {
    auto connection = imap::connect(w.server.host(), w.server.user(), w.server.password(), w.options);
    if (!connection) {
      st.SkipWithError("no connection");
      return;
    }
    (void)connection->run("LIST \"\" *");
    (void)connection->run("SELECT \"Processos\"");
    (void)connection->run("UID SEARCH ALL");
    auto fetched = connection->run("UID FETCH " + set + " BODY.PEEK[]");
    benchmark::DoNotOptimize(fetched);
    imap::logout(std::move(*connection));
  }
  st.SetItemsProcessed(st.iterations() * kMessages);
}

void ParseOnly(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    for (const auto& raw : w.raws) benchmark::DoNotOptimize(parse::parse_message(raw));
  }
  st.SetItemsProcessed(st.iterations() * kMessages);
}

void StoreOnly(benchmark::State& st) {
  World& w = world();
  std::vector<imap::FetchedMail> fetched;
  for (int n = 1; n <= kMessages; ++n) {
    const auto& raw = w.raws[std::size_t(n - 1)];
    fetched.push_back({std::to_string(n), "Processos", parse::parse_message(raw).value(), Bytes(raw.begin(), raw.end())});
  }
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto db = cache::open(w.dir / ("store" + std::to_string(++round) + ".sqlite"));
    st.ResumeTiming();
    if (!db || !sync::store_imap(*db, "acc", fetched, {{"Processos", FolderState{1, kMessages, 1, std::nullopt}}})) {
      st.SkipWithError("store failed");
      return;
    }
  }
  st.SetItemsProcessed(st.iterations() * kMessages);
}

BENCHMARK(PlainFetch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SyncRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StoreOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrova::email

BENCHMARK_MAIN();
