/*
 * Speaks HTTPS and JSON to one API origin and turns each outcome into either a value or an Error.
 * Api::create fixes the origin, and every later request goes through exchange, which gathers the
 * body and hands the outcome to checked for the status mapping. Answers that carry data are then
 * read strictly by read_json through the json_decode overloads here. An upload is a chain: begin
 * the write, PUT the file to the URL the server names, then confirm, with the caller's check run
 * before each request. Nothing is retried here, so the first failure ends an operation, apart from
 * a 412 on the PUT.
 */
#include "src/desktop_sync/api.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/os_error.hpp"

#include <nlohmann/json.hpp>

namespace kestrova::desktop_sync::api {
namespace {

using base::json::Decoder;
using base::json::Status;
using base::json::Value;

// The body of the session GET, which names the tenant and user a credential belongs to and carries
// no credential itself.
struct Identity {
  base::Uuid tenant_id;
  base::Uuid user_id;
};

Status json_decode(const Decoder& d, const Value& v, Identity& out) {
  return d.record(v, "struct SessionIdentity")
      .field("tenantId", out.tenant_id)
      .field("userId", out.user_id)
      .object_only()
      .finish();
}

}  // namespace

Status json_decode(const Decoder& d, const Value& v, Session& out) {
  // Origin goes through an optional, and an unset one becomes an empty string instead of an error.
  // enroll depends on this being harmless, since it overwrites the field.
  std::optional<std::string> origin;
  auto s = d.record(v, "struct Session")
               .field("credential", out.credential)
               .field("tenantId", out.tenant_id)
               .field("userId", out.user_id)
               .field("origin", origin)
               .object_only()
               .finish();
  out.origin = origin.value_or("");
  return s;
}

std::string Error::text() const {
  switch (kind) {
    case Kind::SessionExpired:
      return "Kestrova file session expired";
    case Kind::Status: {
      std::string_view phrase = base::http::reason_phrase(status);
      // Pads the code to three digits and puts a placeholder where no phrase is known, so the text
      // never ends in a bare number.
      return fmt::format("Kestrova file service returned {:03} {}", status,
                         phrase.empty() ? std::string_view("<unknown status code>") : phrase);
    }
    case Kind::Unreachable:
      return "Could not reach the Kestrova file service";
    case Kind::InvalidData:
      return std::string(invalid_data_text);
    case Kind::LocalProvider:
      return "Local file provider: " + io;
  }
  // Each Kind returns from the switch, so this is reached only by a value outside the enumeration.
  return std::string(invalid_data_text);
}

std::string write_session(const Session& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the text.
  nlohmann::ordered_json j;
  j["credential"] = s.credential;
  j["tenantId"] = s.tenant_id.to_lower();
  j["userId"] = s.user_id.to_lower();
  j["origin"] = s.origin;
  return base::json::write_compact(j);
}

Result<Session> read_session(std::string_view text) { return read_json<Session>(text); }

// Works on the raw split, because a parser may normalise away the very parts being refused. It
// does not prove that the URL parses or has a host, so create and write call base::url::parse as
// well.
bool valid_url(std::string_view text) {
  const auto raw = base::url::split_raw(text);
  if (!raw.scheme || *raw.scheme != "https") return false;
  if (raw.userinfo) return false;  // a user name, a password, or an empty "@"
  return !raw.fragment.has_value();
}

// Transport failures are sorted first, then statuses. With the standard mapping 401 and 403 both
// become SessionExpired; with Mapping::write a 403 stays Status 403. Any 2xx passes the response
// on, and the rest, such as 302 or 500, come back as Status with their number and without the
// body.
Result<base::http::Response> checked(const std::expected<base::http::Response, base::http::Error>& outcome,
                                     bool body_started, Mapping mapping) {
  if (!outcome) {
    const auto kind = outcome.error().kind;
    const bool broke_in_body =
        kind == base::http::ErrorKind::ConnectionLost || kind == base::http::ErrorKind::Timeout;
    // A timeout before any body arrived means Unreachable, while the same timeout after the first
    // chunk means InvalidData. Other transport errors are Unreachable even when the body had
    // begun.
    if (body_started && broke_in_body) return std::unexpected(Error::invalid_data());
    return std::unexpected(Error::unreachable());
  }
  const auto status = outcome->status;
  if (status == 401 || (status == 403 && mapping == Mapping::standard))
    return std::unexpected(Error::session_expired());
  if (status >= 200 && status <= 299) return *outcome;
  return std::unexpected(Error::http_status(status));
}

Result<Api> Api::create(std::string_view base, const Options& options) {
  auto parsed = base::url::parse(base);
  if (!parsed || !valid_url(base)) return std::unexpected(Error::invalid_data());
  const auto raw = base::url::split_raw(base);
  if (raw.query || parsed->path != "/" || !parsed->host || parsed->host->empty() ||
      !parsed->username.empty() || !parsed->password.empty())
    return std::unexpected(Error::invalid_data());
  // https with the default port left out: "https://" + host [+ ":" + port].
  std::string origin = base::url::Origin::of(*parsed).serialize();

  // These are the client-wide limits. Session, recovery and revoke requests replace the total with
  // their own shorter one, while the three write requests keep request_timeout.
  base::http::ClientOptions client_options;
  client_options.trust = options.trust;
  client_options.timeouts.connect = options.connect_timeout;
  client_options.timeouts.total = options.request_timeout;
  client_options.accept_gzip = true;
  client_options.log_target = "app_lib::desktop_sync::api";
  auto client = options.extra_roots_pem.empty()
                    ? base::http::Client(client_options)
                    : base::http::Client(client_options, base::http::ExtraRoots{options.extra_roots_pem});
  return Api(std::move(origin), options, std::move(client));
}

// Marks the header as sensitive and returns the same request, so that callers can go on chaining.
// The request must outlive the chain.
base::http::Request& Api::authorize(base::http::Request& r, const std::string& credential) {
  return r.sensitive_header("Authorization", "Bearer " + credential);
}

Result<base::http::Response> Api::exchange(base::http::Request request, Mapping mapping) const {
  std::string body;
  // Set by the sink, so it tells checked whether any of the body was delivered before a failure.
  bool started = false;
  auto outcome = client_.send(request, [&](std::string_view chunk) {
    started = true;
    body.append(chunk);
    return true;
  });
  // The sink took the body, so it is put back into the response before checked copies that out. On
  // failure there is no response to hold it and the partial text is dropped.
  if (outcome) outcome->body = std::move(body);
  return checked(outcome, started, mapping);
}

// Trades the code and its verifier for a session. No Authorization header is sent, since the
// credential is what this request obtains.
Result<Session> Api::enroll(const std::string& code, const std::string& verifier) const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["verifier"] = verifier;
  auto request = base::http::Request::post(route("/desktop/v1/session"));
  request.json(base::json::write_compact(j)).timeouts({.total = options_.session_timeout});
  auto answer = exchange(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  auto session = read_session(answer->body);
  if (!session) return std::unexpected(session.error());
  // The origin is the one this Api talked to, whatever the answer said, so a later revoke or check
  // goes back to the server that issued the credential.
  session->origin = origin_;
  return session;
}

// Asks the server whether the credential still holds, and also that it belongs to the same tenant
// and user as the stored session.
Result<void> Api::session(const Session& session) const {
  auto request = base::http::Request::get(route("/desktop/v1/session"));
  authorize(request, session.credential).timeouts({.total = options_.session_timeout});
  auto answer = exchange(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  auto identity = read_json<Identity>(answer->body);
  if (!identity) return std::unexpected(identity.error());
  // A valid credential for another identity counts as expired, which makes Coordinator::reconcile
  // deactivate the session instead of refreshing it.
  if (identity->tenant_id != session.tenant_id || identity->user_id != session.user_id)
    return std::unexpected(Error::session_expired());
  return {};
}

// Any 2xx is success and its body is not read. The shorter revoke_timeout limits how long a
// sign-out can wait for the server.
Result<void> Api::revoke(const Session& session) const {
  auto request = base::http::Request::del(route("/desktop/v1/session"));
  authorize(request, session.credential).timeouts({.total = options_.revoke_timeout});
  auto answer = exchange(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace kestrova::desktop_sync::api

namespace kestrova::desktop_sync::api {

Status json_decode(const Decoder& d, const Value& v, WriteResult& out) {
  return d.record(v, "struct WriteResult")
      .field("documentId", out.document_id)
      .field("versionId", out.version_id)
      .object_only()
      .finish();
}

Status json_decode(const Decoder& d, const Value& v, Upload& out) {
  return d.record(v, "struct Upload")
      .field("url", out.url)
      .field("contentType", out.content_type)
      .field("preconditionHeader", out.precondition_header)
      .field("preconditionValue", out.precondition_value)
      .object_only()
      .finish();
}

// upload is optional: an intent without one tells write that there is nothing to send or confirm.
Status json_decode(const Decoder& d, const Value& v, Intent& out) {
  return d.record(v, "struct Intent")
      .field("uploadId", out.upload_id)
      .field("caseId", out.case_id)
      .field("upload", out.upload)
      .field("documentId", out.document_id)
      .field("versionId", out.version_id)
      .object_only()
      .finish();
}

Status json_decode(const Decoder& d, const Value& v, Access& out) {
  return d.record(v, "struct Access").field("revision", out.revision).object_only().finish();
}

// Request bodies are built with their keys inserted in byte order, so the
// compact writer gives the key-sorted form the server expects (without the
// escaped solidus of the hashed texts).
Result<WriteResult> Api::post_write(const std::string& credential, const nlohmann::ordered_json& body) const {
  // Sends the confirm step for a body the caller has built. Mapping::write keeps a 403 here as a
  // refusal of this write, not as the end of the session.
  auto request = base::http::Request::post(route("/desktop/v1/writes/confirm"));
  authorize(request, credential).json(base::json::write_compact(body));
  auto answer = exchange(std::move(request), Mapping::write);
  if (!answer) return std::unexpected(answer.error());
  return read_json<WriteResult>(answer->body);
}

// The same operation id goes into the begin and the confirm request, and the ids promised by the
// begin answer are checked against the confirm answer at the end.
Result<WriteResult> Api::write(const std::string& credential, const base::Uuid& operation, const WriteTarget& target,
                               std::uint64_t size, const std::string& path, const GenerationCheck& check) const {
  if (auto s = check(); !s) return std::unexpected(s.error());
  nlohmann::ordered_json target_json;
  // Filled in two places: a document's id is known now, but a new file's caseId comes only with
  // the intent. Either way it ends up with exactly one key.
  nlohmann::ordered_json confirm_target;
  if (const auto* doc = std::get_if<WriteTarget::Document>(&target.form)) {
    target_json["baseRevision"] = doc->base_revision;
    target_json["documentId"] = doc->document_id;
    confirm_target["documentId"] = doc->document_id;
  } else {
    const auto& file = std::get<WriteTarget::File>(target.form);
    target_json["name"] = file.name;
    target_json["parent"] = file.parent;
  }
  // Key order matters: operation, size, target here, and operation, target, uploadId in the
  // confirm body. A new key has to be inserted at its sorted place.
  nlohmann::ordered_json begin;
  begin["operation"] = operation.to_lower();
  begin["size"] = size;
  begin["target"] = std::move(target_json);
  auto request = base::http::Request::post(route("/desktop/v1/writes"));
  authorize(request, credential).json(base::json::write_compact(begin));
  auto answer = exchange(std::move(request), Mapping::write);
  if (!answer) return std::unexpected(answer.error());
  auto intent = read_json<Intent>(answer->body);
  if (!intent) return std::unexpected(intent.error());
  const WriteResult intended{intent->document_id, intent->version_id};
  // With no upload in the intent the write ends here, successfully, without a PUT or a confirm.
  if (!intent->upload) return intended;

  const Upload& upload = *intent->upload;
  // Unlike the base given to create, an upload URL may have a path and a query. Both tests are
  // needed, since valid_url does not parse.
  if (!valid_url(upload.url) || !base::url::parse(upload.url)) return std::unexpected(Error::invalid_data());
  if (auto s = check(); !s) return std::unexpected(s.error());
  auto file = base::file::open(path, O_RDONLY);
  if (!file) return std::unexpected(Error::local(base::os_error_text(file.error())));
  // No Authorization header is added, so the session credential is not sent to the upload URL.
  auto put = base::http::Request::put(upload.url);
  // Both headers are added as given, never merged.
  put.header("Content-Type", upload.content_type)
      .header(upload.precondition_header, upload.precondition_value)
      .upload_file(file->get(), size);
  auto sent = exchange(std::move(put));
  // Closes the file as soon as the transfer is over, before the confirm request; it has to stay
  // open while exchange reads from its descriptor.
  file->reset();
  // A 412 means the upload's precondition did not hold. It is let through so that the confirm step
  // settles the outcome; every other failure ends the write.
  if (!sent && !(sent.error().kind == Error::Kind::Status && sent.error().status == 412))
    return std::unexpected(sent.error());

  if (auto s = check(); !s) return std::unexpected(s.error());
  if (std::holds_alternative<WriteTarget::File>(target.form)) confirm_target["caseId"] = intent->case_id.to_lower();
  nlohmann::ordered_json confirm;
  confirm["operation"] = operation.to_lower();
  confirm["target"] = std::move(confirm_target);
  confirm["uploadId"] = intent->upload_id.to_lower();
  auto confirmed = post_write(credential, confirm);
  if (!confirmed) return std::unexpected(confirmed.error());
  // The confirmed document and version must be the ones the intent promised; a mismatch is
  // reported as InvalidData, even though the server answered with success.
  if (!(*confirmed == intended)) return std::unexpected(Error::invalid_data());
  return *confirmed;
}

// An answer without a revision is still a success, with Access::revision left empty, so callers
// must tell that apart from an error.
Result<Access> Api::recovery_revision(const std::string& credential, const QueryPairs& query) const {
  auto request = base::http::Request::get(route("/desktop/v1/recovery") + "?" + base::url::form_encode(query));
  authorize(request, credential).timeouts({.total = options_.session_timeout});
  auto answer = exchange(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return read_json<Access>(answer->body);
}

}  // namespace kestrova::desktop_sync::api
