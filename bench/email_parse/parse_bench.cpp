// Parser throughput over messages from 1 KB to 5 MB, reported as bytes/s
// (MB/s) and items/s (messages/s), and the HTML-to-text routine beside gumbo
// parsing the same markup into a tree (the baseline). Inputs are generated
// here.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <random>
#include <string>
#include <vector>

#include "base/html.hpp"
#include "src/email/parse.hpp"

namespace {

// Produces random base64 digits rather than encoding real bytes. The length is rounded up to whole
// groups of four with no padding: 100 raw bytes give 102 / 3 * 4 = 136 characters, which decode to
// 102 bytes.
std::string base64_lines(size_t raw_bytes, std::mt19937& rng) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t chars = (raw_bytes + 2) / 3 * 4;
  out.reserve(chars + chars / 76 * 2);
  for (size_t i = 0; i < chars; ++i) {
    out += alphabet[rng() % 64];
    // Index 75 is the 76th character, so lines hold 76 characters before the break.
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// A multipart/mixed message with a text body of `text_bytes` and one PDF
// attachment of `attachment_bytes` (none when 0).
std::string make_message(size_t text_bytes, size_t attachment_bytes, std::mt19937& rng) {
  std::string m =
      "From: Ana Silva <ana@firma.pt>\r\nTo: bruno@firma.pt, Carla <carla@firma.pt>\r\n"
      "Subject: =?utf-8?Q?Notifica=C3=A7=C3=A3o?= processo 123/24.0T8LSB\r\n"
      "Date: Tue, 1 Jul 2025 10:00:00 +0100\r\nMessage-ID: <m1@firma.pt>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string line = "Segue em anexo o despacho do tribunal relativo ao processo.\r\n";
  // The last copy is cut short so the body is exactly `text_bytes` long: 1024 is 16 lines of 61
  // bytes and 48 bytes of a seventeenth.
  while (text_bytes > 0) {
    size_t n = std::min(text_bytes, line.size());
    m.append(line, 0, n);
    text_bytes -= n;
  }
  // Only this branch draws from `rng`; a message without an attachment leaves the generator as it
  // was. The closing boundary is added either way.
  if (attachment_bytes > 0) {
    m += "\r\n--b\r\nContent-Type: application/pdf; name=\"despacho.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"despacho.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
    m += base64_lines(attachment_bytes, rng);
  }
  return m + "\r\n--b--\r\n";
}

// One iteration parses the whole corpus, so the reported time is per corpus, while items per
// second counts single messages. Sizes are summed before the loop to keep that out of the timing.
void run(benchmark::State& state, const std::vector<std::string>& corpus) {
  size_t bytes = 0;
  for (const auto& m : corpus) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : corpus) {
      auto parsed = kestrova::email::parse::parse_message(m);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}

void BM_Mixed(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<std::string> corpus;
  // The sizes are those of the attachment before base64, which adds about a third: 5 MB becomes
  // roughly 7 million characters. The first entry gets no attachment and stays a short text
  // message. The largest message makes up most of the bytes, so it dominates the throughput.
  for (size_t size : {1u << 10, 8u << 10, 64u << 10, 512u << 10, 5u << 20})
    corpus.push_back(make_message(1024, size > 1024 ? size : 0, rng));
  run(state, corpus);
}

void BM_Plain1K(benchmark::State& state) {
  std::mt19937 rng(7);
  // Sixty-four copies of one message; the headers lift the 900-byte text to a little over 1 KB.
  // The time shown covers all 64.
  std::vector<std::string> corpus(64, make_message(900, 0, rng));
  run(state, corpus);
}

void BM_Attachment5M(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<std::string> corpus{make_message(2048, 5u << 20, rng)};
  run(state, corpus);
}

// A newsletter-like body: tables, links, entities, a style sheet.
std::string newsletter(size_t rows) {
  std::string html = "<html><head><style>td{padding:0}</style><title>Boletim</title></head><body><table>";
  for (size_t i = 0; i < rows; ++i) {
    html += "<tr><td class=\"c\"><a href=\"https://exemplo.pt/n/" + std::to_string(i) +
            "\">Not&iacute;cia &ndash; ac&oacute;rd&atilde;o " + std::to_string(i) +
            "</a></td><td><p>Prazo &amp; audi&ecirc;ncia &rarr; <b>amanh&atilde;</b>&nbsp;&copy;</p></td></tr>\n";
  }
  return html + "</table></body></html>";
}

void html_text(benchmark::State& state, const std::string& html) {
  for (auto _ : state) benchmark::DoNotOptimize(base::html::visible_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void gumbo_tree(benchmark::State& state, const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  // Stops gumbo from recording parse errors, so the baseline does not pay for an error list nobody
  // reads. The same options go to the destroy call, since they carry the deallocator.
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

// The page is built as an argument, before the timed loop, and both newsletter benchmarks get
// identical markup.
void BM_HtmlText_Newsletter(benchmark::State& state) { html_text(state, newsletter(2000)); }
void BM_GumboTree_Newsletter(benchmark::State& state) { gumbo_tree(state, newsletter(2000)); }

// 200,000 nested elements: gumbo alone needs minutes for this, so its
// baseline is a flat page of the same size.
void BM_HtmlText_Nested200k(benchmark::State& state) {
  std::string html;
  // No div is closed, so each one opens inside the last and the text at the end sits 200,000
  // levels deep, in about 1 MB of markup.
  for (int i = 0; i < 200000; ++i) html += "<div>";
  html_text(state, html + "fim");
}
void BM_GumboTree_Flat200k(benchmark::State& state) {
  std::string html;
  // A br element cannot hold children, so the same number of elements stays flat. At four bytes a
  // tag this page is about 800 KB, which makes bytes per second the figure to compare.
  for (int i = 0; i < 200000; ++i) html += "<br>";
  gumbo_tree(state, html + "fim");
}

}  // namespace

// Benchmarks run in the order they are registered, which puts each text routine next to its gumbo
// baseline in the report.
BENCHMARK(BM_HtmlText_Newsletter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboTree_Newsletter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlText_Nested200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboTree_Flat200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain1K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Attachment5M)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
