#pragma once
// The application's command table: the 42 own commands, how each is delivered,
// its page arguments in decoding order, and its body (the context, then the
// decoded arguments in table order).
#include <functional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "src/command/args.hpp"

namespace kestrova {

class CommandContext;

enum class Delivery {
  immediate,  // decoded and run inside the delivery of the call, on the main thread
  task,       // started on the runtime; decodes, runs and answers there
};

struct CommandEntry {
  std::string_view name;
  Delivery delivery;
  // Decodes the arguments and runs the body; a decoding failure is the Reply's error.
  std::function<Reply(CommandContext&, const CallArgs&)> run;
};

// Every own command, in byte order of their names.
std::span<const CommandEntry> command_table();

// The entry whose name equals `name` byte for byte, or null.
const CommandEntry* find_command(std::string_view name);

template <class Body, class... Specs>
CommandEntry make_command(std::string_view name, Delivery delivery, Body body, Specs... specs) {
  return {name, delivery, [name, body, specs...](CommandContext& ctx, const CallArgs& args) -> Reply {
            auto decoded = decode_args(name, args, specs...);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            return std::apply([&](auto&&... v) -> Reply { return body(ctx, std::move(v)...); },
                              std::move(*decoded));
          }};
}

}  // namespace kestrova
