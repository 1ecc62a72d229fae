/*
 * Reads the URL schemes from the application's settings, picks matching links out of the start
 * arguments and answers the page's request for them. Setup fills a JSON value shared with the
 * get_current command, which answers null when no link was found.
 */
#include "framework/services/deep_link.hpp"

#include <memory>

namespace fw::deep_link {

std::vector<std::string> schemes(const Context& context) {
  std::vector<std::string> out;
  auto settings = context.plugin_settings.find("deep-link");
  if (settings == context.plugin_settings.end() || !settings->second.is_object()) return out;
  auto desktop = settings->second.find("desktop");
  if (desktop == settings->second.end() || !desktop->is_object()) return out;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return out;
  for (const auto& scheme : *list) {
    // An empty scheme would match an argument that starts with "://", so it is skipped.
    if (scheme.is_string() && !scheme.get_ref<const std::string&>().empty()) out.push_back(scheme);
  }
  return out;
}

std::vector<std::string> links_among(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    for (const auto& scheme : schemes) {
      if (arg.size() >= scheme.size() + 3 && arg.starts_with(scheme) &&
          std::string_view(arg).substr(scheme.size(), 3) == "://") {
        links.push_back(arg);
        // Without this, a scheme listed twice would add the same argument twice.
        break;
      }
    }
  }
  return links;
}

Plugin plugin(std::vector<std::string> first_start_args) {
  auto current = std::make_shared<Json>(nullptr);
  Plugin service;
  service.name = "deep-link";
  service.setup = [current, args = std::move(first_start_args)](App& app) -> std::expected<void, std::string> {
    // The program's own path is never a link.
    std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    auto links = links_among(rest, schemes(app.context()));
    if (!links.empty()) *current = Json(links);
    return {};
  };
  service.commands["get_current"] = [current](Invoke& call) { call.resolve(*current); };
  return service;
}

}  // namespace fw::deep_link
