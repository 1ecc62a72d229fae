#include "KestrovaFileProviderHost/linux/secret_service.hpp"

namespace kestrova::host::linux_layer {
namespace {

// Until the platform's Secret Service layer is wired in, the store is simply
// not there: the host never falls back to keeping the grant in a file.
class MissingSecretService final : public SecretStore {
 public:
  SecretFind copy(const SecretKey&) override { return {secret_status::notAvailable, std::nullopt}; }
  int32_t update(const SecretKey&, const std::string&) override { return secret_status::notAvailable; }
  int32_t add(const SecretKey&, const std::string&, bool) override { return secret_status::notAvailable; }
  int32_t remove(const SecretKey&) override { return secret_status::notAvailable; }
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store() { return std::make_shared<MissingSecretService>(); }

}  // namespace kestrova::host::linux_layer
