/*
 * Both commands ignore their arguments, touch no state and return at once with an error text built
 * by one shared helper.
 */
#include "src/lib/unbuilt.hpp"

namespace kestrova::unbuilt {
namespace {

Reply not_available(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build");
}

}  // namespace

Reply citius_sync(Ctx&, JsonObject) { return not_available("citius_sync"); }
Reply citius_import_active_processes(Ctx&) { return not_available("citius_import_active_processes"); }

}  // namespace kestrova::unbuilt
