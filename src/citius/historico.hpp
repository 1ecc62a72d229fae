#pragma once
// A case's history ("h.aspx", newest movement first, paged by the page's own
// pager form) and the documents behind each movement's pop-up, stored as
// files in the attachments folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/html.hpp"
#include "src/citius/client.hpp"
#include "src/citius/error.hpp"

namespace kestrova::citius {

struct HistoricoRow {
  std::string date_text;
  std::string reference;  // ASCII digits, never empty
  std::string act_name;
  std::optional<std::string> occurred_at;
  std::optional<std::string> destination;
  std::optional<std::string> party_name;
  std::optional<std::string> quality;
  std::optional<std::string> popup_token;
  std::optional<std::uint32_t> attachment_count;
};

struct HistoricoPage {
  std::vector<HistoricoRow> rows;  // grid order
  bool has_next = false;
};

// A pager that keeps offering pages ends the walk normally: after this many
// pages, or when a page starts with the previous page's first reference.
inline constexpr std::size_t max_history_pages = 1000;

HistoricoPage parse_historico_page(std::string_view body);
// The text trimmed; nothing when that is empty.
std::optional<std::string> nonempty(std::optional<std::string> text);

// The new movements, oldest first: those newer than the first known one.
Result<std::vector<HistoricoRow>> walk_historico(CitiusClient& client, std::string_view id, std::string_view uno,
                                                 const std::set<std::string>& known);
// Posts the page's pager form to `url`.
Result<TextResponse> post_next_page(CitiusClient& client, std::string_view url, std::string_view body);

// The scanners over serialised cells and page text.
std::optional<std::string> popup_token_in(std::string_view cell_html);
std::optional<std::uint32_t> attachment_count_in(std::string_view cell_html);
// "Página X / Y" in the text: whether X < Y; nothing without such a mention.
std::optional<bool> page_counter_has_next(std::string_view text);
std::optional<std::string> extract_acto_processual_w(std::string_view page);

// ---- documents ----

struct SelectOption {
  std::string value;  // never empty
  std::string text;
  bool selected = false;
};

struct DownloadedAttachment {
  std::string name;
  std::filesystem::path path;
  std::uint32_t ordinal = 0;
};

enum class PopupList { annexes, files };

std::vector<SelectOption> parse_select_options(std::string_view page, std::string_view selector);
std::optional<std::string> selected_option_value(const base::html::Document& page, std::string_view name,
                                                 std::string_view id);
std::string flattened_attachment_name(std::string_view annex, std::string_view file, std::size_t annexes,
                                      std::size_t files);

// Every document of one movement, stored in `dir`. A document that cannot be
// fetched or stored is passed over without a report.
Result<std::vector<DownloadedAttachment>> download_attachments(CitiusClient& client, std::string_view popup_token,
                                                               std::string_view reference,
                                                               const std::filesystem::path& dir,
                                                               const base::RandomSource& random = base::system_random());
Result<std::string> select_popup_option(CitiusClient& client, std::string_view popup_url, std::string_view page,
                                        std::string_view value, PopupList list);
Result<std::filesystem::path> download_acto_pdf(CitiusClient& client, std::string_view token,
                                                std::string_view reference, const std::filesystem::path& dir,
                                                std::uint32_t ordinal,
                                                const base::RandomSource& random = base::system_random());
// A new file "citius-{reference}-{ordinal}-{6 random}.pdf" in `dir`, mode
// 0600, created exclusively: an existing file is never replaced.
Result<std::filesystem::path> persist_bytes(std::string_view bytes, std::string_view reference, std::uint32_t ordinal,
                                            const std::filesystem::path& dir,
                                            const base::RandomSource& random = base::system_random());

}  // namespace kestrova::citius
