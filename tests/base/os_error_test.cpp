/*
 * Checks that an error number becomes its system description followed by the number in
 * parentheses, for four common POSIX codes.
 */
#include "base/os_error.hpp"

#include <gtest/gtest.h>

TEST(OsError, DescriptionAndCode) {
  struct Case { int code; const char* text; };
  for (auto c : {Case{2, "No such file or directory (os error 2)"},
                 Case{13, "Permission denied (os error 13)"},
                 Case{17, "File exists (os error 17)"},
                 Case{22, "Invalid argument (os error 22)"}}) {
    EXPECT_EQ(base::os_error_text(c.code), c.text);
  }
}
