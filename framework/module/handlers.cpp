/*
 * Wraps command bodies into handlers that settle a call with the body's reply, either directly or
 * on a blocking task. It also supplies what file commands need first: the call's merged path rules
 * and its path argument, joined to a base directory when one is given.
 */
#include "framework/module/handlers.hpp"

#include <fmt/format.h>

namespace fw::services {

namespace {

void answer(const Invoke& call, Reply reply) {
  if (reply) {
    call.resolve(std::move(*reply));
  } else {
    call.reject(reply.error());
  }
}

}  // namespace

ServiceHandler now(Body body) {
  return [body = std::move(body)](Invoke& call) { answer(call, body(call)); };
}

ServiceHandler blocking(Body body) {
  return [body = std::move(body)](Invoke& call) {
    // The task may run after this handler has returned, so it holds its own copies of the call and
    // the body.
    call.app().runtime().spawn_blocking([body, call] {
      try {
        // A standard exception becomes a rejection here, so the page still gets an answer.
        answer(call, body(call));
      } catch (const std::exception& e) {
        call.reject(fmt::format("command {} failed: {}", call.name(), e.what()));
      }
    });
  };
}

Scope call_scope(const Invoke& call) {
  Scope scope = call.command_scope();
  const Scope global = call.global_scope();
  scope.allow.insert(scope.allow.end(), global.allow.begin(), global.allow.end());
  scope.deny.insert(scope.deny.end(), global.deny.begin(), global.deny.end());
  return scope;
}

PathRules call_rules(const Invoke& call, const Services& s) { return PathRules::from(call_scope(call), s.dirs); }

std::expected<std::string, std::string> path_arg(const core::Args& args, const Services& s, std::string_view key,
                                                 std::string_view base_key) {
  auto path = args.string(key);
  if (!path) return path;
  // Absent options arrive as an empty object, so the path is then returned unchanged.
  auto options = args.object("options");
  if (!options) return std::unexpected(options.error());
  auto base = options->find(base_key);
  if (base == options->end() || base->is_null()) return path;
  if (!base->is_string()) return std::unexpected(args.error("options", fmt::format("{} must be a string", base_key)));
  auto dir = s.dirs.by_name(base->get<std::string>());
  if (!dir) return std::unexpected(dir.error());
  if (path->empty()) return dir->string();
  // Joining an absolute path would discard the base directory, so it is refused. The joined result
  // has not been tested against the scope; that is the work of check_path().
  if ((*path)[0] == '/') return std::unexpected(forbidden_path_text(*path));
  return (*dir / *path).string();
}

}  // namespace fw::services
