#include "src/lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "base/os_error.hpp"
#include "config/context.hpp"
#include "framework/services/deep_link.hpp"
#include "framework/services/services.hpp"
#include "framework/services/single_instance.hpp"
#include "platform/secret_store.hpp"
#include "src/citius/client.hpp"
#include "src/desktop_sync/polling.hpp"
#include "src/desktop_sync/state.hpp"
#include "src/email/commands/state.hpp"
#include "src/lib/dispatch.hpp"
#include "src/lib/window_handlers.hpp"

namespace kestrova {
namespace {

constexpr std::size_t config_stack_size = 8 * 1024 * 1024;
// pthread names hold at most 15 bytes.
constexpr const char* config_thread_name = "gen-context";

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return startup_failure_status;
}

struct ConfigJob {
  std::optional<std::expected<fw::Context, std::string>> result;
};

void* assemble(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  pthread_setname_np(pthread_self(), config_thread_name);
  job->result = config::build_context();
  if (!*job->result)
    std::fprintf(stderr, "thread '%s' failed: %s\n", config_thread_name, job->result->error().c_str());
  return nullptr;
}

// Assembles the configuration on a thread of its own with an 8 MiB stack and
// waits for it.
std::expected<fw::Context, int> assemble_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, config_stack_size);
  ConfigJob job;
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &assemble, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(fail("unable to create thread with 8MiB stack: " + base::os_error_text(rc)));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    return std::unexpected(fail("the generated context failed during its creation"));
  return std::move(**job.result);
}

// The service modules, in their start-up order: process control, deep links,
// single instance (second starts go to the window handlers), self-update,
// URL and path opening, native dialogs, OS information, scoped file access,
// upload and download, key-value stores, and the core services. Deep links
// and the single-instance hand-over come first, so a second start ends
// before the other services set anything up.
void register_services(fw::Builder& builder, const RunOptions& run_options) {
  const std::vector<std::string> args =
      run_options.args.empty() ? fw::single_instance::process_arguments() : run_options.args;
  builder.plugin(fw::deep_link::plugin(args));
  if (run_options.single_instance) {
    fw::single_instance::Options single;
    single.args = args;
    builder.plugin(fw::single_instance::plugin(&handle_second_instance, std::move(single)));
  }
  // Transfers reach https addresses and the development server.
  fw::services::ServiceOptions options;
  std::string development = config::development_address();
  if (development.ends_with('/')) development.pop_back();
  options.http_origins.push_back(std::move(development));
  fw::services::install(builder, std::move(options));
}

}  // namespace

std::expected<void, std::string> setup_app(fw::App& app) {
  desktop_sync::start_polling(app.state<desktop_sync::DesktopSync>(), app);
  return {};
}

int run(const RunOptions& options) {
  // 1-2. The courts' platform client first, before anything else exists.
  auto client = options.fail_citius_client
                    ? std::expected<citius::CitiusClient, citius::CitiusError>(std::unexpect,
                          citius::CitiusError::create(citius::CitiusErrorCode::Network,
                                                                "the HTTP client could not be built (forced for a test)"))
                    : citius::CitiusClient::create();
  if (!client) return fail("failed to initialize CITIUS client: " + client.error().debug());
  // One store of secrets for the whole process; there is no other backend.
  std::shared_ptr<platform::SecretStore> secret_store = platform::make_system_secret_store();
  citius::CitiusState citius_state(std::move(*client), secret_store);

  // 3-4. The builder and the service modules.
  fw::Builder builder;
  const fw::PathResolver paths(std::string(config::identifier), options.paths);
  builder.paths(paths);
  register_services(builder, options);

  // 5. Shared state, in this order.
  builder.manage(std::move(citius_state));
  builder.manage(email::EmailState::create([paths] { return paths.app_data_dir(); }, secret_store, options.graph));
  builder.manage(desktop_sync::DesktopSync::create());

  // 6. Handlers.
  builder.invoke_handler(&dispatch_command);
  builder.on_window_event(&handle_window_event);
  builder.setup(&setup_app);

  // 7. The built-in configuration.
  auto context = assemble_context();
  if (!context) return context.error();
  if (options.development) context->development_build = true;

  // 8. Build.
  std::unique_ptr<fw::Backend> backend = options.backend ? options.backend() : nullptr;
  if (!backend) return fail("the application failed to build: no window backend is available in this build");
  auto app = builder.build(std::move(*context), std::move(backend));
  if (!app) return fail("the application failed to build: " + app.error());

  // 9. The event loop, until the application exits.
  return app->run(&handle_run_event);
}

}  // namespace kestrova
