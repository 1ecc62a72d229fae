/*
 * Gathers constants, build settings and generated access data into the one context the framework
 * starts from. build_context parses the development and frontend addresses first, because their
 * origins later go into the access table. The manifests and that table are then moved into an
 * access authority, which the context holds through a shared pointer. A step that can fail returns
 * its message at once, so a caller gets either a complete context or an error text.
 */
#include "config/context.hpp"

#include "config/access.hpp"
#include "config/build_settings.hpp"

namespace config {
namespace {

// Shortens the view from the end and copies only what is left. Several slashes all go, and an
// empty or all-slash input gives an empty string.
std::string strip_trailing_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The default window icon, decoded: 32 x 32 RGBA, drawn here rather than
// read from the packaging icons, which are only used when packaging.
fw::Image window_icon() {
  constexpr std::uint32_t size = 32;
  fw::Image icon;
  icon.width = icon.height = size;
  icon.rgba.resize(size * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // The frame is two pixels wide: columns and rows 0, 1, 30 and 31 are border, and 2 to 29 are
      // filling.
      bool border = x < 2 || y < 2 || x >= size - 2 || y >= size - 2;
      // Rows are stored one after another with four bytes per pixel, so x = 1, y = 2 starts at
      // byte (2 * 32 + 1) * 4 = 260 of 4096.
      std::uint8_t* px = &icon.rgba[(y * size + x) * 4];
      px[0] = border ? 0xF2 : 0x1E;
      px[1] = border ? 0xB1 : 0x3A;
      px[2] = border ? 0x34 : 0x5F;
      px[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace

std::string frontend_address() { return "https://" + std::string(build::web_app_host) + "/"; }
// Stripping before appending leaves exactly one final slash, whether or not the setting already
// ends in one.
std::string development_address() { return strip_trailing_slash(build::dev_origin) + "/"; }

std::map<std::string, fw::Json> service_settings() {
  std::map<std::string, fw::Json> settings;
  settings["deep-link"] = fw::Json{{"desktop", fw::Json{{"schemes", fw::Json::array({"kestrova"})}}}};
  fw::Json updater = fw::Json::object();
  updater["endpoints"] =
      fw::Json::array({"https://" + std::string(build::release_host) + "/releases/latest.json"});
  updater["pubkey"] = std::string(build::updater_pubkey);
  settings["updater"] = std::move(updater);
  return settings;
}

fw::WindowConfig main_window() {
  fw::WindowConfig w;
  w.label = std::string(main_window_label);
  w.create = true;
  w.url = fw::WebviewUrl{fw::WebviewUrl::Kind::app, "index.html"};
  w.title = std::string(product_name);
  w.width = 1440;
  w.height = 900;
  w.drag_drop_enabled = false;
  w.devtools = true;
  return w;
}

std::expected<fw::Context, std::string> build_context() {
  fw::Context ctx;
  // 1. identity
  ctx.identity = {std::string(product_name), std::string(version), std::string(identifier)};
  // 2. the window record
  ctx.windows.push_back(main_window());
  // 3. the development and frontend addresses
  auto dev = base::url::parse(development_address());
  // An address can parse and still have an opaque origin, one without a scheme, host and port to
  // compare. It is refused here because the access table is built from these origins.
  if (!dev || dev->origin().opaque()) {
    return std::unexpected("invalid development address: " + (dev ? "not an http(s) address" : dev.error().message));
  }
  auto frontend = base::url::parse(frontend_address());
  if (!frontend || frontend->origin().opaque()) {
    return std::unexpected("invalid frontend address: " +
                           (frontend ? "not an http(s) address" : frontend.error().message));
  }
  ctx.development_url = *dev;
  ctx.frontend_url = *frontend;
  ctx.development_build = build::development_build;
  // 4. packaging
  ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
  // 5. service settings
  ctx.plugin_settings = service_settings();
  // 6. package information
  auto semver = fw::SemVer::parse(version);
  if (!semver) return std::unexpected("invalid version: " + semver.error());
  ctx.package = {std::string(product_name), std::move(*semver), "you",
                 "A desktop web-view application", "app"};
  // 7. permission manifests
  fw::Manifests all_manifests = manifests();
  // 8. access table, command scopes, global scopes
  // The access table names the two addresses by their origins, as the
  // URL parser sees them.
  Origins origins{frontend->origin().serialize(), dev->origin().serialize()};
  // A serialized origin carries no path, so the final slash that both address functions add is
  // gone again, as Origins requires.
  auto resolved = resolved_access(origins, std::string(build::case_law_host));
  if (!resolved) return std::unexpected(resolved.error());
  // 9. the access authority
  auto authority = fw::AccessAuthority::create(std::move(all_manifests), std::move(*resolved));
  // Creation fails when an access entry names a scope number that has no command scope. By now
  // all_manifests and *resolved have been moved from and must not be read again.
  if (!authority) return std::unexpected(authority.error());
  // 10. the context
  ctx.default_window_icon = window_icon();
  ctx.app_icon = std::nullopt;
  ctx.has_assets = false;
  ctx.global_scripts = {};
  // Copies of the context share this one authority, and the const element type keeps them from
  // changing it.
  ctx.authority = std::make_shared<const fw::AccessAuthority>(std::move(*authority));
  return ctx;
}

}  // namespace config
