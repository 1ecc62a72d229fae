#pragma once
// What every service module builds its commands with: the answer helpers,
// the call's scopes and path arguments.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/module/args.hpp"
#include "framework/module/service_state.hpp"

namespace fw::services {

using Reply = std::expected<Json, std::string>;
using Body = std::function<Reply(const Invoke& call)>;

// Answers at once, on the thread that delivered the call.
ServiceHandler now(Body body);
// Answers from the blocking pool (file and network work).
ServiceHandler blocking(Body body);

// The call's command scopes and the service's global scope, together.
Scope call_scope(const Invoke& call);
// The call's path rules: its command scopes and the service's global scope.
PathRules call_rules(const Invoke& call, const Services& s);
// A path argument with its optional base directory (options.baseDir, or the
// given key), made absolute.
std::expected<std::string, std::string> path_arg(const core::Args& args, const Services& s, std::string_view key,
                                                 std::string_view base_key);

}  // namespace fw::services
