#pragma once
// The API server's side of the write protocol on an ApiFake: announce
// ("writes"), the upload PUT ("/upload?id=..."), confirm ("writes/confirm"),
// "folders" and "metadata". Like the real server it is idempotent per
// operation id: announcing the same operation again gives the same upload and
// version, a second PUT of an upload already stored is answered 412 (its
// precondition "If-None-Match: *" fails), and a folder is made once. Answers
// scripted on the ApiFake for a path come first, so faults are scripted there.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/api_fake.hpp"

namespace kestrova::testing {

class FakeWriteServer {
 public:
  struct Version {
    std::string operation;  // as announced
    std::string uploadId;   // lower case
    std::string documentId;
    std::string versionId;
    std::string caseId;
    int64_t size = 0;
    std::string content;  // what the upload stored
    bool uploaded = false;
    int confirmations = 0;
  };

  explicit FakeWriteServer(ApiFake& api);

  // One entry per announced operation, in announcement order.
  std::vector<Version> versions() const;
  // PUTs that stored content (a 412 stores nothing).
  int stored_uploads() const;
  std::map<std::string, std::string> folders() const;  // operation -> id

  // Announcements answer without an upload when false.
  void needs_upload(bool yes);
  // The upload URL handed out; "{id}" is replaced by the upload id.
  void upload_url(std::string pattern);

 private:
  ApiAnswer announce(const ApiRequest& r);
  ApiAnswer upload(const ApiRequest& r);
  ApiAnswer confirm(const ApiRequest& r);
  ApiAnswer folder(const ApiRequest& r);
  ApiAnswer metadata(const ApiRequest& r);

  mutable std::mutex mutex_;
  std::vector<Version> versions_;
  std::map<std::string, std::string> folders_;
  int stored_ = 0;
  int metadata_versions_ = 0;
  bool needs_upload_ = true;
  std::string upload_url_;
};

}  // namespace kestrova::testing
