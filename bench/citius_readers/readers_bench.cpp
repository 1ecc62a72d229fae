// The courts' platform's page readers beside a bare gumbo parse of the same
// bytes: a history page of about 300 KB and a parties tree of 200 parties.
// The readers should cost at most 1.2 times the bare parse (see the
// "ratio" counter of each reader, computed against its own baseline).
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <chrono>
#include <string>

#include "src/citius/historico.hpp"
#include "src/citius/parties.hpp"

namespace {

// Appends whole rows until the target is reached, so the result runs past `target_bytes` by the
// last row's excess and the fixed tail. Accented letters are written as UTF-8 byte escapes; a hex
// escape swallows every hex digit after it, so a literal must be split if a letter from a to f
// follows one.
std::string history_page(std::size_t target_bytes) {
  std::string page =
      "<html><head><title>Hist\xC3\xB3rico</title></head><body><form method=\"post\" action=\"h.aspx?ID=P1&amp;UNO=S1\">"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"" + std::string(4000, 'V') + "\">"
      "<table id=\"dgHist\"><tr><td>Data</td><td>Ref.</td><td>Doc</td><td>Acto</td><td>Destino</td><td>Interveniente</td>"
      "<td>Qualidade</td></tr>\n";
  // Counting down gives each row its own reference, which also goes into the link's `w` value, so
  // no two rows are identical.
  for (int ref = 900000; page.size() < target_bytes; --ref) {
    page += "<tr class=\"linha\"><td>12/03/2024</td><td>" + std::to_string(ref) +
            "</td><td><a href=\"#\" onclick=\"abrir('ProcessosMandatario/DocHistoricoPopup.aspx?w=Tk" + std::to_string(ref) +
            "AbCdEfGhIjKlMnOp')\"><img src=\"img/doc.gif\"></a> (2 anexos)</td><td>Notifica\xC3\xA7\xC3\xA3o por via "
            "electr\xC3\xB3nica</td><td>Mandat\xC3\xA1rio</td><td>JO\xC3\x83O DA SILVA SANTOS</td><td>Autor</td></tr>\n";
  }
  return page + "<tr><td colspan=\"7\">1 2 3</td></tr></table><input type=\"hidden\" name=\"DrpPager\" value=\"20\">"
                "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" src=\"seg.gif\">"
                "<span>P\xC3\xA1gina 1 / 3</span></form></body></html>";
}

std::string parties_page(int parties) {
  std::string page = "<html><head><title>Intervenientes</title></head><body><ul id=\"interv\">\n";
  // Each pass writes two people, an outer one with id 1000 + i and a nested one with 1001 + i, so
  // 200 parties make 100 top-level items. An odd count rounds up: 3 gives 4.
  for (int i = 0; i < parties; i += 2) {
    page += "<li><img src=\"/imagens/pessoa.gif\"> <span class=\"interv\" id=\"" + std::to_string(1000 + i) +
            "\"><b>Autor:</b> NOME DA PARTE N\xC3\x9AMERO " + std::to_string(i) +
            "</span><ul id=\"dependentes\"><li><span class=\"interv\" id=\"" + std::to_string(1001 + i) +
            "\"><b>Mandat\xC3\xA1rio:</b> Dr.\xC2\xAA Ana Costa " + std::to_string(i) + "</span></li></ul></li>\n";
  }
  return page + "</ul></body></html>";
}

void raw_parse(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    benchmark::DoNotOptimize(output);
    // Freeing the tree is inside the timed loop, so the baseline covers building and releasing it.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

// Seconds per call of `work`, for the ratio counter.
template <class F>
double seconds_per_call(F work, int calls) {
  // `calls` must be above zero, as it divides the elapsed time.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Times `read` in the usual loop, then measures the ratio separately after it, so the extra gumbo
// parses do not enter the reported time or bytes per second.
template <class Reader>
void reader(benchmark::State& state, const std::string& page, Reader read) {
  for (auto _ : state) {
    auto result = read(page);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  // The same run measures both, alternating, so a busy machine weighs on each alike.
  double raw = 0, ours = 0;
  // Five rounds of three calls make 15 calls a side. Each side sums five per-call averages, so the
  // round count cancels in the division: 2 ms against 2.4 ms a call gives 10 and 12, a ratio of
  // 1.2.
  for (int round = 0; round < 5; ++round) {
    raw += seconds_per_call([&] {
      GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
      gumbo_destroy_output(&kGumboDefaultOptions, output);
    }, 3);
    ours += seconds_per_call([&] { benchmark::DoNotOptimize(read(page)); }, 3);
  }
  state.counters["ratio"] = ours / raw;
}

const std::string& history() {
  // Built on the first call and kept for the whole program, so both history benchmarks read the
  // same bytes. The call is made before the timed loop starts, which leaves page building out of
  // the figures.
  static const std::string page = history_page(300 * 1024);
  return page;
}
const std::string& parties() {
  static const std::string page = parties_page(200);
  return page;
}

void BM_HistoryRawGumbo(benchmark::State& state) { raw_parse(state, history()); }
void BM_HistoryReader(benchmark::State& state) {
  reader(state, history(), [](const std::string& p) { return kestrova::citius::parse_historico_page(p); });
}
void BM_PartiesRawGumbo(benchmark::State& state) { raw_parse(state, parties()); }
void BM_PartiesReader(benchmark::State& state) {
  reader(state, parties(), [](const std::string& p) { return kestrova::citius::parse_intervenientes_tree(p); });
}

BENCHMARK(BM_HistoryRawGumbo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartiesRawGumbo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PartiesReader)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to `main`, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
