/*
 * Checks the two parsers behind the filters of the events command with tables of input and
 * expected result. ParseEventType turns a name or number into an event type, and ParseSince turns
 * a local date or an age into seconds since 1970, with the current time passed in so that results
 * are fixed. Both answer nullopt for text they do not accept. Local dates depend on the time zone
 * of the process, so the date tests run in a fixture that sets TZ and puts it back afterwards.
 */
#include "admin/events_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orva::admin {
namespace {

using namespace win32;

TEST(EventsCommandTest, TypesByNameInAnyCaseOrByNumber) {
  struct Case {
    const char* text;
    std::optional<WORD> type;
  };
  // Case, spaces and hyphens in names do not matter, and numbers may be decimal or hex: 0x10 is
  // 16, an audit failure. A number must be exactly one type, so 3, which combines error (1) and
  // warning (2), is refused.
  const Case cases[] = {
      {"Error", EVENTLOG_ERROR_TYPE},
      {"warning", EVENTLOG_WARNING_TYPE},
      {"INFORMATION", EVENTLOG_INFORMATION_TYPE},
      {"Audit Success", EVENTLOG_AUDIT_SUCCESS},
      {"audit-failure", EVENTLOG_AUDIT_FAILURE},
      {"AuditFailure", EVENTLOG_AUDIT_FAILURE},
      {"Success", EVENTLOG_SUCCESS},
      {"1", EVENTLOG_ERROR_TYPE},
      {"16", EVENTLOG_AUDIT_FAILURE},
      {"0x10", EVENTLOG_AUDIT_FAILURE},
      {"0", EVENTLOG_SUCCESS},
      {"3", std::nullopt},
      {"32", std::nullopt},
      {"-1", std::nullopt},
      {"Errors", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEventType(c.text), c.type) << c.text;
}

// Local times are read in central European time, with its summer time.
class SinceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX counts the offset westwards, so CET-1 means UTC+1. The rules start summer time on the
    // last Sunday of March and end it on the last Sunday of October. tzset makes the C library
    // take up the change.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all; TearDown must then remove the variable, because an empty TZ
  // is not the same as none.
  std::optional<std::string> saved_;
};

TEST_F(SinceTest, DatesAndTimesAreLocalAgesCountBackFromNow) {
  constexpr std::int64_t kNow = 1797325200;  // 2026-12-15 10:00 CET
  struct Case {
    const char* text;
    std::optional<std::int64_t> since;
  };
  // Midnight on 2026-12-15 is ten hours before kNow: 1797325200 - 36000 = 1797289200. Dates that
  // do not exist are refused, not carried over as mktime would turn February 30 into March 2. The
  // age 99999999999d is about 8.64e15 seconds, which fits in 64 bits and is refused all the same.
  const Case cases[] = {
      {"2026-12-15", 1797289200},  // midnight CET is 23:00 UTC the day before
      {"2026-12-15T10:00", 1797325200},
      {"2026-12-15 10:00", 1797325200},
      {"2026-07-01T10:00:30", 1782892830},  // summer time: UTC+2
      {"45s", kNow - 45},
      {"30m", kNow - 1800},
      {"1h", kNow - 3600},
      {"2d", kNow - 172800},
      {"0m", kNow},
      {"2026-02-30", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-15T24:00", std::nullopt},
      {"2026-12-15T10:60", std::nullopt},
      {"2026-12-15T10", std::nullopt},
      {"2026-12-15X10:00", std::nullopt},
      {"15.12.2026", std::nullopt},
      {"-1h", std::nullopt},
      {"1w", std::nullopt},
      {"h", std::nullopt},
      {"99999999999d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSince(c.text, kNow), c.since) << c.text;
}

}  // namespace
}  // namespace orva::admin
