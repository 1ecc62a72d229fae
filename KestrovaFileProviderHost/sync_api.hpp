#pragma once
// The host's client of the product's API server: listing a container page by
// page, a document's ancestors and downloading content; and the write
// protocol (announce, upload, confirm), folder creation and metadata changes.
// It keeps no state and never retries: the write ledger decides that.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KestrovaFileProviderHost/host_platform.hpp"
#include "KestrovaFileProviderHost/sync_grant.hpp"
#include "KestrovaFileProviderHost/sync_item.hpp"
#include "KestrovaFileProviderHost/sync_write_records.hpp"

namespace kestrova::host {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// A listing that needs more pages than this is refused: a server that keeps
// alternating cursors must not hold the caller for ever.
inline constexpr size_t kMaxListingPages = 10000;

class SyncAPI {
 public:
  explicit SyncAPI(SyncGrant grant) : grant_(std::move(grant)) {}
  const SyncGrant& grant() const { return grant_; }

  // The container's new listing; `since` is never changed. A 409 anywhere
  // restarts once from an empty listing without a checkpoint.
  Result<SyncListing> list(const std::string& container, const std::optional<SyncListing>& since) const;
  Result<std::vector<std::string>> ancestors(const std::string& document) const;
  // Fetches the item's content without the credential and moves it to
  // `destination`, which must not exist yet.
  Status download(const SyncItem& item, const std::filesystem::path& destination) const;

  // Announces the staged write, uploads `bytes` when the server asks for it
  // and confirms; the confirmed result is returned as received.
  Result<SyncWriteResult> write(const StagedWrite& staged, const std::filesystem::path& bytes) const;
  // The new folder's identifier, as the server gave it.
  Result<std::string> createFolder(const StagedWrite& staged) const;
  Result<SyncMetadataResult> changeMetadata(const SyncMetadataTarget& target, const std::string& operation) const;

  // https only, no user name, password or fragment; tested on the raw text.
  static bool transportAllowed(std::string_view url);
  static Status validate(const HttpResponse& response);

  // The request URL: "desktop/v1/" + endpoint appended to the origin's path,
  // then the query, every byte but the unreserved ones percent-encoded.
  static std::optional<std::string> endpoint_url(std::string_view origin, std::string_view endpoint,
                                                 const QueryItems& query);

 private:
  Result<Json> get(std::string_view endpoint, const QueryItems& query) const;
  // POST of a JSON body to "desktop/v1/" + endpoint under the current grant;
  // 401 is unauthorized, any other status outside 2xx writeStatus(status).
  Result<Json> post(std::string_view endpoint, const Json& body) const;
  // Sends and keeps the (bounded) body; the answer as the status table sees it.
  Result<HttpResponse> exchange(const base::http::Request& request, std::string& body) const;
  Result<SyncListing> pages(const std::string& container, const std::optional<SyncListing>& since) const;

  SyncGrant grant_;
};

std::string percent_encode_query(std::string_view text);

namespace detail {
// The page limit in force; tests lower it.
inline size_t max_listing_pages = kMaxListingPages;
// Projection locks this thread holds: a request made while one is held is a
// programming fault.
inline thread_local int projection_locks_held = 0;
}  // namespace detail

}  // namespace kestrova::host
