// The application.
#include <algorithm>
#include <string>
#include <vector>

#include "framework/gtk/gtk_backend.hpp"
#include "src/lib/run.hpp"

int main(int argc, char** argv) {
  kestrova::RunOptions options;
  options.args.assign(argv, argv + argc);
  options.single_instance = true;
  // "--dev": the page of the development server, as a development build.
  options.development = std::ranges::find(options.args, std::string("--dev")) != options.args.end();
  options.backend = [] { return std::make_unique<fw::gtk::GtkBackend>(); };
  return kestrova::run(options);
}
