// A child process stages a write and replays it, and is killed (SIGKILL) at
// one step of staging, applying or completing; the restarted side stages the
// same change again (as the extension does with a change whose staging never
// returned) and replays until the write is done. Nothing may be lost, and the
// server may hold only one version of it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.hpp"
#include "KestrovaFileProviderHost/write_steps.hpp"
#include "tests/host/ledger_fixture.hpp"

namespace kestrova::host::test {
namespace {

namespace fs = std::filesystem;

std::string kill_at;
int renames = 0;

void kill_at_step(std::string_view step) {
  if (step == kill_at) ::raise(SIGKILL);
}
void kill_at_rename() {
  if (kill_at == "rename#" + std::to_string(++renames)) ::raise(SIGKILL);
}

// Every point after which a crash leaves something behind; the renames are
// the atomic replaces (the staged record, the revision marker, the finished
// record), killed after their temporary file is written.
const char* const kSteps[] = {
    "stage.copied",   "stage.claimed",   "rename#1",     "stage.recorded", "stage.moved",
    "apply.claimed",  "write.announced", "write.uploaded", "apply.sent",   "rename#2",
    "complete.marked", "rename#3",       "complete.saved",
};

using LedgerCrashTest = LedgerFixture;

TEST_F(LedgerCrashTest, AKillAtAnyStepLosesNothingAndUploadsOnce) {
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    // Each step on a document of its own.
    const std::string doc = std::string("doc-") + step;
    const std::string content = std::string("content of ") + step;
    const fs::path file = local(content, std::string("crash-") + step);
    const SyncWriteTarget target = SyncWriteTarget::newVersion(doc, "rev-1");
    const int uploads_before = server->stored_uploads();
    const size_t versions_before = server->versions().size();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      kill_at = step;
      renames = 0;
      testing::write_step = kill_at_step;
      base::file::testing::before_rename = kill_at_rename;
      SyncWriteLedger own;
      if (own.stage(grant(), target, "local", file, "brief.pdf", std::nullopt)) (void)own.replay(grant());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was not reached";

    auto staged = ledger.stage(grant(), target, "local", file, "brief.pdf", std::nullopt);
    ASSERT_TRUE(staged);
    for (int round = 0; round < 3 && !SyncWriteLedger::read(staged->location)->result; ++round) {
      (void)ledger.replay(grant());
      clock->advance(std::chrono::seconds(64));
    }
    const StagedWrite done = *SyncWriteLedger::read(staged->location);
    ASSERT_TRUE(done.result);
    // A kill between the finished record and the removal of its content
    // leaves that content behind; nothing reads it again.
    if (std::string_view(step) != "complete.saved") EXPECT_FALSE(fs::exists(staged->location / "bytes"));

    const auto versions = server->versions();
    ASSERT_EQ(versions.size(), versions_before + 1);
    const auto& v = versions.back();
    EXPECT_EQ(v.operation, done.operation);
    EXPECT_EQ(v.content, content);
    EXPECT_EQ(*done.result, (SyncWriteResult{doc, v.versionId}));
    EXPECT_EQ(server->stored_uploads(), uploads_before + 1);
    auto left = ledger.recoveries(grant());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }
}

}  // namespace
}  // namespace kestrova::host::test
