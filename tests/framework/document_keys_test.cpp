#include "framework/document_keys.hpp"

#include <gtest/gtest.h>

TEST(DocumentKeys, OnlyKeysDrawnSinceThePreviousCommitCount) {
  fw::DocumentKeys keys;
  const std::string first = keys.draw();
  EXPECT_FALSE(keys.accepts(first));  // nothing committed yet
  keys.committed();
  EXPECT_TRUE(keys.accepts(first));

  // A navigation starts: the page still showing keeps its key until the
  // next document commits.
  const std::string second = keys.draw();
  EXPECT_TRUE(keys.accepts(first));
  EXPECT_FALSE(keys.accepts(second));
  keys.committed();
  EXPECT_TRUE(keys.accepts(second));
  EXPECT_FALSE(keys.accepts(first));

  // Redirects draw several keys before one commit; the document gets the last.
  const std::string a = keys.draw();
  const std::string b = keys.draw();
  keys.committed();
  EXPECT_TRUE(keys.accepts(a));
  EXPECT_TRUE(keys.accepts(b));
  EXPECT_FALSE(keys.accepts(second));
  EXPECT_FALSE(keys.accepts(""));
  EXPECT_FALSE(keys.accepts(b.substr(0, 16)));
  EXPECT_NE(a, b);
}
