// Runs under tests/support/with-keyring. The test stops the session's keyring
// daemon and starts another one on the same keyring files, as when the
// desktop's keyring restarts while the application runs.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/secret_store.hpp"
#include "tests/platform/secret_store_contract.hpp"

namespace {

using kestrova::testing::entry_of;

// Asks the session bus about the secret service's owner.
GVariant* bus_call(const char* method) {
  // Both calls pass a null error pointer, so a failure shows up only as a null result. The caller
  // owns a returned reply and must unref it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method,
                                                g_variant_new("(s)", "org.freedesktop.secrets"), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // g_bus_get_sync hands out a shared connection with its own reference, so this drops only the
  // one taken here.
  g_object_unref(bus);
  return reply;
}

// A bus call without a reply counts as not owned, because owned starts as FALSE.
bool service_owned() {
  GVariant* reply = bus_call("NameHasOwner");
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

// Gives 0 when the bus does not answer. The test must reject that before calling kill, since kill
// with pid 0 signals the caller's whole process group.
pid_t service_pid() {
  GVariant* reply = bus_call("GetConnectionUnixProcessID");
  guint32 pid = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return static_cast<pid_t>(pid);
}

bool wait_until(bool owned) {
  // Polls at most 200 times with 25 ms between tries, so it gives up after about five seconds plus
  // the time of the calls.
  for (int i = 0; i < 200; ++i) {
    if (service_owned() == owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

pid_t start_daemon(const char* password) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // The child has to drop its copy of the write end, or its stdin would never reach end of file.
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
           static_cast<char*>(nullptr));
    // Reached only if execlp fails. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  close(in[0]);
  (void)!write(in[1], password, std::strlen(password));
  // Closing the last write end is what ends the password, as no newline is sent.
  close(in[1]);
  return pid;
}

TEST(RestartedKeyring, IsFoundAgainAfterOneFailedCall) {
  const char* password = std::getenv("KESTROVA_KEYRING_PASSWORD");
  ASSERT_NE(password, nullptr) << "run under tests/support/with-keyring";
  auto store = platform::make_system_secret_store();
  auto entry = entry_of("tech.morvane.kestrova.citius", "credentials");
  ASSERT_TRUE(store->set(entry, "before").has_value());

  pid_t first = service_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGTERM), 0);
  // The old daemon must have left the bus first; otherwise the later wait for an owner could be
  // met by it.
  ASSERT_TRUE(wait_until(false));
  pid_t second = start_daemon(password);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(wait_until(true));

  // The call that meets the vanished daemon fails as unavailable ...
  auto stale = store->get(entry);
  // Success is accepted here as well; only the kind of a failure is checked.
  if (!stale) {
    EXPECT_EQ(stale.error().kind, platform::SecretError::Kind::unavailable) << stale.error().text;
  }
  // ... and the next one reaches the new daemon, which holds the same keyring.
  auto got = store->get(entry);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "before");
  EXPECT_TRUE(store->set(entry, "after").has_value());
  EXPECT_EQ(store->get(entry).value(), "after");

  kill(second, SIGTERM);
  // The second daemon is a child of this process, so it is reaped here. The first was not started
  // by this test and is only signalled.
  waitpid(second, nullptr, 0);
}

}  // namespace
