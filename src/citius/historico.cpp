/*
 * Reads a case's history list page by page and downloads the documents behind a popup token.
 * walk_historico parses a page, then posts that page's own hidden fields to get the next, so pages
 * can only be fetched in sequence. download_attachments opens the popup and steps through its
 * annex list and, inside each annex, its file list, while DownloadCtx carries the current page
 * from one post to the next. Each document found goes through download_acto_pdf to persist_bytes,
 * which creates the file. A failed page request ends the run, but a document that fails to
 * download is skipped.
 */
#include "src/citius/historico.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/file.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "src/citius/html.hpp"

namespace kestrova::citius {

namespace {

using base::html::Node;
using Code = CitiusErrorCode;
namespace text = base::text;

std::string cell_text(Node cell) { return html::normalized_text(cell); }

bool all_digits(std::string_view s) {
  // An empty text must be refused here, since the loop below would let it pass.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::size_t digits_at(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

std::size_t spaces_at(std::string_view s) {
  // white_space_at gives the byte length of the white space at the start, so characters of several
  // bytes are stepped over whole; zero ends the loop.
  std::size_t n = 0;
  while (std::size_t one = html::white_space_at(s.substr(n))) n += one;
  return n;
}

std::optional<std::uint32_t> to_u32(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number above 4294967295 gives nothing instead of a wrapped value.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The first run after `marker` that holds none of `stops` (nor white space
// when asked); occurrences followed directly by a stop are passed over.
std::optional<std::string> token_after(std::string_view haystack, std::string_view marker, std::string_view stops,
                                       bool stop_at_space) {
  // For the marker "w=" and the stop "&", the text "w=&w=ab&c" yields "ab": the first occurrence
  // has an empty run, so the search goes on to the second. A run that reaches the end of the text
  // counts as complete.
  for (std::size_t at = haystack.find(marker); at != std::string_view::npos; at = haystack.find(marker, at + 1)) {
    std::string_view rest = haystack.substr(at + marker.size());
    std::size_t n = 0;
    while (n < rest.size() && stops.find(rest[n]) == std::string_view::npos &&
           !(stop_at_space && html::white_space_at(rest.substr(n))))
      ++n;
    if (n > 0) return std::string(rest.substr(0, n));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> nonempty(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  // The view points into the optional's own string, so the result is copied out before that goes
  // away.
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> popup_token_in(std::string_view cell_html) {
  // Here ")" is a stop as well, so a token inside a script call such as f(…) ends before the
  // bracket; white space does not end it.
  return token_after(cell_html, "DocHistoricoPopup.aspx?w=", "'\"&)", false);
}

std::optional<std::string> extract_acto_processual_w(std::string_view page) {
  return token_after(page, "ActoProcessual.aspx?w=", "'\"&>", true);
}

std::optional<std::uint32_t> attachment_count_in(std::string_view cell_html) {
  // "anexo" in any A-Z case, as the Part's lower-cased search reads it.
  const std::string_view s = cell_html;
  // In "(x) (3 anexos)" the first bracket has no digit and is passed over; the second gives one
  // digit, one space and the word "anexo", so the count is 3. The plural needs no case of its own,
  // because only five letters are compared.
  for (std::size_t at = s.find('('); at != std::string_view::npos; at = s.find('(', at + 1)) {
    std::string_view rest = s.substr(at + 1);
    std::size_t digits = digits_at(rest);
    if (digits == 0) continue;
    std::size_t spaces = spaces_at(rest.substr(digits));
    // The offset never exceeds the length of rest, which substr would answer with an exception; a
    // short rest just yields a shorter word.
    std::string_view word = rest.substr(digits + spaces, 5);
    if (spaces == 0 || !text::equals_ignore_ascii_case(word, "anexo")) continue;
    // The first bracket that matches decides, even when its number is too large and gives nothing.
    return to_u32(rest.substr(0, digits));
  }
  return std::nullopt;
}

std::optional<bool> page_counter_has_next(std::string_view page_text) {
  // The UTF-8 bytes of the marker word, split so that the hex escape ends before the next letter.
  static constexpr std::string_view marker = "P\xC3\xA1gina";
  for (std::size_t at = page_text.find(marker); at != std::string_view::npos;
       at = page_text.find(marker, at + 1)) {
    std::string_view rest = page_text.substr(at + marker.size());
    std::size_t n = spaces_at(rest);
    if (n == 0) continue;
    rest.remove_prefix(n);
    std::size_t current = digits_at(rest);
    if (current == 0) continue;
    std::string_view first = rest.substr(0, current);
    rest.remove_prefix(current);
    rest.remove_prefix(spaces_at(rest));
    if (!rest.starts_with('/')) continue;
    rest.remove_prefix(1);
    rest.remove_prefix(spaces_at(rest));
    std::size_t count = digits_at(rest);
    if (count == 0) continue;
    // "Página 2 / 5" gives true and "Página 5/5" false. A number too large for 32 bits counts as
    // 0. An occurrence that does not have this shape was passed over above, so nothing is returned
    // only when no counter is found.
    return to_u32(first).value_or(0) < to_u32(rest.substr(0, count)).value_or(0);
  }
  return std::nullopt;
}

HistoricoPage parse_historico_page(std::string_view body) {
  HistoricoPage page;
  auto document = base::html::Document::parse(body);
  // The selectors are static, so they are parsed on the first call and reused for later pages.
  static const auto cells_selector = base::html::Selector::parse("td");
  static const auto rows_selector = base::html::Selector::parse("#dgHist tr");
  static const auto button_selector = base::html::Selector::parse("#btnPSeguinte, input[name='btnPSeguinte']");
  // One walk finds the rows and the next-page button alike.
  static const auto either = base::html::Selector::parse("#dgHist tr, #btnPSeguinte, input[name='btnPSeguinte']");
  bool button = false;
  for (Node row : document.select(*either)) {
    if (!button && button_selector->matches(row)) button = true;
    // Buttons reach this loop through the joint selector and leave it here.
    if (!rows_selector->matches(row)) continue;
    auto cells = base::html::select(row, *cells_selector);
    // Four cells are the least a row needs: date, reference, the cell with the popup link, and the
    // act's name. The three after them are optional.
    if (cells.size() < 4) continue;
    std::string date = cell_text(cells[0]);
    // "data" is the heading of the date column, so this is the title row.
    if (text::equals_ignore_ascii_case(date, "data")) continue;
    std::string reference = cell_text(cells[1]);
    // Drops rows that are not history entries. persist_bytes later demands an all-digit reference
    // too.
    if (!all_digits(reference)) continue;
    // The markup is kept, not the text, because the popup token sits inside an attribute or script
    // of this cell.
    const std::string cell3 = base::html::outer_html(cells[2]);
    HistoricoRow r;
    r.occurred_at = html::pt_date_to_iso(date);
    r.date_text = std::move(date);
    r.reference = std::move(reference);
    r.act_name = cell_text(cells[3]);
    if (cells.size() > 4) r.destination = nonempty(cell_text(cells[4]));
    if (cells.size() > 5) r.party_name = nonempty(cell_text(cells[5]));
    if (cells.size() > 6) r.quality = nonempty(cell_text(cells[6]));
    r.popup_token = popup_token_in(cell3);
    r.attachment_count = attachment_count_in(cell3);
    page.rows.push_back(std::move(r));
  }
  // The plain text search comes first, so the page's full text is joined only when the button's
  // name occurs somewhere. A matching element then settles it; if the name appears without one,
  // the page counter decides.
  if (body.find("btnPSeguinte") != std::string_view::npos)
    page.has_next = button || page_counter_has_next(base::html::joined_text(document.root())).value_or(false);
  return page;
}

Result<TextResponse> post_next_page(CitiusClient& client, std::string_view url, std::string_view body) {
  // The state fields must come from the very page being left, since ASP.NET ties a postback to the
  // state it served.
  const auto hidden = html::parse_aspnet_fields(body);
  auto document = base::html::Document::parse(body);
  // The page size is sent back as the page had it; it also stands in for pcount when that field is
  // missing.
  const std::string pager = html::input_value(document, "DrpPager").value_or("20");
  // An image button submits the click position as name.x and name.y and not its own name, so these
  // two fields are what says "next page" here. The event target stays empty because no script
  // started the postback.
  const FormFields fields = {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", hidden.viewstate},
      {"__VIEWSTATEGENERATOR", hidden.viewstate_generator},
      {"__EVENTVALIDATION", hidden.event_validation},
      {"DrpPager", pager},
      {"txtLID", html::input_value(document, "txtLID").value_or("")},
      {"txtFID", html::input_value(document, "txtFID").value_or("")},
      {"pindex", html::input_value(document, "pindex").value_or("0")},
      {"pcount", html::input_value(document, "pcount").value_or(pager)},
      {"btnPSeguinte.x", "5"},
      {"btnPSeguinte.y", "6"},
  };
  return client.post_form(url, fields);
}

// Collects rows in page order until a known reference, the last page or the page limit, and
// returns them reversed. If the pages list 9, 8, 7 and 7 is known, the result is 8, 9. A failure
// on a later page discards the rows already read.
Result<std::vector<HistoricoRow>> walk_historico(CitiusClient& client, std::string_view id, std::string_view uno,
                                                 const std::set<std::string>& known) {
  auto answer = client.get_text(page_path("h.aspx", id, uno));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto ok = require_2xx("h.aspx", *answer); !ok) return std::unexpected(ok.error());
  std::string url = std::move(answer->url);
  std::string body = std::move(answer->body);
  std::vector<HistoricoRow> rows;
  std::optional<std::string> previous_first;
  for (std::size_t pages = 1;; ++pages) {
    HistoricoPage page = parse_historico_page(body);
    if (!page.rows.empty()) {
      // Without this stop, a page served again would add its rows a second time, up to the page
      // limit. An empty page leaves the remembered reference alone.
      if (previous_first == page.rows.front().reference) break;  // the pager went nowhere
      // Copied before the loop below moves the rows out of the page.
      previous_first = page.rows.front().reference;
    }
    for (HistoricoRow& row : page.rows) {
      // The first known reference ends the whole walk, not just this page, so rows listed after it
      // are not looked at.
      if (known.contains(row.reference)) {
        std::reverse(rows.begin(), rows.end());
        return rows;
      }
      rows.push_back(std::move(row));
    }
    // pages counts from 1, so at most max_history_pages pages are read, the first included.
    if (!page.has_next || pages >= max_history_pages) break;
    auto next = post_next_page(client, url, body);
    if (!next) return std::unexpected(std::move(next.error()));
    // The next post goes to the address this answer came from, and with this answer's hidden
    // fields, so both are replaced together.
    url = std::move(next->url);
    body = std::move(next->body);
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// ---- documents ----------------------------------------------------------------------

namespace {

constexpr std::string_view popup_path = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=";
constexpr std::string_view acto_path = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=";
constexpr std::string_view annex_options = "select#lstAnexos option, select[name='lstAnexos'] option";
constexpr std::string_view file_options =
    "select#ucActoView_ucDocumentosAto_ddlDocumentos option, select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] "
    "option";
constexpr std::string_view files_name = "ucActoView$ucDocumentosAto$ddlDocumentos";
constexpr std::string_view files_id = "ucActoView_ucDocumentosAto_ddlDocumentos";

// The state of one popup's download. client and random are references and must outlive it. page
// holds the popup as last answered: the token, the lists' selections and the hidden fields for the
// next post are all read from it, so it has to be replaced after every post.
struct DownloadCtx {
  CitiusClient& client;
  std::string popup_url;
  std::string page;
  std::string reference;
  std::filesystem::path dir;
  const base::RandomSource& random;
  std::uint32_t next_ordinal = 0;
  std::vector<DownloadedAttachment> downloaded;

  void store(std::string_view token, std::string name) {
    auto path = download_acto_pdf(client, token, reference, dir, next_ordinal, random);
    if (!path) return;  // a document that cannot be had is passed over
    // The ordinal rises only for a stored document, so numbers run 0, 1, 2 without gaps even when
    // one in between fails. Braced initialisers are evaluated left to right, and the increment
    // comes last.
    downloaded.push_back({std::move(name), std::move(*path), next_ordinal++});
  }

  Result<void> push_ficheiros_or_single(std::string_view annex, std::size_t annexes) {
    // Taken once, before page is overwritten, so the loop follows the list as it was first served
    // for this annex.
    const auto files = parse_select_options(page, file_options);
    if (files.empty()) {
      // A popup without a file list shows its single document directly, and the annex's name alone
      // is enough.
      if (auto token = extract_acto_processual_w(page)) store(*token, std::string(annex));
      return {};
    }
    bool posted = false;
    for (const SelectOption& file : files) {
      // The file already selected needs no post, but only while nothing has been posted. With A
      // selected in A, B, C, only B and C are posted; with B selected, posting A moves the page
      // away from B, so B must be posted as well.
      if (!file.selected || posted) {
        auto answer = select_popup_option(client, popup_url, page, file.value, PopupList::files);
        if (!answer) return std::unexpected(std::move(answer.error()));
        posted = true;
        page = std::move(*answer);
        // An error page ends this annex quietly, and the files stored so far are kept.
        if (html::looks_like_erro_page(page, popup_url)) return {};
      }
      if (auto token = extract_acto_processual_w(page))
        store(*token, flattened_attachment_name(annex, file.text, annexes, files.size()));
    }
    return {};
  }
};

}  // namespace

std::vector<SelectOption> parse_select_options(std::string_view page, std::string_view selector) {
  std::vector<SelectOption> options;
  auto parsed = base::html::Selector::parse(selector);
  // A selector that does not parse gives an empty list, the same as a page without options.
  if (!parsed) return options;
  auto document = base::html::Document::parse(page);
  for (Node option : document.select(*parsed)) {
    auto value = option.attr("value");
    // An option without a value cannot be posted as a choice, so placeholders fall away here and
    // do not count in the naming either.
    if (!value || value->empty()) continue;
    options.push_back({std::string(*value), cell_text(option), option.attr("selected").has_value()});
  }
  return options;
}

std::optional<std::string> selected_option_value(const base::html::Document& page, std::string_view name,
                                                 std::string_view id) {
  const std::string n(name), i(id);
  if (Node chosen = page.select_first("select[name='" + n + "'] option[selected], select#" + i + " option[selected]")) {
    // A selected option with an empty value is not accepted; the search falls through to the first
    // option that has one, much as a browser submits the first entry when none is marked.
    if (auto value = chosen.attr("value"); value && !value->empty()) return std::string(*value);
  }
  for (Node option : page.select("select[name='" + n + "'] option, select#" + i + " option"))
    if (auto value = option.attr("value"); value && !value->empty()) return std::string(*value);
  return std::nullopt;
}

std::string flattened_attachment_name(std::string_view annex, std::string_view file, std::size_t annexes,
                                      std::size_t files) {
  // With one file the annex's name suffices, and with one annex the file's name does. Only when
  // both lists have two or more entries are the names joined: annex "A" and file "b" give "A — b".
  if (files < 2) return std::string(annex);
  if (annexes < 2) return std::string(file);
  return std::string(annex) + " \xE2\x80\x94 " + std::string(file);
}

// Repeats the postback the page makes when a drop-down list changes: the event target names the
// changed list, and both lists' values are sent. The list that did not change keeps the value the
// current page shows for it.
Result<std::string> select_popup_option(CitiusClient& client, std::string_view popup_url, std::string_view page,
                                        std::string_view value, PopupList list) {
  const auto hidden = html::parse_aspnet_fields(page);
  auto document = base::html::Document::parse(page);
  const bool annex = list == PopupList::annexes;
  const std::string annex_value =
      annex ? std::string(value) : selected_option_value(document, "lstAnexos", "lstAnexos").value_or("");
  const std::string file_value =
      annex ? selected_option_value(document, files_name, files_id).value_or("") : std::string(value);
  // The event target and the list's form field use the name with "$"; the id with "_" serves only
  // to find the element.
  const FormFields fields = {
      {"__EVENTTARGET", annex ? "lstAnexos" : std::string(files_name)},
      {"__EVENTARGUMENT", ""},
      {"__LASTFOCUS", ""},
      {"__VIEWSTATE", hidden.viewstate},
      {"__VIEWSTATEGENERATOR", hidden.viewstate_generator},
      {"__EVENTVALIDATION", hidden.event_validation},
      {"lstAnexos", annex_value},
      {std::string(files_name), file_value},
  };
  auto answer = client.post_form(popup_url, fields);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Only the body goes back, so the callers recognise an error page from it.
  return std::move(answer->body);
}

Result<std::vector<DownloadedAttachment>> download_attachments(CitiusClient& client, std::string_view popup_token,
                                                               std::string_view reference,
                                                               const std::filesystem::path& dir,
                                                               const base::RandomSource& random) {
  auto popup = client.get_text(std::string(popup_path) + std::string(popup_token));
  if (!popup) return std::unexpected(std::move(popup.error()));
  // Tested before the status, so an error page means no attachments, whatever its HTTP status, and
  // is not a failure.
  if (html::looks_like_erro_page(popup->body, popup->url)) return std::vector<DownloadedAttachment>{};
  if (!is_2xx(popup->status))
    return fail(Code::UnexpectedResponse,
                "DocHistoricoPopup returned HTTP " + std::to_string(popup->status) + " at " + popup->url);
  const auto annexes = parse_select_options(popup->body, annex_options);
  // The annexes are parsed above because the body is moved away here.
  DownloadCtx ctx{client, std::move(popup->url), std::move(popup->body), std::string(reference), dir, random};
  if (annexes.empty()) {
    if (auto done = ctx.push_ficheiros_or_single("Documento", 1); !done) return std::unexpected(done.error());
    // The list is a member of ctx, which a plain return would copy, hence the explicit move.
    return std::move(ctx.downloaded);
  }
  bool posted = false;
  for (const SelectOption& annex : annexes) {
    // The same rule as for files: the annex the popup opened with is read from the first page, and
    // once a post has been made each further annex needs its own.
    if (!annex.selected || posted) {
      auto answer = select_popup_option(client, ctx.popup_url, ctx.page, annex.value, PopupList::annexes);
      if (!answer) return std::unexpected(std::move(answer.error()));
      posted = true;
      ctx.page = std::move(*answer);
      // Ends the loop but not in failure: the documents of earlier annexes are still returned.
      if (html::looks_like_erro_page(ctx.page, ctx.popup_url)) break;
    }
    if (auto done = ctx.push_ficheiros_or_single(annex.text, annexes.size()); !done)
      return std::unexpected(done.error());
  }
  return std::move(ctx.downloaded);
}

Result<std::filesystem::path> download_acto_pdf(CitiusClient& client, std::string_view token,
                                                std::string_view reference, const std::filesystem::path& dir,
                                                std::uint32_t ordinal, const base::RandomSource& random) {
  auto answer = client.get_bytes(std::string(acto_path) + std::string(token));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The error page may arrive with a success status, and its HTML would then be saved as a PDF, so
  // it is looked for first.
  if (html::looks_like_erro_page(text::utf8_lossy(answer->bytes), answer->url))
    return fail(Code::UnexpectedResponse, "ActoProcessual redirected to Erro.aspx");
  // An empty body is refused even with a 2xx status, so that no empty file is listed as an
  // attachment.
  if (!is_2xx(answer->status) || answer->bytes.empty())
    return fail(Code::UnexpectedResponse, "ActoProcessual returned HTTP " + std::to_string(answer->status) + " (" +
                                              std::to_string(answer->bytes.size()) + " bytes)");
  return persist_bytes(answer->bytes, reference, ordinal, dir, random);
}

// Writes the bytes to a new file named like "citius-123-0-" plus six random characters and ".pdf",
// and returns its path, leaving the file for the caller to remove. When writing or closing fails,
// the file is deleted before the error is returned.
Result<std::filesystem::path> persist_bytes(std::string_view bytes, std::string_view reference, std::uint32_t ordinal,
                                            const std::filesystem::path& dir, const base::RandomSource& random) {
  std::error_code ec;
  // A directory that already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Code::UnexpectedResponse, "failed to create attachments dir: " + base::os_error_text(ec.value()));
  // The reference becomes part of a file name: only digits may.
  if (!all_digits(reference)) return fail(Code::UnexpectedResponse, "failed to create temp file: invalid reference");

  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string prefix = "citius-" + std::string(reference) + "-" + std::to_string(ordinal) + "-";
  base::file::Fd fd;
  std::filesystem::path path;
  // A try is repeated only when the name was taken, and each one draws fresh characters.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    std::array<std::uint8_t, 6> raw{};
    if (auto drawn = random(raw); !drawn) return fail(Code::UnexpectedResponse, "failed to create temp file: " + drawn.error());
    std::string name = prefix;
    // The remainder picks one of the 62 characters: a byte of 64 gives index 2, "C".
    for (std::uint8_t b : raw) name += alphabet[b % alphabet.size()];
    path = dir / (name + ".pdf");
    // Exclusive creation: a taken name is never opened, let alone replaced.
    auto opened = base::file::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
    } else if (opened.error() != EEXIST) {
      return fail(Code::UnexpectedResponse, "failed to create temp file: " + base::os_error_text(opened.error()));
    }
  }
  // Since other errors returned inside the loop, arriving here without a descriptor means all 100
  // names were taken.
  if (!fd) return fail(Code::UnexpectedResponse, "failed to create temp file: " + base::os_error_text(EEXIST));
  if (auto written = base::file::write_all(fd.get(), bytes); !written) {
    // Closes the descriptor first, then removes the partly written file.
    fd.reset();
    ::unlink(path.c_str());
    return fail(Code::UnexpectedResponse, "failed to write temp file: " + base::os_error_text(written.error()));
  }
  // Some file systems report a failed write only at close, so the path counts as good only after
  // this succeeds.
  if (int error = fd.close(); error != 0) {
    ::unlink(path.c_str());
    return fail(Code::UnexpectedResponse, "failed to persist temp file: " + base::os_error_text(error));
  }
  return path;
}

}  // namespace kestrova::citius
