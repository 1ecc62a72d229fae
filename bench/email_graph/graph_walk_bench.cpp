// A Microsoft 365 mailbox of 400 messages of 20 KB read the way sync runs
// read it: ten walks of the 40-message budget, each one refreshing nothing,
// listing the folder tree, reading one delta page and downloading and
// parsing its 40 messages. Beside it, the baseline: 400 plain GETs of the
// same raw messages with the bare HTTP client, against the same fake server
// on loopback. The ratio of the two is the transport's overhead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "src/email/graph/walk.hpp"
#include "tests/support/graph_fake.hpp"
#include "tests/support/test_ca.hpp"

namespace kestrova::email::graph {
namespace {

// Must stay a multiple of 40. The page count is kMessages / 40, so 410 would make 10 pages while
// message 400 would ask for page index 10, past the end.
constexpr int kMessages = 400;
// A lower bound: messages are padded with whole lines until they reach it, so each may run over by
// part of a line. The byte rates count this nominal size.
constexpr std::size_t kMessageSize = 20 * 1024;

// Member order matters: `fake` is built from `ca`, so `ca` has to be declared first, and it is
// also destroyed last.
struct Mailbox {
  kestrova::testing::TestCa ca = kestrova::testing::TestCa::create();
  kestrova::testing::GraphFake fake{ca};
  Connection connection;
  std::vector<std::string> raw_urls;

  Mailbox() {
    connection.settings = Settings::for_servers(fake.identity_base(), fake.graph_base(),
                                                "0b7e5a7c-3f1d-4c6e-9a52-1f0c2d3e4a5b");
    connection.extra_roots_pem = ca.pem();
    fake.folder("", "F1", "Inbox", "inbox");
    std::vector<kestrova::testing::GraphFake::DeltaPage> pages(kMessages / 40);
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = "AAMkAG" + std::to_string(100000 + i) + "=";
      std::string raw = "From: Tribunal <t" + std::to_string(i % 17) + "@tribunal.pt>\r\nTo: ana@firma.pt\r\n"
                        "Subject: Notificacao " + std::to_string(i) + "\r\nMessage-ID: <" + id +
                        "@tribunal.pt>\r\nDate: Tue, 1 Jul 2025 10:00:00 +0100\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\n";
      while (raw.size() < kMessageSize) raw += "Fica notificado do despacho proferido nos autos em referencia.\r\n";
      fake.message(id, raw);
      raw_urls.push_back(fake.graph_base() + "/me/messages/" + id + "/$value");
      // Messages 0 to 39 go to page 0, and message 399 to page 9.
      auto& page = pages[std::size_t(i / 40)];
      page.entries.push_back(kestrova::testing::GraphFake::entry(id, "2025-07-01T09:00:00Z"));
      page.next = true;
    }
    // The loop marked every page as having a successor; the last one instead ends the chain with
    // the delta mark.
    pages.back().next = false;
    pages.back().delta = true;
    fake.delta("F1", std::move(pages));
  }
};

// Both benchmarks share this one mailbox and its server, filled on the first call, before either
// timed loop.
Mailbox& mailbox() {
  static Mailbox m;
  return m;
}

void BM_GraphWalk400(benchmark::State& state) {
  auto& m = mailbox();
  const EmailSecret secret{EmailSecret::Graph{"RT-1", m.fake.access_token(), now_secs() + 3600}};
  for (auto _ : state) {
    // Starts empty in each iteration, so every iteration reads the mailbox from the beginning
    // instead of finding nothing new.
    std::optional<std::string> cursor;
    std::size_t messages = 0;
    for (int run = 0; run < kMessages / 40; ++run) {
      WalkInput input;
      input.secret = secret;
      input.chosen = {"F1"};
      // The first walk has no cursor to pass; each later one resumes from the cursor the walk
      // before it returned.
      if (cursor) input.stored_cursors = {{"F1", cursor}};
      auto out = sync_folders(m.connection, input, {});
      // An empty cursor list also counts as failure, because front() below needs an entry. The
      // return is needed after SkipWithError, which does not leave the loop itself.
      if (!out || out->cursors.empty()) {
        state.SkipWithError(out ? "no cursor" : out.error().text.c_str());
        return;
      }
      messages += out->fetched.size();
      cursor = out->cursors.front().second;
    }
    // Ten walks of 40 have to add up to 400; any other total marks the run as an error rather than
    // giving a rate for less work.
    if (messages != kMessages) state.SkipWithError("not every message was read");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * kMessages * std::int64_t(kMessageSize));
}

void BM_PlainGets400(benchmark::State& state) {
  auto& m = mailbox();
  base::http::ClientOptions options;
  options.trust = base::http::Trust::BuiltIn;
  // One client serves all the requests, with the same test CA as extra root that the walk's
  // connection uses.
  const base::http::Client client(options, base::http::ExtraRoots{m.ca.pem()});
  const std::string token = m.fake.access_token();
  for (auto _ : state) {
    for (const auto& url : m.raw_urls) {
      auto request = base::http::Request::get(url);
      request.sensitive_header("Authorization", "Bearer " + token);
      request.header("Prefer", R"(IdType="ImmutableId")");
      auto r = client.send(request);
      // The size check keeps an error page or a cut-off body from counting as a download.
      if (!r || r->status != 200 || r->body.size() < kMessageSize) {
        state.SkipWithError("plain GET failed");
        return;
      }
      benchmark::DoNotOptimize(r->body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * kMessages * std::int64_t(kMessageSize));
}

// Wall time is used because much of a request is spent waiting on the server, which this thread's
// CPU time would miss. Each benchmark runs for at least two seconds.
BENCHMARK(BM_PlainGets400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GraphWalk400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace kestrova::email::graph

BENCHMARK_MAIN();
