#pragma once
// A real cache file in a throwaway folder, plus small helpers to look at the
// file behind the cache's back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/email/cache/cache.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::email::testing {

using kestrova::testing::TempDir;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs fixed SQL on the test's connection; fails the test on an error.
  void exec(const std::string& sql);
  // One integer from a query of fixed SQL.
  std::int64_t scalar(const std::string& sql);
  // A minimal message for `account` under `id`.
  NewMessage message(std::string_view account, std::string_view id, std::string_view folder = "INBOX");

  TempDir dir_;
  std::filesystem::path file_;
  cache::Db db_;
};

}  // namespace kestrova::email::testing
