/*
 * Plays the server in a document write: an announcement creates or finds a version, a PUT fills it
 * and a confirmation closes it. The constructor hooks one handler per step into the ApiFake, and
 * all of them share the version list, folder map and counters under one mutex. Versions are found
 * by operation id when announcing and confirming, and by upload id when uploading. Folder and
 * metadata requests stand apart from that sequence.
 */
#include "tests/support/api_fake_writes.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace kestrova::testing {
namespace {

using nlohmann::json;

// Lower case matters: confirm lowers the id it receives and compares it with the stored one as it
// stands.
std::string new_id() { return base::Uuid::create_v4()->to_lower(); }

std::string query_value(const ApiRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.query)
    if (k == name) return v;
  return {};
}

ApiAnswer problem(int status) { return ApiAnswer::json("{}", status); }

}  // namespace

FakeWriteServer::FakeWriteServer(ApiFake& api) : upload_url_(api.origin() + "/upload?id={id}") {
  // The handlers keep a pointer to this object, so it must live as long as the ApiFake can still
  // receive requests.
  api.on("/desktop/v1/writes", [this](const ApiRequest& r) { return announce(r); });
  api.on("/upload", [this](const ApiRequest& r) { return upload(r); });
  api.on("/desktop/v1/writes/confirm", [this](const ApiRequest& r) { return confirm(r); });
  api.on("/desktop/v1/folders", [this](const ApiRequest& r) { return folder(r); });
  api.on("/desktop/v1/metadata", [this](const ApiRequest& r) { return metadata(r); });
}

std::vector<FakeWriteServer::Version> FakeWriteServer::versions() const {
  std::lock_guard l(mutex_);
  return versions_;
}

int FakeWriteServer::stored_uploads() const {
  std::lock_guard l(mutex_);
  return stored_;
}

std::map<std::string, std::string> FakeWriteServer::folders() const {
  std::lock_guard l(mutex_);
  return folders_;
}

void FakeWriteServer::needs_upload(bool yes) {
  std::lock_guard l(mutex_);
  needs_upload_ = yes;
}

void FakeWriteServer::upload_url(std::string pattern) {
  std::lock_guard l(mutex_);
  upload_url_ = std::move(pattern);
}

ApiAnswer FakeWriteServer::announce(const ApiRequest& r) {
  if (r.method != "POST") return problem(405);
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends in the 400 below.
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("operation") || !body.contains("target") || !body.contains("size"))
    return problem(400);
  const std::string operation = base::text::ascii_lower(body["operation"].get<std::string>());
  const json& target = body["target"];
  std::lock_guard l(mutex_);
  // Points into versions_. It stays valid because the only push_back comes before it is set again,
  // and the lock is held throughout.
  Version* v = nullptr;
  for (Version& known : versions_)
    if (base::text::ascii_lower(known.operation) == operation) v = &known;
  if (!v) {
    Version fresh;
    // Kept in the spelling of the first announcement; comparisons lower both sides, so a repeat in
    // other letter case finds the same version.
    fresh.operation = body["operation"].get<std::string>();
    fresh.uploadId = new_id();
    fresh.documentId = target.contains("documentId") ? target["documentId"].get<std::string>() : new_id();
    fresh.versionId = new_id();
    // Derived from the parent, so it can be predicted: parent "folder:9" gives "case-of-folder:9".
    // Without a parent it is a random id.
    fresh.caseId = target.contains("parent") ? "case-of-" + target["parent"].get<std::string>() : new_id();
    fresh.size = body["size"].get<int64_t>();
    versions_.push_back(std::move(fresh));
    v = &versions_.back();
  }
  json intent{{"uploadId", v->uploadId}, {"documentId", v->documentId}, {"versionId", v->versionId},
              {"caseId", v->caseId}};
  if (needs_upload_) {
    std::string url = upload_url_;
    // The pattern must contain "{id}". If it does not, find returns npos and replace throws
    // std::out_of_range.
    url.replace(url.find("{id}"), 4, v->uploadId);
    intent["upload"] = {{"url", url},
                        {"contentType", "application/octet-stream"},
                        {"preconditionHeader", "If-None-Match"},
                        {"preconditionValue", "*"}};
  } else {
    // Counts as uploaded at once, as confirm refuses a version that is not.
    v->uploaded = true;
  }
  return ApiAnswer::json(intent.dump());
}

ApiAnswer FakeWriteServer::upload(const ApiRequest& r) {
  if (r.method != "PUT") return problem(405);
  const std::string id = query_value(r, "id");
  std::lock_guard l(mutex_);
  for (Version& v : versions_) {
    if (v.uploadId != id) continue;
    // Only a PUT that carries the precondition is refused. One without it replaces the content and
    // is counted again.
    if (v.uploaded && r.header("If-None-Match") == "*") return problem(412);
    v.content = r.body;
    v.uploaded = true;
    ++stored_;
    return ApiAnswer::json("", 201);
  }
  return problem(404);
}

ApiAnswer FakeWriteServer::confirm(const ApiRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("operation") || !body.contains("uploadId")) return problem(400);
  const std::string operation = base::text::ascii_lower(body["operation"].get<std::string>());
  const std::string upload = base::text::ascii_lower(body["uploadId"].get<std::string>());
  std::lock_guard l(mutex_);
  for (Version& v : versions_) {
    if (base::text::ascii_lower(v.operation) != operation) continue;
    // A known operation with the wrong upload id, or one not uploaded yet, is a conflict (409); an
    // unknown operation is a 404.
    if (v.uploadId != upload || !v.uploaded) return problem(409);
    // Confirming again succeeds with the same ids, and the count lets a test see the repeats.
    ++v.confirmations;
    return ApiAnswer::json(json{{"documentId", v.documentId}, {"versionId", v.versionId}}.dump());
  }
  return problem(404);
}

ApiAnswer FakeWriteServer::folder(const ApiRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("operation") || !body.contains("parent") || !body.contains("name"))
    return problem(400);
  const std::string operation = base::text::ascii_lower(body["operation"].get<std::string>());
  std::lock_guard l(mutex_);
  // try_emplace keeps an existing entry, so a repeated operation gets its first folder id back and
  // the new one is dropped. Name and parent must be present but are not stored.
  auto [it, fresh] = folders_.try_emplace(operation, "folder:" + new_id());
  return ApiAnswer::json(json{{"id", it->second}}.dump());
}

// Echoes the item and parent and stores nothing but a counter. Each accepted request gets the next
// version, "m1" and then "m2", even when it repeats an earlier one.
ApiAnswer FakeWriteServer::metadata(const ApiRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("item") || !body.contains("parent")) return problem(400);
  std::lock_guard l(mutex_);
  return ApiAnswer::json(json{{"id", body["item"]},
                              {"name", body.value("name", std::string("unchanged"))},
                              {"parent", body["parent"]},
                              {"metadataVersion", "m" + std::to_string(++metadata_versions_)}}
                             .dump());
}

}  // namespace kestrova::testing
