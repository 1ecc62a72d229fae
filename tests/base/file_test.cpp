// Durable replacing writes: the target holds the old or the new content
// whole, nothing is left beside it on failure, and a crash's leftovers go
// with the next write under the writers' lock.
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace base::file {
namespace {

namespace fsys = std::filesystem;
using kestrova::testing::TempDirTest;

class FileTest : public TempDirTest {
 protected:
  // Sorted because a directory iterator promises no order. Hidden names are listed too, so a
  // forgotten temporary shows up in the comparison.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed read gives a marker text, so the comparison fails with a readable message.
  std::string text(const fsys::path& p) const { return read_file(p).value_or("<unreadable>"); }
};

TEST_F(FileTest, WriteDurablyReplacesWithTheCallersModeAndLeavesOnlyTheTarget) {
  const fsys::path target = root_ / "values.json";
  // The mask is fixed so that the result does not depend on the caller's shell. 022 takes no bit
  // from 0640, and the second write has to keep that mode as well.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_durably(target, "first", {.mode = 0640}));
  ASSERT_TRUE(write_durably(target, "second", {.mode = 0640}));
  ::umask(old_mask);
  EXPECT_EQ(text(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"values.json"});
}

TEST_F(FileTest, APlantedLinkAtTheTargetIsReplacedNotFollowed) {
  const fsys::path victim = root_ / "victim";
  ASSERT_TRUE(write_durably(victim, "keep"));
  // The write must replace the directory entry. Opening the target for writing instead would
  // follow the link and overwrite "keep".
  fsys::create_symlink(victim, root_ / "target");
  ASSERT_TRUE(write_durably(root_ / "target", "new"));
  EXPECT_EQ(text(victim), "keep");
  EXPECT_FALSE(fsys::is_symlink(root_ / "target"));
  EXPECT_EQ(text(root_ / "target"), "new");
}

TEST_F(FileTest, FailuresLeaveNoTemporaryBehind) {
  struct Case {
    const char* what;
    fsys::path target;
    DurableOptions options;
    int error;
  };
  fsys::create_directory(root_ / "folder");
  ASSERT_TRUE(write_durably(root_ / "taken", "old"));
  // Each case fails for its own reason, and the caller must get the plain errno value for it.
  const Case cases[] = {
      {"no such folder", root_ / "missing/file", {}, ENOENT},
      {"a folder at the target", root_ / "folder", {}, EISDIR},
      {"no replacing asked", root_ / "taken", {.replace = false}, EEXIST},
  };
  for (const Case& c : cases) {
    auto r = write_durably(c.target, "data", c.options);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(text(root_ / "taken"), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "taken"}));
  // The listing above covers just the top folder, so a temporary put inside "folder" needs this
  // second look.
  EXPECT_TRUE(fsys::is_empty(root_ / "folder"));
}

TEST_F(FileTest, AnUncommittedFileTakesItsTemporaryWithIt) {
  {
    auto file = DurableFile::create(root_ / "download.pdf");
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), "half"));
    // The temporary lives as long as the DurableFile. Leaving the block without commit removes it,
    // and the target name never appears.
    EXPECT_TRUE(fsys::exists(file->temporary()));
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(FileTest, TwoOpenWritesOfOneTargetNeverShareATemporary) {
  const fsys::path target = root_ / "doc.pdf";
  auto a = DurableFile::create(target);
  auto b = DurableFile::create(target);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->temporary(), b->temporary());
  ASSERT_TRUE(write_all(a->fd(), "from a"));
  ASSERT_TRUE(write_all(b->fd(), "from b"));
  // Commits run in the opposite order to the opens. The last commit decides the content, so "from
  // a" wins although b was opened later.
  ASSERT_TRUE(b->commit());
  ASSERT_TRUE(a->commit());
  EXPECT_EQ(text(target), "from a");
  EXPECT_EQ(entries(), std::vector<std::string>{"doc.pdf"});
}

TEST_F(FileTest, ACrashBeforeTheRenameKeepsTheOldFileAndTheNextLockedWriteSweeps) {
  const fsys::path target = root_ / "projection.json";
  ASSERT_TRUE(write_durably(target, "old"));
  // Forked, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Each child dies between writing its temporary and renaming it. _exit runs no destructors, so
  // the temporary stays, and status 7 proves the hook was reached, as a finished write would exit
  // with 0. The hook is set in the child alone, so the parent's later writes run normally.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EXIT(
        {
          testing::before_rename = [] { ::_exit(7); };
          (void)write_durably(target, "torn?");
          ::_exit(0);
        },
        ::testing::ExitedWithCode(7), "");
  }
  EXPECT_EQ(text(target), "old");
  // Three leftovers plus the target.
  EXPECT_EQ(entries().size(), 4u);

  // A write that does not hold the writers' lock leaves others' temporaries.
  ASSERT_TRUE(write_durably(target, "unlocked"));
  EXPECT_EQ(entries().size(), 4u);
  // A similar name of someone else's stays too.
  ASSERT_TRUE(write_durably(root_ / ".projection.json.notes.tmp", "mine"));
  // With remove_stale the three leftovers go, which is right only while the caller holds the
  // writers' lock. The name with "notes" stays because it does not have the form of a temporary of
  // this target.
  ASSERT_TRUE(write_durably(target, "new", {.remove_stale = true}));
  EXPECT_EQ(text(target), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{".projection.json.notes.tmp", "projection.json"}));
}

TEST_F(FileTest, ReadsWholeFilesAndAtAnOffset) {
  const std::string big(200'000, 'x');
  ASSERT_TRUE(write_durably(root_ / "big", big + "end"));
  EXPECT_EQ(text(root_ / "big"), big + "end");
  auto fd = open(root_ / "big", O_RDONLY);
  ASSERT_TRUE(fd);
  char tail[8];
  // Reading starts at byte 200,000, where three bytes remain, so the 8-byte buffer is filled in
  // part and the count is 3.
  auto n = read_some(fd->get(), tail, off_t(big.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(tail, *n), "end");
  auto missing = read_file(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace base::file
