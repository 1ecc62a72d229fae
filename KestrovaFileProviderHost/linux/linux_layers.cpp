#include "KestrovaFileProviderHost/linux/linux_layers.hpp"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace kestrova::host::linux_layer {
namespace {

std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }

BuiltInBundle::BuiltInBundle()
    : values_{{kDomainKey, BundleValue::string("kestrova")},
              {kKeychainGroupKey, BundleValue::string("group.tech.morvane.kestrova")},
              {kKeychainServiceKey, BundleValue::string("tech.morvane.kestrova.desktop-sync")},
              {kAppGroupKey, BundleValue::string("group.tech.morvane.kestrova")}} {}

BundleValue BuiltInBundle::value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? BundleValue{} : it->second;
}

std::optional<std::filesystem::path> XdgGroupContainers::container(const std::string& group) {
  if (group.empty() || group == "." || group == ".." || group.find('/') != std::string::npos) return std::nullopt;
  auto base = data_home();
  if (!base) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  const std::filesystem::path dir = *base / group;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return dir;
}

void SyslogSink::error(std::string_view subsystem, std::string_view category, std::string_view message) {
  static std::once_flag once;
  static std::string ident;
  std::call_once(once, [&] {
    ident = std::string(subsystem);
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
  });
  const std::string line = std::string(category) + ": " + std::string(message);
  ::syslog(LOG_ERR, "%s", line.c_str());
}

}  // namespace kestrova::host::linux_layer
