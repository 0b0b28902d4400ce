/*
 * Runs a calendar client's path through the CDO objects: log on, open the default calendar folder,
 * set a date filter on its messages, then walk or index the appointments. The fixture imports one
 * calendar for Alice, and the tests compare times, texts and positions with it. Logon has to come
 * before the current user is asked for, and the filter before the first message is read. Failures
 * arrive as EOleException, whose message the tests search for the MAPI name.
 */
#include "exchange/cdo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange_test_support.h"

namespace orva::exchange::cdo {
namespace {

using ::testing::HasSubstr;

// Alice's calendar has three events but four appointments in March, because the last event repeats
// on the 12th and 13th.
class CdoTest : public orva::testing::MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    // The summary's literal is cut after \x9C because a hex escape takes every hex digit that
    // follows, and the d of draft is one.
    InformationStore::ImportCalendar(
        "Alice",
        Calendar("BEGIN:VEVENT\nUID:one\nDTSTART:20250310T090000Z\nDTEND:20250310T100000Z\n"
                 "SUMMARY:Budget \xE2\x80\x9C"
                 "draft\xE2\x80\x9D \xE2\x80\x93 review\nLOCATION:Room 4\nDESCRIPTION:Bring "
                 "numbers\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:two\nDTSTART;VALUE=DATE:20250311\nDTEND;VALUE=DATE:"
                 "20250312\nSUMMARY:Holiday\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:three\nDTSTART:20250312T080000Z\nDTEND:20250312T083000Z\nRRULE:"
                 "FREQ=DAILY;COUNT=2\n"
                 "SUMMARY:Standup\nEND:VEVENT\n"),
        "test.ics");
  }

  // The bounds look swapped but are not: an appointment is in the window when it starts before the
  // window's end, April 1, and ends after its start, March 1. The session is a local, gone by the
  // time the caller uses the messages, so they must work without it.
  std::unique_ptr<Messages> WindowOfMarch() {
    Session session;
    session.Logon(std::nullopt, std::nullopt, false, true, 0, true, "127.0.0.1\r\nalice");
    auto messages = session.GetDefaultFolder(CdoDefaultFolderCalendar)->Messages();
    messages->Filter().SetField(CdoPR_START_DATE, At(2025, 4, 1));
    messages->Filter().SetField(CdoPR_END_DATE, At(2025, 3, 1));
    return messages;
  }

  // Runs the call and returns the error's message, or "no error", so that a call that wrongly
  // succeeds fails the comparison with a readable text.
  template <typename Call>
  static std::string OleErrorOf(Call call) {
    try {
      call();
    } catch (const EOleException& e) {
      return e.Message();
    }
    return "no error";
  }
};

TEST_F(CdoTest, ALogonReachesTheMailboxAndItsAssociatedAccount) {
  Session session;
  EXPECT_EQ(session.Version(), "1.21");
  EXPECT_THAT(OleErrorOf([&] { session.CurrentUser(); }),
              HasSubstr("MAPI_E_NOT_INITIALIZED (0x80040605)"));
  // The last argument holds server and mailbox, parted by CR LF. The mailbox matches in any case.
  session.Logon(std::nullopt, std::nullopt, false, true, 0, true, "127.0.0.1\r\nALICE");
  AddressEntry user = session.CurrentUser();
  EXPECT_EQ(user.Name(), "Alice Example");
  EXPECT_EQ(user.Field(PR_EMS_AB_ASSOC_NT_ACCOUNT), "0105");
  EXPECT_THAT(OleErrorOf([&] { user.Field(0x3001001E); }),
              HasSubstr("MAPI_E_NOT_FOUND (0x8004010F)"));
}

TEST_F(CdoTest, AnUnknownMailboxIsAnUnknownUserAndAForeignServerRefusesTheLogon) {
  Session session;
  // The logon itself succeeds for a mailbox that does not exist; the error comes when its calendar
  // is opened.
  session.Logon(std::nullopt, std::nullopt, false, true, 0, true, "127.0.0.1\r\nbob");
  EXPECT_EQ(session.CurrentUser().Name(), "Unknown");
  EXPECT_THAT(OleErrorOf([&] { session.GetDefaultFolder(CdoDefaultFolderCalendar); }),
              HasSubstr("MAPI_E_NOT_FOUND"));
  Session remote;
  EXPECT_THAT(OleErrorOf([&] {
                remote.Logon(std::nullopt, std::nullopt, false, true, 0, true, "10.1.2.3\r\nalice");
              }),
              HasSubstr("MAPI_E_LOGON_FAILED (0x80040111)"));
}

TEST_F(CdoTest, TheFilteredMessagesWalkBothWaysInOrderWithAnsiTexts) {
  auto messages = WindowOfMarch();
  auto first = messages->GetFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->StartTime(), At(2025, 3, 10, 9));
  EXPECT_EQ(first->EndTime(), At(2025, 3, 10, 10));
  EXPECT_EQ(first->Subject(), "Budget \"draft\" - review");  // best-fit forms of ISO-8859-1
  EXPECT_EQ(first->Location(), "Room 4");
  EXPECT_EQ(first->Text(), "Bring numbers");
  auto holiday = messages->GetNext();
  ASSERT_TRUE(holiday);
  EXPECT_TRUE(holiday->AllDayEvent());
  EXPECT_EQ(holiday->StartTime(), At(2025, 3, 11));
  // This is the Standup of the 12th, the first of its two occurrences.
  ASSERT_TRUE(messages->GetNext());
  auto last = messages->GetNext();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->StartTime(), At(2025, 3, 13, 8));
  EXPECT_FALSE(messages->GetNext());
  // Running off the end leaves the walk behind the last item, so one step back gives that item
  // again and not the one before it.
  auto back = messages->GetPrevious();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StartTime(), At(2025, 3, 13, 8));
  EXPECT_EQ(messages->GetFirst()->StartTime(), At(2025, 3, 10, 9));
  EXPECT_FALSE(messages->GetPrevious());
}

TEST_F(CdoTest, AnItemIsReachedByItsPositionAndTheWalkGoesOnFromIt) {
  auto messages = WindowOfMarch();
  struct Case {
    std::int64_t index;
    std::optional<double> start;  // none: no appointment there
  };
  // Positions count from 1. With four appointments, 5 is just past the end, and the largest index
  // must not overflow on its way to a position.
  const Case cases[] = {{1, At(2025, 3, 10, 9)},  {3, At(2025, 3, 12, 8)}, {4, At(2025, 3, 13, 8)},
                        {5, std::nullopt},        {0, std::nullopt},       {-1, std::nullopt},
                        {INT64_MAX, std::nullopt}};
  for (const Case& c : cases) {
    auto item = messages->Item(c.index);
    ASSERT_EQ(item != nullptr, c.start.has_value()) << c.index;
    if (item) {
      EXPECT_EQ(item->StartTime(), *c.start) << c.index;
    }
  }
  // Item moves the walk as well: from 3 the next is the 4th, and the previous is the 2nd, the
  // all-day holiday.
  ASSERT_TRUE(messages->Item(3));
  EXPECT_EQ(messages->GetNext()->StartTime(), At(2025, 3, 13, 8));
  ASSERT_TRUE(messages->Item(3));
  EXPECT_TRUE(messages->GetPrevious()->AllDayEvent());
  // The walk stood at 2 here. A refused position 0 puts it before the first item, so GetNext gives
  // the 10th of March and not the 12th.
  EXPECT_FALSE(messages->Item(0));
  EXPECT_EQ(messages->GetNext()->StartTime(), At(2025, 3, 10, 9));
}

TEST_F(CdoTest, AnUnfilteredCalendarHasNoEnd) {
  Session session;
  session.Logon(std::nullopt, std::nullopt, false, true, 0, true, "localhost\r\nalice");
  auto messages = session.GetDefaultFolder(CdoDefaultFolderCalendar)->Messages();
  // The size error depends on the missing filter, not on the contents: the same four appointments
  // are read without trouble inside a window.
  EXPECT_THAT(OleErrorOf([&] { messages->GetFirst(); }), HasSubstr("MAPI_E_TOO_BIG"));
  EXPECT_THAT(OleErrorOf([&] { messages->Filter().SetField(0x0037001E, 1); }),
              HasSubstr("MAPI_E_NOT_FOUND"));
}

}  // namespace
}  // namespace orva::exchange::cdo
