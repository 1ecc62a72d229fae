#pragma once
// The application context: everything the application is built from, fixed
// before the application exists and never changed while it runs.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.hpp"
#include "framework/json.hpp"
#include "base/url.hpp"
#include "framework/window.hpp"

namespace fw {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without "-"
  std::string build;  // without "+"
  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the internal package name
};

struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  base::url::Url development_url;
  base::url::Url frontend_url;
  // Development builds load the development address for app pages.
  bool development_build = false;
  std::vector<std::string> icons;  // packaging icons, in order
  // Service settings by service name ("deep-link" -> {...}).
  std::map<std::string, Json> plugin_settings;
  PackageInfo package;
  std::optional<Image> default_window_icon;
  std::optional<Image> app_icon;
  // No embedded frontend files and no global page scripts are supported;
  // these stay empty and are carried only so the context says so.
  bool has_assets = false;
  std::vector<std::string> global_scripts;
  std::shared_ptr<const AccessAuthority> authority;

  // The address an app page opens: the frontend address, or the development
  // address in a development build.
  const base::url::Url& app_url() const { return development_build ? development_url : frontend_url; }
};

}  // namespace fw
