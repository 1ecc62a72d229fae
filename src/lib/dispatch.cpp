/*
 * Looks a call up in the command table, runs the matching entry and answers the call with its
 * reply, either before returning or from a runtime task.
 */
#include "src/lib/dispatch.hpp"

#include "src/lib/commands.hpp"
#include "src/command/context.hpp"

namespace kestrova {
namespace {

void run_and_answer(const CommandEntry& entry, const fw::Invoke& call) {
  CommandContext ctx(call.app());
  Reply reply = entry.run(ctx, CallArgs{call.json()});
  if (reply)
    call.resolve(std::move(*reply));
  else
    call.reject(reply.error());
}

}  // namespace

bool dispatch_command(fw::Invoke& call) {
  const CommandEntry* entry = find_command(call.name());
  if (!entry) return false;
  if (entry->delivery == Delivery::immediate) {
    run_and_answer(*entry, call);
  } else {
    // The call is captured by copy because the task may outlive the caller's reference.
    call.app().runtime().spawn([entry, call]() { run_and_answer(*entry, call); });
  }
  return true;
}

}  // namespace kestrova
