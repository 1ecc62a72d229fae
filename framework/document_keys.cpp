#include "framework/document_keys.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/crypto.hpp"

namespace fw {

std::string random_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::random_bytes(bytes)) {
    // Without a key no page could ever call in; that is a broken system.
    std::fprintf(stderr, "no random source for the invocation key\n");
    std::abort();
  }
  return base::hex_lower(bytes);
}

bool same_key(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string DocumentKeys::draw() {
  drawn_.push_back(random_key());
  return drawn_.back();
}

void DocumentKeys::committed() {
  live_ = std::move(drawn_);
  drawn_.clear();
}

bool DocumentKeys::accepts(std::string_view key) const {
  bool found = false;
  for (const auto& k : live_) found |= same_key(k, key);  // every key compared in full
  return found;
}

}  // namespace fw
