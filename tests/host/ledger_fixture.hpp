#pragma once
// The host fixture with a stored grant, the server's write side and a
// ledger of the test's own, plus helpers that stage local files.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "KestrovaFileProviderHost/sync_write_ledger.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/host/host_fixture.hpp"
#include "tests/support/api_fake_writes.hpp"

namespace kestrova::host::test {

using kestrova::testing::read_text;

inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

class LedgerFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    store_grant(grant());
    server = std::make_unique<kestrova::testing::FakeWriteServer>(*api);
    std::filesystem::create_directory(root / "local");
  }

  // A local file with `content`, as the extension hands it over.
  std::filesystem::path local(const std::string& content, const std::string& name = "file") {
    const auto p = root / "local" / name;
    spit(p, content);
    return p;
  }

  StagedOperation stage(const SyncWriteTarget& target, const std::optional<std::string>& content,
                        const std::string& identity = "local-1",
                        const std::optional<std::string>& name = "brief.pdf",
                        const std::optional<std::string>& caseId = std::nullopt) {
    std::optional<std::filesystem::path> contents;
    if (content) contents = local(*content, "staged-" + std::to_string(++files_));
    auto staged = ledger.stage(grant(), target, identity, contents, name, caseId);
    EXPECT_TRUE(staged) << (staged ? "" : staged.error().domain + " " + std::to_string(staged.error().code));
    return staged ? std::move(*staged) : StagedOperation{};
  }
  StagedOperation stage_version(const std::string& content, const std::string& identity = "local-1") {
    return stage(SyncWriteTarget::newVersion("doc-1", "rev-1"), content, identity);
  }

  StagedWrite record(const StagedOperation& op) const { return *SyncWriteLedger::read(op.location); }
  std::filesystem::path scope_dir() const {
    return container / "writes" / SyncWriteLedger::hash(grant().scope());
  }
  // Puts another grant of the same account in the store.
  void renew_credential() { store_grant(grant("tok-2")); }

  SyncWriteLedger ledger;
  std::unique_ptr<kestrova::testing::FakeWriteServer> server;

 private:
  int files_ = 0;
};

inline HostError write_status(int status) { return HostError::sync(SyncFailure::writeStatus, status); }

}  // namespace kestrova::host::test
