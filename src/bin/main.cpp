// The application.
#include "src/lib/run.hpp"

int main() {
  // The window backend joins here once it is part of the build; until then
  // start-up stops with a clear message.
  return kestrova::run(kestrova::RunOptions{});
}
