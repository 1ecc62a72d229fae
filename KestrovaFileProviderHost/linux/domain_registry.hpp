#pragma once
// The Linux stand-in for the system's file-provider domains: a small registry
// file naming each registered domain and its root folder. Nothing fills the
// root folder on Linux; registering only makes the place where the user
// would see the synced tree.
#include <filesystem>
#include <mutex>

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::linux_layer {

class DomainRegistry final : public DomainManager, public std::enable_shared_from_this<DomainRegistry> {
 public:
  // `registry`: the registry file; `roots`: the folder that holds each
  // domain's root folder, named after its display name.
  DomainRegistry(std::filesystem::path registry, std::filesystem::path roots);

  Result<std::vector<Domain>> domains() override;
  Status add(const Domain& domain) override;
  Status remove(const Domain& domain) override;
  std::shared_ptr<DomainHandle> manager(const Domain& domain) override;

  std::filesystem::path root_of(const Domain& domain) const;
  Result<bool> is_registered(const std::string& identifier);

 private:
  std::filesystem::path registry_;
  std::filesystem::path roots_;
  std::mutex mutex_;
};

// The error codes the system gives for a domain or item it does not know.
inline constexpr long kProviderNotFound = -2001;
inline constexpr long kNoSuchItem = -1005;

}  // namespace kestrova::host::linux_layer
