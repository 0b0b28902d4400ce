// A machine folder with one mailbox, in a time zone of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/date_time_text.h"
#include "exchange/information_store.h"
#include "support/machine_folder.h"

namespace orva::testing {

class MailboxTest : public MachineTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    UseTimeZone("UTC");
    exchange::InformationStore::AddMailbox("Alice", "Alice Example", std::string("\x01\x05", 2));
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void UseTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // A VCALENDAR around body (lines joined with CRLF by the caller's "\n").
  static std::string Calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + body + "END:VCALENDAR\n";
  }
  static common::TDateTime At(int y, int m, int d, int h = 0, int n = 0) {
    return common::EncodeDate(y, m, d) + common::EncodeTime(h, n, 0, 0);
  }
  // Subjects of alice's window of a year, in order: what the phone's list shows.
  static std::vector<std::string> Subjects(int year = 2027) {
    std::vector<std::string> subjects;
    for (const auto& o :
         exchange::InformationStore::Occurrences("alice", At(year, 1, 1), At(year + 1, 1, 1)))
      subjects.push_back(o.subject);
    return subjects;
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

}  // namespace orva::testing
