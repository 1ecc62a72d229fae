// A page message as the window's bridge receives it: decoding never crashes,
// whatever it is refused with, and an accepted body can be written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/gtk/gtk_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = fw::gtk::decode_page_call(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  if (const fw::Json* body = std::get_if<fw::Json>(&call->body)) {
    fw::Outgoing answer{fw::Outgoing::Kind::answer_ok, call->callback, {}, *body};
    (void)fw::gtk::page_message(answer);
  }
  return 0;
}
