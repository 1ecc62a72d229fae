#pragma once
// The bridge's blocking client of the product's API server, its error kinds
// and the session records.
//
//   auto api = api::Api::create(origin, options);      // checks the base
//   auto session = api->enroll(code, verifier);         // POST /desktop/v1/session
//   api->session(*session);  api->revoke(*session);     // GET / DELETE
//
// An Api is built for one operation and dropped with it. Requests follow no
// redirect, keep no cookie and are sent once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"

namespace kestrova::desktop_sync::api {

struct Error {
  enum class Kind { SessionExpired, Status, Unreachable, InvalidData, LocalProvider };
  Kind kind = Kind::InvalidData;
  std::uint16_t status = 0;  // Status
  std::string io;            // LocalProvider: the I/O error's text

  static Error session_expired() { return {Kind::SessionExpired, 0, {}}; }
  static Error http_status(std::uint16_t s) { return {Kind::Status, s, {}}; }
  static Error unreachable() { return {Kind::Unreachable, 0, {}}; }
  static Error invalid_data() { return {Kind::InvalidData, 0, {}}; }
  static Error local(std::string text) { return {Kind::LocalProvider, 0, std::move(text)}; }

  // The display text the page sees.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view invalid_data_text = "The Kestrova file service returned invalid data";

struct Session {
  std::string credential;
  base::Uuid tenant_id;
  base::Uuid user_id;
  std::string origin;
  bool operator==(const Session&) const = default;
};

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Session& out);

// Compact, keys in the order credential, tenantId, userId, origin; UUIDs in
// lower case.
std::string write_session(const Session& s);
// Strict: repeated keys, wrong types, bad UUIDs and trailing text fail.
Result<Session> read_session(std::string_view text);

// A strict read of one JSON document (repeated keys refused) into T.
template <class T>
Result<T> read_json(std::string_view text) {
  base::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto doc = base::json::parse(text, options);
  if (!doc) return std::unexpected(Error::invalid_data());
  auto out = base::json::Decoder(*doc).quoting(base::json::Quote::none).template decode<T>(doc->root);
  if (!out) return std::unexpected(Error::invalid_data());
  return std::move(*out);
}

// The identifiers a write produces.
struct WriteResult {
  base::Uuid document_id;
  base::Uuid version_id;
  bool operator==(const WriteResult&) const = default;
};

// What a write produces: a new version of a document (both document fields
// set) or a new file (name and parent set).
struct WriteTarget {
  struct Document {
    std::string base_revision;
    std::string document_id;
  };
  struct File {
    std::string name;
    std::string parent;
  };
  std::variant<Document, File> form;
};

struct Upload {
  std::string url;
  std::string content_type;
  std::string precondition_header;
  std::string precondition_value;
};

struct Intent {
  base::Uuid upload_id;
  base::Uuid case_id;
  std::optional<Upload> upload;
  base::Uuid document_id;
  base::Uuid version_id;
};

// The server's answer about a recovery's target.
struct Access {
  std::optional<base::Uuid> revision;
};

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, WriteResult& out);
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Upload& out);
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Intent& out);
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Access& out);

// Run before each step of a write that talks to a server.
using GenerationCheck = std::function<Result<void>()>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The https test: scheme https, no user name or password, no fragment (an
// empty "#" counts), judged on the text as written.
bool valid_url(std::string_view text);

// How statuses map: the standard rule makes 401 and 403 an expired session;
// the write requests keep 403 as a status.
enum class Mapping { standard, write };

// The status mapping of one exchange's outcome. A body that broke off after
// the answer began is InvalidData.
Result<base::http::Response> checked(const std::expected<base::http::Response, base::http::Error>& outcome,
                                     bool body_started = false, Mapping mapping = Mapping::standard);

struct Options {
  base::http::Trust trust = base::http::Trust::BuiltIn;
  std::string extra_roots_pem;  // tests only
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds request_timeout{90000};
  std::chrono::milliseconds session_timeout{15000};  // session and recovery requests
  std::chrono::milliseconds revoke_timeout{5000};
};

class Api {
 public:
  static Result<Api> create(std::string_view base, const Options& options = {});

  // "https://" + host [+ ":" + port]
  const std::string& origin() const { return origin_; }

  Result<Session> enroll(const std::string& code, const std::string& verifier) const;
  Result<void> session(const Session& session) const;
  Result<void> revoke(const Session& session) const;

  // One write through the write protocol: POST writes, the PUT of the file
  // at `path` to the upload URL, POST writes/confirm; `check` runs before
  // each of the three.
  Result<WriteResult> write(const std::string& credential, const base::Uuid& operation, const WriteTarget& target,
                            std::uint64_t size, const std::string& path, const GenerationCheck& check) const;
  Result<WriteResult> post_write(const std::string& credential, const nlohmann::ordered_json& body) const;
  // GET recovery with the pairs form-encoded as the query.
  Result<Access> recovery_revision(const std::string& credential, const QueryPairs& query) const;

  // The origin followed by `path`.
  std::string route(std::string_view path) const { return origin_ + std::string(path); }
  // One request with the standard status mapping; a body that breaks off
  // after the answer began is InvalidData.
  Result<base::http::Response> exchange(base::http::Request request, Mapping mapping = Mapping::standard) const;
  static base::http::Request& authorize(base::http::Request& r, const std::string& credential);
  const Options& options() const { return options_; }

 private:
  Api(std::string origin, Options options, base::http::Client client)
      : origin_(std::move(origin)), options_(std::move(options)), client_(std::move(client)) {}
  std::string origin_;
  Options options_;
  base::http::Client client_;
};

}  // namespace kestrova::desktop_sync::api
