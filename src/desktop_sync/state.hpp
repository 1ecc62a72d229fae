#pragma once
// The desktop-sync shared state: one shared handle to one mutex around the
// Coordinator. Every polling pass and desktop-sync command that works on the
// coordinator holds the mutex for its whole step; a step that leaves by an
// exception marks it failed for good.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/lock.hpp"
#include "base/uuid.hpp"
#include "framework/runtime.hpp"
#include "platform/open_tool.hpp"
#include "src/desktop_sync/api.hpp"
#include "src/desktop_sync/macos.hpp"

namespace kestrova::desktop_sync {

using api::Session;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view log_target = "app_lib::desktop_sync";
inline constexpr std::string_view task_stopped_text = "Desktop sync task stopped";

// What the bridge works with: the allow-list setting, the API client's
// settings, the host, the clock, the random source and the open tool. The
// product uses the defaults; tests put in their own.
struct Environment {
  std::string origins;  // comma-separated allow-list
  api::Options api;
  const macos::HostFunctions* host = nullptr;  // null: the host library
  std::function<SteadyTime()> now;             // null: the steady clock
  base::RandomSource random;                   // null: the system source
  platform::OpenTool open_tool;

  static Environment product();
  SteadyTime steady_now() const { return now ? now() : std::chrono::steady_clock::now(); }
  const macos::HostFunctions& host_functions() const { return host ? *host : macos::library_host(); }
};

// The enrolment in progress.
struct Pending {
  std::string origin;
  std::string verifier;
  SteadyTime created;
  base::Uuid tenant_id;
  base::Uuid user_id;
};

// The session the host accepted, with the handle on it.
struct Active {
  Session session;
  macos::Worker worker;
};

// Every trailing "/" removed.
std::string_view trim_slashes(std::string_view origin);

// The allow-list test: entries trimmed of white space and trailing "/",
// compared byte for byte with `origin`.
bool configured(std::string_view origins, std::string_view origin);
bool same_identity(const Session& session, std::string_view origin, const base::Uuid& tenant_id,
                   const base::Uuid& user_id);

class Coordinator {
 public:
  explicit Coordinator(std::shared_ptr<const Environment> env) : env_(std::move(env)) {}
  Coordinator() : Coordinator(std::make_shared<const Environment>(Environment::product())) {}

  std::optional<Pending> pending;
  std::optional<Active> active;
  bool has_active_session() const { return active.has_value(); }

  const Environment& env() const { return *env_; }
  bool configured(std::string_view origin) const { return desktop_sync::configured(env_->origins, origin); }

  // The caller holds the lock for each of these.
  api::Result<void> start(const Session& session);
  api::Result<void> deactivate();
  api::Result<void> reconcile();

 private:
  api::Result<api::Api> client(std::string_view origin) const { return api::Api::create(origin, env_->api); }
  std::shared_ptr<const Environment> env_;
};

class DesktopSync {
 public:
  using Mutex = base::PoisonMutex<Coordinator>;

  // A coordinator with no pending enrolment and no active session.
  static DesktopSync create() { return create(Environment::product()); }
  static DesktopSync create(Environment env);

  // True when the mutex is held by another thread right now or was marked
  // failed; otherwise whether a session is active. Never waits.
  bool runs_in_background() const;

  Mutex& mutex() const { return *shared_; }
  const Environment& env() const { return *env_; }
  bool configured(std::string_view origin) const { return desktop_sync::configured(env_->origins, origin); }

  // One locked step: waits for the lock; a failed mark gives the InvalidData
  // text; the step's error becomes its text.
  template <class F>
  auto locked(F&& step) const -> std::expected<typename std::invoke_result_t<F&, Coordinator&>::value_type,
                                               std::string> {
    auto guard = shared_->lock();
    if (!guard) return std::unexpected(std::string(api::invalid_data_text));
    auto r = step(**guard);
    if (!r) return std::unexpected(r.error().text());
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
      return {};
    } else {
      return std::move(*r);
    }
  }

 private:
  DesktopSync(std::shared_ptr<Mutex> m, std::shared_ptr<const Environment> env)
      : shared_(std::move(m)), env_(std::move(env)) {}
  std::shared_ptr<Mutex> shared_;
  std::shared_ptr<const Environment> env_;
};

// Runs `work` on the blocking pool and waits for its outcome; work that ends
// without one (it threw) gives `stopped_text`.
template <class F>
auto blocking(fw::Runtime& runtime, F work, std::string_view stopped_text = task_stopped_text)
    -> std::invoke_result_t<F&> {
  auto future = runtime.run_blocking(std::move(work));
  try {
    return future.get();
  } catch (...) {
    return std::unexpected(std::string(stopped_text));
  }
}

// The application's local data folder, which the commands that start or end
// a session require.
using DataRoot = std::expected<std::filesystem::path, std::string>;

}  // namespace kestrova::desktop_sync
