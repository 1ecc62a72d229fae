/*
 * Turns an EmailSecret into compact JSON and back, and moves that text in and out of the secret
 * store under one entry per account id. load, save and remove obtain the entry first and hand it
 * to the store, so a failure to open storage is reported before the store is called. Store errors
 * gain a prefix naming the failed step, while JSON errors pass through load as the reader worded
 * them.
 */
#include "src/email/secrets.hpp"

#include "base/json.hpp"

namespace kestrova::email::secrets {
namespace {

namespace json = base::json;

constexpr std::string_view kWhole = "internally tagged enum EmailSecret";
constexpr std::string_view kImap = "struct variant EmailSecret::Imap";
constexpr std::string_view kGraph = "struct variant EmailSecret::Graph";

// kind is the position of the matched tag in decode_secret's list: 0 is imap and anything else is
// read as graph, so a third tag would need its own branch here.
json::Status decode_fields(const json::Decoder& d, const json::Value& v, size_t kind, EmailSecret& out) {
  if (kind == 0) {
    EmailSecret::Imap imap;
    auto s = d.record(v, kImap).field("username", imap.username).field("password", imap.password)
                 .field("host", imap.host).finish();
    if (!s) return s;
    // The variant is replaced only after finish has accepted the record, so a failed decode leaves
    // out as it was.
    out.value = std::move(imap);
  } else {
    EmailSecret::Graph graph;
    auto s = d.record(v, kGraph).field("refresh_token", graph.refresh_token)
                 .field("access_token", graph.access_token).field("expires_at", graph.expires_at).finish();
    if (!s) return s;
    out.value = std::move(graph);
  }
  return {};
}

json::Status decode_secret(const json::Decoder& d, const json::Value& v, EmailSecret& out) {
  // The order of the two tags is what gives decode_fields its kind, so swapping them would read
  // IMAP data as Graph data.
  auto tagged = d.internally_tagged(v, "kind", {"imap", "graph"}, kWhole);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // The fields are judged once the whole value is read, so their errors
  // point at its end.
  return decode_fields(d.pinned_at_end(v), tagged->content, tagged->variant, out);
}

}  // namespace

std::string to_json(const EmailSecret& secret) {
  // An ordered object keeps insertion order, which puts kind first. The keys must stay the same as
  // in decode_fields, or saved secrets can no longer be read.
  nlohmann::ordered_json j;
  if (const auto* imap = std::get_if<EmailSecret::Imap>(&secret.value)) {
    j["kind"] = "imap";
    j["username"] = imap->username;
    j["password"] = imap->password;
    j["host"] = imap->host;
  } else {
    const auto& graph = std::get<EmailSecret::Graph>(secret.value);
    j["kind"] = "graph";
    j["refresh_token"] = graph.refresh_token;
    j["access_token"] = graph.access_token;
    j["expires_at"] = graph.expires_at;
  }
  return json::write_compact(j);
}

std::expected<EmailSecret, std::string> from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  EmailSecret out;
  auto d = json::Decoder(*doc).quoting(json::Quote::none);
  if (auto s = decode_secret(d, doc->root, out); !s) return std::unexpected(s.error().text());
  return out;
}

std::expected<platform::SecretEntry, std::string> entry(std::string_view account_id) {
  auto e = platform::open_secret_entry(kService, account_id);
  if (!e) return std::unexpected("failed to open secure storage: " + e.error().text);
  return *e;
}

std::expected<std::optional<EmailSecret>, std::string> load(platform::SecretStore& store,
                                                            std::string_view account_id) {
  auto e = entry(account_id);
  if (!e) return std::unexpected(e.error());
  auto text = store.get(*e);
  if (!text) return std::unexpected("failed to read mailbox secret: " + text.error().text);
  // No stored item is a success with an empty optional. An item that exists but does not decode is
  // an error, so callers can tell a missing secret from a damaged one.
  if (!*text) return std::optional<EmailSecret>();
  auto secret = from_json(**text);
  if (!secret) return std::unexpected(secret.error());
  return std::optional<EmailSecret>(std::move(*secret));
}

std::expected<void, std::string> save(platform::SecretStore& store, std::string_view account_id,
                                      const EmailSecret& secret) {
  std::string text = to_json(secret);
  auto e = entry(account_id);
  if (!e) return std::unexpected(e.error());
  if (auto r = store.set(*e, text); !r) return std::unexpected("failed to save mailbox secret: " + r.error().text);
  return {};
}

std::expected<void, std::string> remove(platform::SecretStore& store, std::string_view account_id) {
  auto e = entry(account_id);
  if (!e) return std::unexpected(e.error());
  if (auto r = store.remove(*e); !r) return std::unexpected("failed to delete mailbox secret: " + r.error().text);
  return {};
}

}  // namespace kestrova::email::secrets
