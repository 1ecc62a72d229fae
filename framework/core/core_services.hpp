#pragma once
// The core services (app, event, path, image, menu, resources, webview,
// window), registered with the service modules.
#include <memory>
#include <vector>

#include "framework/app.hpp"
#include "framework/module/service_state.hpp"

namespace fw::core {
std::vector<Plugin> core_plugins(std::shared_ptr<fw::services::Services> s);
}
