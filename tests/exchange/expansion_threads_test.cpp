// Windows of several mailboxes made at once on many threads while another mailbox imports, with
// zones from the system's database and of the calendars' own: libical is used without a lock of
// ours around the work, and each window comes out as it does when made alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/date_time_text.h"
#include "exchange/information_store.h"
#include "support/machine_folder.h"

namespace orva::testing {
namespace {

using exchange::InformationStore;

constexpr int kMailboxes = 4;
constexpr int kThreads = 8;

const char* const kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney",
                              "Custom/Shifted"};

// A zone of the calendar's own, an hour and a half east of UTC all year.
constexpr const char* kOwnZone =
    "BEGIN:VTIMEZONE\nTZID:Custom/Shifted\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
    "TZOFFSETFROM:+0130\nTZOFFSETTO:+0130\nEND:STANDARD\nEND:VTIMEZONE\n";

std::string CalendarOf(int mailbox) {
  std::string events;
  for (int i = 0; i < 30; ++i) {
    const char* zone = kZones[(mailbox + i) % std::size(kZones)];
    const char* rule = i % 3 == 0   ? "FREQ=WEEKLY;BYDAY=MO,TH"
                       : i % 3 == 1 ? "FREQ=MONTHLY;BYDAY=-1FR;COUNT=40"
                                    : "FREQ=DAILY;INTERVAL=3;BYHOUR=8,17";
    events += "BEGIN:VEVENT\nUID:e" + std::to_string(i) + "@m" + std::to_string(mailbox) +
              "\nDTSTART;TZID=" + zone + ":202601" + (i % 28 < 9 ? "0" : "") +
              std::to_string(i % 28 + 1) + "T0" + std::to_string(i % 10) +
              "3000\nDURATION:PT45M\nRRULE:" + rule + "\nSUMMARY:Event " + std::to_string(i) +
              "\nEND:VEVENT\n";
  }
  return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + std::string(kOwnZone) + events +
         "END:VCALENDAR\n";
}

std::vector<std::string> Ids(const std::string& alias, common::TDateTime from) {
  std::vector<std::string> ids;
  for (const auto& o : InformationStore::Occurrences(alias, from, from + 120))
    ids.push_back(o.id + " " + std::to_string(o.start));
  return ids;
}

void UseTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(ExpansionThreadsTest, WindowsMadeAtOnceComeOutAsWhenMadeAlone) {
  MachineFolder machine;
  for (int m = 0; m <= kMailboxes; ++m) {
    std::string alias = "m" + std::to_string(m);
    InformationStore::AddMailbox(alias, alias, std::string("\x01", 1));
    if (m < kMailboxes) InformationStore::ImportCalendar(alias, CalendarOf(m), alias + ".ics");
  }
  const common::TDateTime base = common::EncodeDate(2026, 2, 1);
  auto alias_of = [](int t) { return "m" + std::to_string(t % kMailboxes); };

  UseTimeZone("UTC");
  std::vector<std::vector<std::string>> alone(kThreads);
  for (int t = 0; t < kThreads; ++t) alone[t] = Ids(alias_of(t), base + t);
  ASSERT_FALSE(alone[0].empty());

  // The same clock under another name: no window made above is taken for one made below.
  UseTimeZone("Etc/UTC");
  std::vector<std::vector<std::string>> at_once(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { at_once[t] = Ids(alias_of(t), base + t); });
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) InformationStore::ImportCalendar("m4", CalendarOf(i), "m4.ics");
    });
    for (auto& thread : threads) thread.join();
  }
  UseTimeZone("UTC");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(at_once[t], alone[t]) << "thread " << t;
}

}  // namespace
}  // namespace orva::testing
