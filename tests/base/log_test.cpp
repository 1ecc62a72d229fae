/*
 * Checks that logging stays off until a level is set, and that a scoped capture keeps records at
 * its level or more severe, then restores the earlier level and sink. Both tests share that state,
 * so each must leave it unset.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace lg = base::log;

TEST(Log, OffUntilALevelIsSet) {
  EXPECT_FALSE(lg::max_level().has_value());
  EXPECT_FALSE(lg::enabled(lg::Level::error, "app_lib"));
  auto sink = std::make_shared<lg::CaptureSink>();
  // With a sink installed, an empty list shows that the level stopped the message.
  lg::set_sink(sink);
  lg::error("app_lib", "dropped {}", 1);
  EXPECT_TRUE(sink->records().empty());
  lg::set_sink(nullptr);
}

TEST(Log, CaptureSeesRecordsAtOrBelowItsLevel) {
  {
    lg::Capture cap(lg::Level::info);
    lg::info("app_lib::citius::sync", "login page: {} bytes", 12);
    lg::debug("app_lib::citius::sync", "not seen");
    lg::warn("app_lib::email", "w");
    EXPECT_EQ(cap.records(), (std::vector<lg::Record>{{lg::Level::info, "app_lib::citius::sync", "login page: 12 bytes"},
                                                       {lg::Level::warn, "app_lib::email", "w"}}));
    EXPECT_EQ(cap.messages("app_lib::email"), std::vector<std::string>{"w"});
    EXPECT_TRUE(lg::enabled(lg::Level::info, "x"));
    EXPECT_FALSE(lg::enabled(lg::Level::debug, "x"));
  }
  EXPECT_FALSE(lg::max_level().has_value());  // put back
  EXPECT_EQ(lg::sink(), nullptr);
}
