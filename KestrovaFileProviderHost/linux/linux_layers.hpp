#pragma once
// The Linux layers behind the host's platform seam.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::linux_layer {

// Bundle settings compiled into the application.
class BuiltInBundle final : public BundleSettings {
 public:
  BuiltInBundle();
  explicit BuiltInBundle(std::map<std::string, BundleValue, std::less<>> values) : values_(std::move(values)) {}
  BundleValue value(std::string_view key) const override;

 private:
  std::map<std::string, BundleValue, std::less<>> values_;
};

// $XDG_DATA_HOME (else ~/.local/share) / group, made with mode 0700.
class XdgGroupContainers final : public GroupContainers {
 public:
  std::optional<std::filesystem::path> container(const std::string& group) override;
};

// syslog(3) with the subsystem as ident; the category prefixes the message.
class SyslogSink final : public LogSink {
 public:
  void error(std::string_view subsystem, std::string_view category, std::string_view message) override;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

// $XDG_DATA_HOME or ~/.local/share; $XDG_STATE_HOME or ~/.local/state.
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> state_home();

}  // namespace kestrova::host::linux_layer
