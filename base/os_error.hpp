#pragma once
#include <string>

namespace base {

// The system's description of errno value `code` followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// os_error_text(errno), read at the call.
std::string last_os_error_text();

}  // namespace base
