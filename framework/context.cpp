/*
 * Converts between semantic version text and its three numbers and two suffixes; parsing peels the
 * suffixes off from the right, and writing puts them back in the same order.
 */
#include "framework/context.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace fw {

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  auto fail = [&] { return std::unexpected(fmt::format("invalid semantic version `{}`", text)); };
  SemVer v;
  std::string_view rest = text;
  // The build suffix is cut before the dash is looked for, so in "1.2.3+a-b" the dash stays in the
  // build "a-b".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (v.build.empty()) return fail();
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (v.pre.empty()) return fail();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    std::string_view number = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) return fail();
    // Zero itself passes, but "01" is refused, as is an empty part.
    if (number.empty() || (number.size() > 1 && number[0] == '0')) return fail();
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    // Overflow sets ec, and stray characters such as "3x" stop the parse before the end.
    if (ec != std::errc{} || end != number.data() + number.size()) return fail();
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace fw
