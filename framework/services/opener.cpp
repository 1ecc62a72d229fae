// The opener: URLs and paths inside the call's scopes go to the system's
// default handler through the backend (never a shell). A call that names a
// program to open with is refused: no scope entry names one.
#include <sys/stat.h>

#include <fmt/format.h>

#include "framework/page_scripts.hpp"
#include "framework/services/handlers.hpp"
#include "framework/url_pattern.hpp"

namespace fw::services {
namespace {

// True as soon as one entry matches; the same search serves the deny and the allow list. An entry
// that is not an object, or has no text under "url", is skipped, so an allow list made only of
// such entries permits nothing.
bool url_in(const std::vector<Json>& entries, std::string_view url) {
  for (const auto& e : entries) {
    if (e.is_object() && e.contains("url") && e["url"].is_string() && wildcard_match(e["url"].get<std::string>(), url)) {
      return true;
    }
  }
  return false;
}

std::string refused(std::string_view what, std::string_view target, const std::optional<std::string>& with) {
  std::string text = fmt::format("Not allowed to open {} {}", what, target);
  if (with) text += " with " + *with;
  return text;
}

// Bytes are read as unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative, fall
// below 0x20 and make accented text count as control characters.
bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Reply launch(const Invoke& call, OpenRequest request) {
  auto app = call.app();
  auto done = app.backend().open(request);
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

}  // namespace

Plugin opener_plugin(std::shared_ptr<Services> s) {
  Plugin p;
  p.name = "opener";
  p.page_script = opener_link_script();
  p.commands["open_url"] = blocking([](const Invoke& call) -> Reply {
    core::Args args(call);
    auto url = args.string("url");
    if (!url) return std::unexpected(url.error());
    auto with = args.opt_string("with");
    if (!with) return std::unexpected(with.error());
    const Scope scope = call_scope(call);
    // Deny is consulted before allow, so a URL matched by both lists is refused, and so is one
    // matched by neither. Naming a program refuses the call whatever the scope says.
    if (*with || has_control(*url) || url_in(scope.deny, *url) || !url_in(scope.allow, *url)) {
      return std::unexpected(refused("url", *url, *with));
    }
    return launch(call, OpenRequest{OpenRequest::Kind::url, *url});
  });
  p.commands["open_path"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    auto with = args.opt_string("with");
    if (!with) return std::unexpected(with.error());
    if (*with) return std::unexpected(refused("path", *path, *with));
    // s->dirs is read at call time because install() fills it in a setup hook, after this command
    // was registered.
    const PathRules rules = PathRules::from(call_scope(call), s->dirs);
    auto real = resolve_path(*path);
    // The rules judge the resolved path, and that same path is opened below, not the text the page
    // sent. A path that does not resolve gets the same refusal as one outside the scope.
    if (!real || rules.denies(*real) || !rules.allows(*real)) {
      return std::unexpected(refused("path", *path, std::nullopt));
    }
    return launch(call, OpenRequest{OpenRequest::Kind::path, real->string()});
  });
  p.commands["reveal_item_in_dir"] = blocking([](const Invoke& call) -> Reply {
    core::Args args(call);
    std::vector<std::string> paths;
    // "paths" wins when both keys are given; an empty list passes both loops and answers null with
    // nothing shown.
    if (!args.value("paths").is_null()) {
      auto list = args.strings("paths");
      if (!list) return std::unexpected(list.error());
      paths = std::move(*list);
    } else {
      auto one = args.string("path");
      if (!one) return std::unexpected(one.error());
      paths.push_back(std::move(*one));
    }
    // Showing an item runs nothing; the item must exist.
    for (const auto& path : paths) {
      // The whole list is tested before the first item is shown, so one bad path among three
      // reveals none of them.
      auto real = resolve_path(path);
      struct stat st {};
      if (!real) return std::unexpected(fmt::format("failed to reveal {}: the path must be absolute", path));
      if (::stat(real->c_str(), &st) != 0) return std::unexpected(fmt::format("failed to reveal {}: it does not exist", path));
    }
    for (const auto& path : paths) {
      // A backend failure ends the loop here; items already shown stay shown.
      if (auto done = launch(call, OpenRequest{OpenRequest::Kind::reveal, resolve_path(path)->string()}); !done) {
        return done;
      }
    }
    return Json(nullptr);
  });
  return p;
}

}  // namespace fw::services
