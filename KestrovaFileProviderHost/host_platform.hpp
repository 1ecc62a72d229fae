#pragma once
// Everything the host asks of its platform, behind one process-wide seam:
// bundle settings, the secret store, group containers, the file-provider
// domain manager, the HTTP transport, the system log and the clock.
// Production fills it with the Linux layers on first use; tests install
// their own before calling the C entries.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KestrovaFileProviderHost/sync_failure.hpp"
#include "base/http.hpp"
#include "platform/secret_store.hpp"
#include "platform/system_log.hpp"

namespace kestrova::host {

// ---- bundle settings --------------------------------------------------
struct BundleValue {
  enum class Kind { absent, string, other };
  Kind kind = Kind::absent;
  std::string text;

  static BundleValue string(std::string s) { return {Kind::string, std::move(s)}; }
  static BundleValue other() { return {Kind::other, {}}; }
};

class BundleSettings {
 public:
  virtual ~BundleSettings() = default;
  virtual BundleValue value(std::string_view key) const = 0;
};

inline constexpr const char* kDomainKey = "KestrovaSyncDomain";
inline constexpr const char* kKeychainGroupKey = "KestrovaSyncKeychainGroup";
inline constexpr const char* kKeychainServiceKey = "KestrovaSyncKeychainService";
inline constexpr const char* kAppGroupKey = "KestrovaSyncAppGroup";

// ---- group containers ---------------------------------------------------
class GroupContainers {
 public:
  virtual ~GroupContainers() = default;
  virtual std::optional<std::filesystem::path> container(const std::string& group) = 0;
};

// ---- file-provider domains --------------------------------------------------
inline constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";

struct Domain {
  std::string identifier;
  std::string displayName;
  bool operator==(const Domain&) const = default;
};

class DomainHandle {
 public:
  virtual ~DomainHandle() = default;
  virtual Status signal(const std::string& container) = 0;
  virtual Result<std::filesystem::path> userVisiblePath(const std::string& item) = 0;
};

class DomainManager {
 public:
  virtual ~DomainManager() = default;
  virtual Result<std::vector<Domain>> domains() = 0;
  virtual Status add(const Domain& domain) = 0;
  virtual Status remove(const Domain& domain) = 0;
  // nullptr: the system gives no manager for the domain.
  virtual std::shared_ptr<DomainHandle> manager(const Domain& domain) = 0;
};

// ---- HTTP ---------------------------------------------------------------------
// What the status table needs of an answer.
struct HttpResponse {
  bool is_http = true;
  long status = 0;
};

// The host's one HTTP session: nothing stored, no cookies, redirects never
// followed, https only, 30 s without progress or 180 s in all end a request.
base::http::ClientOptions host_http_options();
std::shared_ptr<const base::http::Client> make_host_http_client(std::string extra_roots_pem = {});

// ---- clock --------------------------------------------------------------------
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
};

struct HostPlatform {
  std::shared_ptr<BundleSettings> bundle;
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<GroupContainers> containers;
  std::shared_ptr<DomainManager> domains;
  std::shared_ptr<const base::http::Client> http;
  std::shared_ptr<const platform::SystemLog> log;  // category "host"
  std::shared_ptr<Clock> clock;
};

// The installed platform; the Linux one on first use. Each call gives a
// snapshot, so an operation keeps one consistent set even if a test swaps it.
std::shared_ptr<const HostPlatform> platform();
// Replaces the platform (tests). Empty fields are taken from the Linux one.
void install_platform(HostPlatform replacement);

// The Linux layers.
HostPlatform linux_platform();
// Fills what `p` leaves empty with this system's layers. Defined beside those
// layers (linux/), which include this header, never the other way round.
HostPlatform with_system_layers(HostPlatform p);

}  // namespace kestrova::host
