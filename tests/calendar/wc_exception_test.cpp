/*
 * Checks what constructing a WCException and calling ReportException leave behind in the event log
 * and the trace file. Each fixture test first picks a trace level with Configure, since the level
 * decides which lines are written, and then reads the results back through ReadEventLog or Traced.
 */
#include "calendar/wc_exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "deck_test_support.h"
#include "logging/appl_log.h"
#include "win32/eventlog.h"

namespace orva::calendar {
namespace {

using ::testing::HasSubstr;

class WCExceptionTest : public testing::ConfiguredTest {
 protected:
  // Drops the global event log before the base fixture tears down, so that it does not outlive the
  // test that made it.
  void TearDown() override {
    logging::EventLog.reset();
    ConfiguredTest::TearDown();
  }
};

TEST(HelpersTest, GiveTheirFixedTexts) {
  EXPECT_EQ(GetStackAddress(), "GetStackAddress");
  EXPECT_EQ(BoolText(true), "True");
  EXPECT_EQ(BoolText(false), "False");
}

TEST_F(WCExceptionTest, ConstructingOneWritesEvent50AndTheLevelTwoTrace) {
  Configure(2);
  logging::EventLog = std::make_unique<logging::TWCEventLog>("", "Orva");
  WCException e("x");
  EXPECT_EQ(e.Message(), "x");
  EXPECT_STREQ(e.ClassName(), "WCException");

  win32::EventLogQuery query;
  query.source = "Orva";
  auto events = win32::ReadEventLog(query);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, 50u);
  EXPECT_EQ(events[0].type, win32::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"GetStackAddress", "x"}));
  EXPECT_THAT(Traced(), HasSubstr(" Exception! atGetStackAddress x\r\n"));
}

TEST_F(WCExceptionTest, TheExceptionReportWritesAtTheCurrentLevelWithItsLevelsLines) {
  // The two extra texts are alternatives and do not add up: level 2 appends the third argument,
  // level 3 the fourth.
  struct Case {
    std::int32_t level;
    std::string expected;  // empty: nothing traced
  } cases[] = {
      {0, ""},
      {1, "Exception! boom\r\n\tTSrvThread at GetStackAddress\r\n"},
      {2, "Exception! boom\r\n\tTSrvThread at GetStackAddress\r\n\ttwo\r\n"},
      {3, "Exception! boom\r\n\tTSrvThread at GetStackAddress\r\n\tthree\r\n"},
      {4, ""},
  };
  for (const auto& c : cases) {
    Configure(c.level);
    ReportException("boom", "TSrvThread", "\r\n\ttwo", "\r\n\tthree");
    std::string traced = Traced();
    if (c.expected.empty()) {
      EXPECT_EQ(traced, "") << c.level;
    } else {
      EXPECT_THAT(traced, HasSubstr(" " + c.expected)) << c.level;
    }
    // Clears the configuration and the trace file so that the next level starts from an empty
    // trace. With level 3's lines left in place, level 4 would fail its check for no text.
    config::Config.reset();
    std::filesystem::remove(TraceFile());
  }
}

}  // namespace
}  // namespace orva::calendar
