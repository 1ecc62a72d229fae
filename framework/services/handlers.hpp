#pragma once
// Small helpers the service files share.
#include <expected>
#include <functional>
#include <string>

#include "framework/app.hpp"
#include "framework/core/args.hpp"
#include "framework/services/services.hpp"

namespace fw::services {

using Reply = std::expected<Json, std::string>;
using Body = std::function<Reply(const Invoke& call)>;

// Answers at once, on the thread that delivered the call.
ServiceHandler now(Body body);
// Answers from the blocking pool (file and network work).
ServiceHandler blocking(Body body);

// The per-service registration functions (one file each).
Plugin fs_plugin(std::shared_ptr<Services> s);
Plugin dialog_plugin(std::shared_ptr<Services> s);
Plugin opener_plugin(std::shared_ptr<Services> s);
Plugin os_plugin(std::shared_ptr<Services> s);
Plugin process_plugin(std::shared_ptr<Services> s);
Plugin store_plugin(std::shared_ptr<Services> s);
Plugin updater_plugin(std::shared_ptr<Services> s);
Plugin upload_plugin(std::shared_ptr<Services> s);

// The call's command scopes and the service's global scope, together.
Scope call_scope(const Invoke& call);
// The call's path rules: its command scopes and the service's global scope.
PathRules call_rules(const Invoke& call, const Services& s);
// A path argument with its optional base directory (options.baseDir, or the
// given key), made absolute.
std::expected<std::string, std::string> path_arg(const core::Args& args, const Services& s, std::string_view key,
                                                 std::string_view base_key);

}  // namespace fw::services

namespace fw::core {
std::vector<Plugin> core_plugins(std::shared_ptr<fw::services::Services> s);
}
