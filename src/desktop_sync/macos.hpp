#pragma once
// The bridge's side of the file-provider host's C interface, and the open
// tool. Every call into the host goes through a HostFunctions table, bound to
// the host library by default; tests bind a fake host.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "platform/open_tool.hpp"
#include "src/desktop_sync/api.hpp"

namespace kestrova::desktop_sync::macos {

struct HostFunctions {
  char* (*load)();
  std::int32_t (*start)(const char* grant_json);
  std::int32_t (*stop)();
  std::int32_t (*refresh)();
  char* (*location)();
  char* (*path)(const char* document);
  char* (*recoveries)();
  std::int32_t (*finish_recovery)(const char* completion_json);
  void (*free)(char* text);
};

// The host library's entries.
const HostFunctions& library_host();

// One pending or blocked document write as the host reports it.
struct RecoveryFile {
  base::Uuid operation;
  std::string name;
  std::optional<base::Uuid> document_id;
  std::optional<std::string> parent;
  std::optional<base::Uuid> case_id;
  std::string bytes;
  bool blocked = false;
};

using api::WriteResult;

// Copies a returned text and gives the buffer back exactly once; null is
// nothing, text that is not UTF-8 is InvalidData.
api::Result<std::optional<std::string>> read_string(const HostFunctions& host, char* returned);
api::Result<void> process_status(std::int32_t status);
// The session the host keeps; none when it answers null.
api::Result<std::optional<api::Session>> load(const HostFunctions& host);
api::Result<std::vector<RecoveryFile>> read_recoveries(std::string_view text);

// The handle on a session the host accepted.
class Worker {
 public:
  static api::Result<Worker> start(const HostFunctions& host, const api::Session& session);
  api::Result<std::string> path(const std::string& document) const;
  api::Result<std::string> location() const;
  api::Result<std::vector<RecoveryFile>> recoveries() const;
  api::Result<void> finish_recovery(const base::Uuid& operation, const WriteResult& result) const;

 private:
  explicit Worker(const HostFunctions& host) : host_(&host) {}
  const HostFunctions* host_;
};

// Runs the open tool on `path` and waits for it.
api::Result<void> open_path(const platform::OpenTool& tool, const std::string& path);

}  // namespace kestrova::desktop_sync::macos
