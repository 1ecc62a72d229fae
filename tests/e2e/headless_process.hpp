#pragma once
// Runs kestrova-headless as a child process on a script of input lines.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

using Json = nlohmann::ordered_json;

struct Finished {
  int exit_status = -1;
  std::vector<Json> lines;  // every stdout line, parsed
  std::string err;          // stderr
  // The answer line for call `id`, or null when there is none.
  Json answer(int id) const;
};

// A throwaway set of data, cache and config folders passed by flag.
class Folders {
 public:
  Folders();
  ~Folders();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path app_cache() const { return root_ / "cache" / "tech.morvane.kestrova"; }
  std::vector<std::string> flags() const;

 private:
  std::filesystem::path root_;
};

// Writes `input` (one JSON text per line) to the process's stdin, waits for it
// to end and collects what it wrote.
Finished run_headless(const std::vector<std::string>& args, const std::vector<std::string>& input);

}  // namespace e2e
