/*
 * Builds a fresh set of fakes for each test and installs them as the host's platform. SetUp
 * creates the folder, fills the fakes and calls install(), which copies the shared pointers into a
 * HostPlatform. A test can therefore change a fake's contents at any time, but after it replaces a
 * pointer such as `http` or `domain_manager` it must call install() again. The grant helpers
 * build, store and read back a grant under the same secret entry that the bundle values name.
 */
#pragma once
// A fixture that installs the fakes of the host's platform layers with a
// temporary group container and the fake API server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KestrovaFileProviderHost/host_platform.hpp"
#include "KestrovaFileProviderHost/sync_grant.hpp"
#include "tests/host/host_fakes.hpp"
#include "tests/support/api_fake.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace kestrova::host::test {

// Both ids are in lower case here. grant() turns them to upper case while grant_json() leaves them
// as they are, so the two differ in spelling.
inline const char* kTenant = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
inline const char* kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Installs the fakes over a fresh temporary container and a fresh fake
// server for each test.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kestrova-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    container = root / "group";
    std::filesystem::create_directory(container);
    bundle = std::make_shared<MapBundle>();
    bundle->values = {{kKeychainGroupKey, BundleValue::string("test.group")},
                      {kKeychainServiceKey, BundleValue::string("test.service")},
                      {kAppGroupKey, BundleValue::string("group.test")}};
    secrets = std::make_shared<kestrova::testing::MemorySecretStore>();
    containers = std::make_shared<FixedContainers>();
    containers->dir = container;
    domains = std::make_shared<RecordingDomains>();
    log_sink = std::make_shared<base::log::CaptureSink>();
    api = std::make_unique<kestrova::testing::ApiFake>();
    install();
  }

  void TearDown() override {
    // With an error code remove_all does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void install() {
    HostPlatform p;
    p.bundle = bundle;
    p.secrets = secrets;
    p.containers = containers;
    p.domains = domain_manager ? domain_manager : std::shared_ptr<DomainManager>(domains);
    // The default client is built from the fake server's certificate, so `api` must exist before
    // install() is called.
    p.http = http ? http : make_host_http_client(api->ca_pem());
    p.log = std::make_shared<const platform::SystemLog>("host", log_sink);
    p.clock = clock;
    install_platform(p);
  }

  SyncGrant grant(const std::string& credential = "tok-1") const {
    return SyncGrant{api->origin(), upper(kTenant), upper(kUser), credential};
  }
  std::string grant_json(const std::string& credential = "tok-1") const {
    // The values are joined without JSON escaping, so a credential with a quote or backslash would
    // give broken text.
    return std::string("{\"credential\":\"") + credential + "\",\"tenantId\":\"" + kTenant + "\",\"userId\":\"" +
           kUser + "\",\"origin\":\"" + api->origin() + "\"}";
  }
  // Service and group repeat the bundle values from SetUp; if they differed, the tests and the
  // host would use different entries.
  static platform::SecretEntry grant_entry() { return *platform::open_secret_entry("test.service", "active", "test.group"); }
  void store_grant(const SyncGrant& g) { secrets->put_raw(grant_entry(), g.encode()); }
  std::optional<std::string> stored_grant_text() const { return secrets->peek(grant_entry()); }

  static std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::filesystem::path root, container;
  std::shared_ptr<MapBundle> bundle;
  std::shared_ptr<kestrova::testing::MemorySecretStore> secrets;
  std::shared_ptr<FixedContainers> containers;
  std::shared_ptr<RecordingDomains> domains;
  std::shared_ptr<DomainManager> domain_manager;  // replaces `domains` when set
  std::shared_ptr<base::log::CaptureSink> log_sink;
  // The messages of the host's system-log records so far.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& r : log_sink->records()) out.push_back(r.message);
    return out;
  }
  std::unique_ptr<kestrova::testing::ApiFake> api;
  std::shared_ptr<const base::http::Client> http;  // replaces the default when set
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// An item as the server lists it.
inline std::string item_json(const std::string& id, const std::string& parent, const std::string& name,
                             bool directory, const std::string& extra = "") {
  // Nothing is escaped, so the arguments must be plain text. `extra` is added just before the
  // closing brace and has to bring its own leading comma.
  std::string j = "{\"id\":\"" + id + "\",\"parent\":\"" + parent + "\",\"name\":\"" + name +
                  "\",\"kind\":\"" + (directory ? "folder" : "document") +
                  "\",\"modifiedAt\":\"2025-07-01T12:00:00Z\",\"available\":true";
  // Folders carry neither a revision nor a size.
  if (!directory) j += ",\"revision\":\"r1\",\"size\":3";
  j += extra + "}";
  return j;
}

}  // namespace kestrova::host::test
