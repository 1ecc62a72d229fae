#pragma once
// The Linux layers behind the host's platform seam.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::linux_layer {

// The bundle settings this build was made with.
class BuiltInBundle final : public BundleSettings {
 public:
  BundleValue value(std::string_view key) const override;
};

// The group's folder below the user's data folder, made with mode 0700.
class UserGroupContainers final : public GroupContainers {
 public:
  std::optional<std::filesystem::path> container(const std::string& group) override;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

// The domain registry of this user: the registry file in the application's
// data folder, root folders in the home folder.
std::shared_ptr<DomainManager> user_domain_registry();

}  // namespace kestrova::host::linux_layer
