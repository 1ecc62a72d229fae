// The read-only helper on real files in a throwaway cache folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/documents/set_file_readonly.hpp"

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrova::documents::set_file_readonly;

namespace {

class SetFileReadonly : public ::testing::Test {
 protected:
  // Only the path of document_versions is worked out here. The folder is left for the tests to
  // make, because one of them needs it absent.
  void SetUp() override {
    cache_ = dir_.path();
    versions_ = cache_ / "document_versions";
  }
  kestrova::testing::TempDir dir_;
  // Makes the parent folders too, so a first file under versions_ also creates that folder. The
  // chmod afterwards gives the exact mode, whatever the umask took away at creation.
  fs::path file(const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), mode);
    return p;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type but keeps the setuid, setgid and sticky bits, so that 04755 can be told
    // from 0755.
    return st.st_mode & 07777;
  }
  std::expected<void, std::string> call(const fs::path& p, bool readonly) {
    return set_file_readonly(std::expected<fs::path, std::string>(cache_), p.string(), readonly);
  }

  fs::path cache_;
  fs::path versions_;
};

// Clearing the write bits turns 0644 into 0444. Setting them gives 0666 and not 0644 again,
// because all three are set whatever the mode was before.
TEST_F(SetFileReadonly, ClearsAndSetsTheThreeWriteBits) {
  auto f = file(versions_ / "case" / "v1.pdf", 0644);
  ASSERT_TRUE(call(f, true));
  EXPECT_EQ(mode_of(f), 0444u);
  ASSERT_TRUE(call(f, true));  // already read-only: unchanged, still success
  EXPECT_EQ(mode_of(f), 0444u);
  ASSERT_TRUE(call(f, false));  // writable again for owner, group and others alike
  EXPECT_EQ(mode_of(f), 0666u);
  ::chmod(f.c_str(), 04755);  // no other bit changes
  ASSERT_TRUE(call(f, true));
  EXPECT_EQ(mode_of(f), 04555u);
}

// The folder counts as inside itself: 0755 loses its single write bit and becomes 0555.
TEST_F(SetFileReadonly, TheFolderItselfMayChange) {
  fs::create_directories(versions_);
  ::chmod(versions_.c_str(), 0755);
  ASSERT_TRUE(call(versions_, true));
  EXPECT_EQ(mode_of(versions_), 0555u);
}

TEST_F(SetFileReadonly, ARouteThroughDotDotThatEndsInsideIsAccepted) {
  auto f = file(versions_ / "a.pdf", 0644);
  // This folder has to exist, since `..` can be resolved on disk only through a real folder.
  fs::create_directories(cache_ / "citius");
  ASSERT_TRUE(call(cache_ / "citius" / ".." / "document_versions" / "a.pdf", true));
  EXPECT_EQ(mode_of(f), 0444u);

  // Relative to the working directory, too.
  auto cwd = fs::current_path();
  fs::current_path(cache_ / "citius");
  auto relative = call("../document_versions/a.pdf", false);
  // The working directory belongs to the whole process, so it is put back before the assertion,
  // which leaves the test at once when it fails.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(mode_of(f), 0666u);
}

// The link is inside by name but points outside, and document_versions2 begins with the folder's
// own name, so a plain comparison of path prefixes would accept both.
TEST_F(SetFileReadonly, RefusesWhatLiesOutside) {
  auto outside = file(cache_ / "secret.txt", 0644);
  auto sibling = file(cache_ / "document_versions2" / "x.pdf", 0644);
  fs::create_directories(versions_);
  fs::create_symlink(outside, versions_ / "link.pdf");

  for (const fs::path& p : {versions_ / "link.pdf", sibling, outside}) {
    auto r = call(p, true);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "Path is outside the document versions folder") << p;
  }
  // This also covers the link, since a chmod through it would have changed this file.
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(mode_of(sibling), 0644u);
}

TEST_F(SetFileReadonly, SystemErrorTexts) {
  // Before the page has made the folder, every call fails.
  auto early = call(cache_ / "document_versions" / "a.pdf", true);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "No such file or directory (os error 2)");

  fs::create_directories(versions_);
  auto missing = call(versions_ / "missing.pdf", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto f = file(versions_ / "a.pdf", 0644);
  // A regular file in the place of a folder gives error 20, not the error 2 of a missing name.
  auto through_file = call(f / "x", true);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), "Not a directory (os error 20)");
}

TEST_F(SetFileReadonly, APathWithANulByteIsRefusedNotCut) {
  // Cut at the NUL, the path would name another file, here the folder itself.
  fs::create_directories(versions_);
  ::chmod(versions_.c_str(), 0755);
  // The length 7 counts the NUL and the six characters of "/a.pdf"; without it the string would
  // end at the NUL and nothing would be appended.
  auto r = set_file_readonly(std::expected<fs::path, std::string>(cache_),
                             versions_.string() + std::string("\0/a.pdf", 7), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(mode_of(versions_), 0755u);
}

// The error comes back word for word, and no error about "/x" takes its place.
TEST_F(SetFileReadonly, PassesOnThePathResolverError) {
  auto r = set_file_readonly(std::unexpected(std::string("unknown path")), "/x", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown path");
}

}  // namespace
