#pragma once
#include <memory>

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::linux_layer {

// The grant item in the user's Secret Service collection.
std::shared_ptr<SecretStore> secret_service_store();

}  // namespace kestrova::host::linux_layer
