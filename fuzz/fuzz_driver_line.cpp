// Driver input as it arrives in blocks: the line reader and the call-line
// parser never crash, and what they accept can be written back as a line.
// The first byte picks the block size, so lines are cut at every place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/headless/headless_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A small limit, so over-long lines are met too.
  fw::headless::LineReader reader(1024);
  auto on_line = [](std::string_view line, bool too_long) {
    auto parsed = fw::headless::parse_call_line(line, "https://app.example/", "key", too_long);
    fw::Outgoing answer{fw::Outgoing::Kind::answer_err, parsed.id, {}, nullptr};
    if (parsed.message) {
      answer.kind = fw::Outgoing::Kind::answer_ok;
      if (const fw::Json* body = std::get_if<fw::Json>(&parsed.message->body)) answer.value = *body;
    } else {
      answer.value = parsed.message.error();
    }
    (void)fw::headless::line_for(answer);
  };
  for (std::size_t at = 0; at < input.size(); at += block) reader.feed(input.substr(at, block), on_line);
  reader.finish(on_line);
  return 0;
}
