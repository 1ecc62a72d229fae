#pragma once
// A fresh folder under /tmp, removed with everything in it when the value
// goes.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrova::testing {

class TempDir {
 public:
  explicit TempDir(std::string prefix = "kestrova-test") {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrova::testing
