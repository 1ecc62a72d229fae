// Facts about the computer, and quitting or restarting the application.
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "framework/services/handlers.hpp"

namespace fw::services {
namespace {

// Picks one text field of utsname through a pointer to member, such as &utsname::machine; 65 is
// the size of those arrays on Linux. The result is empty when uname fails.
std::string uname_field(char (utsname::*field)[65]) {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.*field;
}

// "pt_PT.UTF-8" -> "pt-PT"; nothing for the C locale.
std::optional<std::string> locale_tag() {
  // The first variable that is set and not empty decides, so LC_ALL=C answers nothing even when
  // LANG is pt_PT.UTF-8.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string tag(v);
    // Cuts off the codeset and the modifier: de_DE@euro becomes de_DE, and C.UTF-8 becomes C,
    // which the next test then catches.
    if (auto dot = tag.find_first_of(".@"); dot != std::string::npos) tag.resize(dot);
    if (tag == "C" || tag == "POSIX") return std::nullopt;
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

std::string os_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VERSION_ID=")) {
      // The prefix is 11 characters long. Quotes are optional in this file and are dropped only as
      // a pair, so "24.04" with quotes and 24.04 without give the same text.
      std::string v = line.substr(11);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  // Reached when the file is missing or holds no usable VERSION_ID; the kernel release stands in.
  return uname_field(&utsname::release);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Executes this program again, with the arguments it was started with; the
// executable is the running one, not a name looked up on PATH.
std::expected<void, std::string> exec_self() {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back("kestrova");
  // argv holds pointers into the strings of args, so args must not change from here on. execv
  // finds the end of the list by the null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed: on success the process is already running the new image.
  return std::unexpected(fmt::format("failed to restart: {}", base::last_os_error_text()));
}

}  // namespace

Plugin os_plugin(std::shared_ptr<Services>) {
  Plugin p;
  p.name = "os";
  auto& c = p.commands;
  c["arch"] = now([](const Invoke&) -> Reply { return Json(uname_field(&utsname::machine)); });
  c["exe_extension"] = now([](const Invoke&) -> Reply { return Json(""); });
  c["family"] = now([](const Invoke&) -> Reply { return Json("unix"); });
  c["locale"] = now([](const Invoke&) -> Reply {
    auto tag = locale_tag();
    return or_null(tag);
  });
  c["os_type"] = now([](const Invoke&) -> Reply { return Json("linux"); });
  c["platform"] = now([](const Invoke&) -> Reply { return Json("linux"); });
  c["version"] = now([](const Invoke&) -> Reply { return Json(os_version()); });
  return p;
}

Plugin process_plugin(std::shared_ptr<Services> s) {
  Plugin p;
  p.name = "process";
  p.commands["exit"] = now([](const Invoke& call) -> Reply {
    core::Args args(call);
    auto code = args.value("code");
    int exit_code = 0;
    // A missing code means exit status 0; a text or a fraction is an error, and the application
    // keeps running.
    if (!code.is_null()) {
      if (!code.is_number_integer()) return std::unexpected(args.error("code", "expected an integer"));
      exit_code = static_cast<int>(code.get<std::int64_t>());
    }
    // The page's call is answered before the exit is requested, not after.
    call.resolve(nullptr);
    call.app().exit(exit_code);
    return Json(nullptr);
  });
  p.commands["restart"] = now([s](const Invoke&) -> Reply {
    // A restart function given in the options takes the place of exec_self(), and its error
    // reaches the page in the same way.
    auto done = s->options.restart ? s->options.restart() : exec_self();
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  return p;
}

}  // namespace fw::services
