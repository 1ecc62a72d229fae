// The write side of SyncAPI.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KestrovaFileProviderHost/sync_api.hpp"
#include "KestrovaFileProviderHost/sync_store.hpp"
#include "KestrovaFileProviderHost/write_steps.hpp"
#include "base/file.hpp"
#include "base/text.hpp"

namespace kestrova::host {
namespace {

// The server's upload instruction.
struct Upload {
  std::string url;
  std::string contentType;
  std::string preconditionHeader;
  std::string preconditionValue;
};

// The server's answer to an announced write. Without upload no content is wanted, and the document
// and version identifiers are already the result.
struct Intent {
  std::string uploadId;  // upper case
  std::string documentId;
  std::string versionId;
  std::string caseId;
  std::optional<Upload> upload;
};

Result<Intent> decode_intent(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  Intent intent;
  auto upload_id = json_read::uuid(value, "uploadId");
  if (!upload_id) return fail(upload_id.error());
  intent.uploadId = std::move(*upload_id);
  // Each pair holds a pointer to a member of intent, so the loop fills the fields in place; the
  // first text that cannot be read fails the whole intent.
  for (auto [key, field] : {std::pair{"documentId", &intent.documentId}, std::pair{"versionId", &intent.versionId},
                            std::pair{"caseId", &intent.caseId}}) {
    auto text = json_read::string(value, key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  // An upload of null means the same as none, but any other value that is not an object is
  // corrupt.
  if (auto it = value.find("upload"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return fail(corrupt_data());
    Upload u;
    for (auto [key, field] : {std::pair{"url", &u.url}, std::pair{"contentType", &u.contentType},
                              std::pair{"preconditionHeader", &u.preconditionHeader},
                              std::pair{"preconditionValue", &u.preconditionValue}}) {
      auto text = json_read::string(*it, key);
      if (!text) return fail(text.error());
      *field = std::move(*text);
    }
    // Only the form of the URL is tested here; write applies the https rule before it uses it.
    if (!is_url_text(u.url)) return fail(corrupt_data());
    intent.upload = std::move(u);
  }
  return intent;
}

// Transport-kind failures of the upload that happen before anything is sent.
HostError upload_file_error(int err) {
  // Every errno but ENOENT becomes fileReadUnknown, including the EINVAL that write passes for
  // something that is not a regular file.
  return HostError::cocoa(err == ENOENT ? cocoa::fileReadNoSuchFile : cocoa::fileReadUnknown);
}

}  // namespace

// Unlike validate, this keeps the number of a refused status so that callers can tell them apart:
// 403 comes back as writeStatus 403 and 409 as writeStatus 409, not as resnapshot. Only 401 means
// unauthorized.
Result<Json> SyncAPI::post(std::string_view endpoint, const Json& body) const {
  auto url = endpoint_url(grant_.origin, endpoint, {});
  if (!url || !transportAllowed(*url)) return fail(SyncFailure::unauthorized);
  // The grant is looked up for each post, so a write of several steps stops at the next one once
  // its grant is no longer current.
  if (auto s = SyncStore::requireCurrent(grant_); !s) return fail(s.error());
  std::string answer;
  auto response = exchange(base::http::Request::post(*url)
                               .sensitive_header("Authorization", "Bearer " + grant_.credential)
                               .json(dump_json(body)),
                           answer);
  if (!response) return fail(response.error());
  if (!response->is_http) return fail(SyncFailure::invalidResponse);
  if (response->status == 401) return fail(SyncFailure::unauthorized);
  if (response->status < 200 || response->status > 299)
    return fail(SyncFailure::writeStatus, static_cast<int>(response->status));
  return parse_json(answer);
}

// Runs announce, upload and confirm in that order, since the upload needs the URL from the
// announcement and the confirmation needs its uploadId. A failure at any step returns at once,
// without undoing the earlier ones.
Result<SyncWriteResult> SyncAPI::write(const StagedWrite& staged, const std::filesystem::path& bytes) const {
  // The size is both announced to the server and given to the upload, so a write without one ends
  // before any request.
  if (!staged.size) return fail(SyncFailure::invalidResponse);
  const Json begin{{"operation", staged.operation}, {"target", staged.target.to_json()}, {"size", *staged.size}};
  auto announced = post("writes", begin);
  if (!announced) return fail(announced.error());
  auto intent = decode_intent(*announced);
  if (!intent) return fail(intent.error());
  reached("write.announced");
  if (!intent->upload) return SyncWriteResult{intent->documentId, intent->versionId};

  const Upload& upload = *intent->upload;
  if (!transportAllowed(upload.url)) return fail(SyncFailure::unauthorized);
  // The upload does not pass through post, so the grant is tested here again before any content
  // leaves.
  if (auto s = SyncStore::requireCurrent(grant_); !s) return fail(s.error());
  // O_NOFOLLOW refuses a symbolic link as the last path component. The type test and the upload
  // then use this one descriptor, so replacing the path meanwhile does not change what is sent.
  auto file = base::file::open(bytes, O_RDONLY | O_NOFOLLOW);
  if (!file) return fail(upload_file_error(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(upload_file_error(EINVAL));
  // No credential goes with the content. A precondition header named like
  // the content type replaces it; framing names, ill-formed names and values
  // the client refuses before sending, and the file must still have the
  // recorded size.
  base::http::Request put = base::http::Request::put(upload.url);
  if (!base::text::equals_ignore_ascii_case(upload.preconditionHeader, "Content-Type"))
    put.header("Content-Type", upload.contentType);
  put.header(upload.preconditionHeader, upload.preconditionValue);
  put.upload_file(file->get(), static_cast<uint64_t>(*staged.size));
  std::string ignored;
  auto response = exchange(put, ignored);
  if (!response) return fail(response.error());
  // 412, the answer to a failed precondition, goes on to the confirmation like a success, leaving
  // the result to the server; validate would have made it invalidResponse.
  if (!(response->is_http && response->status == 412)) {
    if (auto s = validate(*response); !s) return fail(s.error());
  }
  reached("write.uploaded");

  // The confirmation names the existing document when the staged target has one, and otherwise the
  // case that the announcement gave.
  Json target = Json::object();
  if (staged.target.documentId)
    target["documentId"] = *staged.target.documentId;
  else
    target["caseId"] = intent->caseId;
  auto confirmed =
      post("writes/confirm", Json{{"operation", staged.operation}, {"uploadId", intent->uploadId}, {"target", target}});
  if (!confirmed) return fail(confirmed.error());
  return SyncWriteResult::from_json(*confirmed);
}

Result<std::string> SyncAPI::createFolder(const StagedWrite& staged) const {
  // Both are dereferenced below, so a staged write without a parent or a name is refused before
  // any request.
  if (!staged.target.parent || !staged.target.name) return fail(SyncFailure::invalidResponse);
  auto created = post("folders", Json{{"operation", staged.operation},
                                      {"parent", *staged.target.parent},
                                      {"name", *staged.target.name}});
  if (!created) return fail(created.error());
  if (!created->is_object()) return fail(corrupt_data());
  return json_read::string(*created, "id");
}

Result<SyncMetadataResult> SyncAPI::changeMetadata(const SyncMetadataTarget& target,
                                                   const std::string& operation) const {
  Json body = target.to_json();
  // Added after to_json, so it replaces an operation member if the target wrote one.
  body["operation"] = upper_ascii(operation);
  auto changed = post("metadata", body);
  if (!changed) {
    // post gives refused statuses as writeStatus with the number: 409 becomes a metadata conflict
    // and 400 an invalid file name, while others, such as 500, pass through unchanged.
    const HostError& e = changed.error();
    if (e.is(SyncFailure::writeStatus) && e.status == 409) return fail(SyncFailure::metadataConflict);
    if (e.is(SyncFailure::writeStatus) && e.status == 400) return fail(HostError::cocoa(cocoa::fileWriteInvalidFileName));
    return fail(e);
  }
  return SyncMetadataResult::from_json(*changed);
}

}  // namespace kestrova::host
