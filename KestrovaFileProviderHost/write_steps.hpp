#pragma once
// Named points of the write side after which a crash leaves something behind
// (on disk or on the server). Tests end a child process at each of them to
// show that a restart loses and repeats nothing.
#include <string_view>

namespace kestrova::host {

namespace testing {
inline void (*write_step)(std::string_view step) = nullptr;
}  // namespace testing

inline void reached(std::string_view step) {
  if (testing::write_step) testing::write_step(step);
}

}  // namespace kestrova::host
