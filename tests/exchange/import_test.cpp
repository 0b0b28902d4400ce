// Import, replace, refusal of malformed files (naming the line, storing nothing), export.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "exchange/ical_scan.h"
#include "exchange/information_store.h"
#include "exchange_test_support.h"
#include "win32/machine.h"

namespace orva::testing {
namespace {

using exchange::ImportError;
using exchange::InformationStore;
using exchange::StoreError;
using ::testing::HasSubstr;

const std::string kLunch =
    "BEGIN:VEVENT\nUID:lunch@x\nDTSTART:20250310T120000Z\nDTEND:20250310T130000Z\n"
    "SUMMARY:Lunch\nEND:VEVENT\n";
const std::string kReview =
    "BEGIN:VEVENT\nUID:review@x\nDTSTART:20250311T090000Z\nDTEND:20250311T100000Z\n"
    "SUMMARY:Review\nEND:VEVENT\n";

class ImportTest : public MailboxTest {
 protected:
  // Hides the base's Subjects, whose default year is 2027, because the events of these tests lie
  // in 2025; with that default the lists would come out empty.
  static std::vector<std::string> Subjects() { return MailboxTest::Subjects(2025); }
};

// An import works by UID: what the file names replaces the stored event together with its
// overrides, and what it does not name stays. The second file holds weekly@x without rule or
// override, so no trace of Moved is left, while Lunch from the first file is still there.
TEST_F(ImportTest, ReimportOfAUidReplacesItWithItsOverrides) {
  std::string weekly =
      "BEGIN:VEVENT\nUID:weekly@x\nDTSTART:20250303T080000Z\nDURATION:PT1H\n"
      "RRULE:FREQ=WEEKLY;COUNT=2\nSUMMARY:Weekly\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:weekly@x\nRECURRENCE-ID:20250310T080000Z\nDTSTART:20250310T100000Z\n"
      "DURATION:PT1H\nSUMMARY:Moved\nEND:VEVENT\n";
  auto first = InformationStore::ImportCalendar("Alice", Calendar(kLunch + weekly), "a.ics");
  // VEVENT components are counted, overrides included: Lunch, the weekly event and its moved
  // instance make 3.
  EXPECT_EQ(first.events, 3u);
  EXPECT_EQ(first.replaced, 0u);
  // In order of start: Weekly on 3 March at 08:00, Moved on 10 March at 10:00, Lunch that day at
  // 12:00. The weekly instance of 10 March at 08:00 is gone, since the override took its place.
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"Weekly", "Moved", "Lunch"}));

  std::string changed =
      "BEGIN:VEVENT\nUID:weekly@x\nDTSTART:20250303T080000Z\nDURATION:PT1H\n"
      "SUMMARY:Once\nEND:VEVENT\n";
  auto second = InformationStore::ImportCalendar("ALICE", Calendar(changed + kReview), "b.ics");
  // Counts UIDs, not components: the two stored VEVENTs of weekly@x make 1, and review@x is new.
  EXPECT_EQ(second.replaced, 1u);
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"Once", "Lunch", "Review"}));
}

// What a calendar may hold of a file's texts: no control character (a NUL would end the text for
// libical and lose the event; the others break a deck), and no property so long that reading it
// takes libical seconds.
TEST_F(ImportTest, TextsAreKeptWithoutControlsAndCutWhenHuge) {
  // The NUL is added through a std::string of its own because one inside a literal would end the
  // text on conversion. The LOCATION literal is split after its escape because a hex escape takes
  // all hex digits that follow, so the 5 would become part of it.
  std::string controls = std::string("BEGIN:VEVENT\nUID:ctl@x\nDTSTART:20250312T090000Z\n") +
                         "SUMMARY:Board\x1B[2J" + std::string(1, '\0') + "meeting\x07\n" +
                         "LOCATION:Room\x01"
                         "5\tEast\nEND:VEVENT\n";
  std::string huge =
      "BEGIN:VEVENT\nUID:huge@x\nDTSTART:20250313T090000Z\nSUMMARY:Long\n"
      "DESCRIPTION:" +
      std::string(200 * 1024, 'd') + "\nEND:VEVENT\n";
  auto result = InformationStore::ImportCalendar("alice", Calendar(controls + huge), "a.ics");
  EXPECT_EQ(result.events, 2u);
  auto all = InformationStore::Occurrences("alice", At(2025, 1, 1), At(2026, 1, 1));
  ASSERT_EQ(all.size(), 2u);
  // ESC, NUL and BEL are each replaced by one question mark rather than removed; the tab in the
  // location is kept.
  EXPECT_EQ(all[0].subject, "Board?[2J?meeting?");
  EXPECT_EQ(all[0].location, "Room?5\tEast");
  EXPECT_EQ(all[1].subject, "Long");
  // The limit covers the whole property, name and colon included: the 12 bytes of "DESCRIPTION:"
  // come off the room for the text, and the note is added after the cut, on top of the limit.
  EXPECT_EQ(all[1].text.size(), exchange::kMaxPropertyBytes - std::string("DESCRIPTION:").size() +
                                    exchange::kCutNote.size());
  EXPECT_THAT(all[1].text, ::testing::EndsWith(std::string(exchange::kCutNote)));
}

TEST_F(ImportTest, ProgressCountsTheFilesEvents) {
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  InformationStore::ImportCalendar(
      "alice", Calendar(kLunch + kReview), "a.ics",
      [&](std::size_t done, std::size_t total) { seen.emplace_back(done, total); });
  // The total is already known at the first call, so the events are counted before the first one
  // is reported.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
}

struct Malformed {
  // Becomes part of the test's name through the generator below, so it must be unique and made of
  // letters and digits.
  const char* name;
  std::string text;
  int line;
  const char* reason;
};

// Each text's fault is after a good event, so a refusal proves the whole file was refused.
const Malformed kMalformed[] = {
    {"NotAPropertyLine",
     "BEGIN:VCALENDAR\n" + kLunch + "BEGIN:VEVENT\nUID:b\nthis is no property\n", 10,
     "not a property line"},
    {"EndWithoutBegin", "BEGIN:VCALENDAR\n" + kLunch + "END:VEVENT\nEND:VCALENDAR\n", 8,
     "END:VEVENT does not close BEGIN:VCALENDAR of line 1"},
    {"MissingEnd",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\nDTSTART:20250101\n"
         "END:VCALENDAR\n",
     11, "END:VCALENDAR does not close BEGIN:VEVENT of line 8"},
    {"NoDtstart",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\nSUMMARY:x\nEND:VEVENT\n"
         "END:VCALENDAR\n",
     8, "VEVENT without DTSTART"},
    {"NoUid",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nDTSTART:20250101\nEND:VEVENT\n"
         "END:VCALENDAR\n",
     8, "VEVENT without UID"},
    {"BadDate",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\nDTSTART:20250231T100000\n"
         "END:VEVENT\nEND:VCALENDAR\n",
     10, "DTSTART \"20250231T100000\" is no date or time"},
    {"BadTime",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\nDTSTART:20250201T250000Z\n"
         "END:VEVENT\nEND:VCALENDAR\n",
     10, "is no date or time"},
    {"DateTimeWhereDateSaid",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\n"
         "DTSTART;VALUE=DATE:20250201T100000\nEND:VEVENT\nEND:VCALENDAR\n",
     10, "is no date"},
    {"BadExdateInList",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\nDTSTART:20250201\n"
         "RRULE:FREQ=DAILY\nEXDATE:20250202,2025020\nEND:VEVENT\nEND:VCALENDAR\n",
     12, "EXDATE \"2025020\""},
    {"UnknownTimeZone",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\n"
         "DTSTART;TZID=Mars/Olympus:20250201T100000\nEND:VEVENT\nEND:VCALENDAR\n",
     10, "unknown time zone \"Mars/Olympus\""},
    {"BadRule",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\nDTSTART:20250201\n"
         "RRULE:FREQ=SOMETIMES\nEND:VEVENT\nEND:VCALENDAR\n",
     11, "RRULE"},
    {"UnclosedQuote",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\n"
         "DTSTART;TZID=\"Europe/Berlin:20250201T100000\nEND:VEVENT\nEND:VCALENDAR\n",
     10, "not a property line"},
    {"FoldedLineCountsFromItsStart",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\n"
         "DESCRIPTION:a long\n text\nDTSTART:2025\n 0231\nEND:VEVENT\nEND:VCALENDAR\n",
     12, "DTSTART \"20250231\""},
    // February has no 30th: the rule never reaches its COUNT, and finding its end must not hang.
    {"CountThatIsNeverReached",
     "BEGIN:VCALENDAR\n" + kLunch +
         "BEGIN:VEVENT\nUID:b\n"
         "DTSTART:20250201T100000Z\nRRULE:FREQ=SECONDLY;COUNT=2;BYMONTH=2;BYMONTHDAY=30\n"
         "END:VEVENT\nEND:VCALENDAR\n",
     11, "steps to find its COUNT instances"},
    {"TwiceTheSameUid", "BEGIN:VCALENDAR\n" + kLunch + kLunch + "END:VCALENDAR\n", 8,
     "a second VEVENT with UID \"lunch@x\""},
    {"EventOutsideCalendar", kLunch, 1, "BEGIN:VEVENT outside a VCALENDAR"},
    {"Empty", "", 1, "no VCALENDAR"},
};

class RefusedImportTest : public MailboxTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(RefusedImportTest, NamesTheLineAndStoresNothing) {
  const Malformed& m = GetParam();
  try {
    InformationStore::ImportCalendar("alice", m.text, "bad.ics");
    FAIL() << "imported";
  } catch (const ImportError& e) {
    EXPECT_EQ(e.line(), m.line) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("bad.ics:" + std::to_string(m.line) + ": "));
    EXPECT_THAT(e.what(), HasSubstr(m.reason));
  }
  // The years 2000 to 2030 take in kLunch of March 2025, so a store that kept what was read before
  // the fault would show it here. The export is checked too, as it does not depend on a window.
  EXPECT_TRUE(InformationStore::Occurrences("alice", At(2000, 1, 1), At(2030, 1, 1)).empty());
  EXPECT_THAT(InformationStore::ExportCalendar("alice"), ::testing::Not(HasSubstr("VEVENT")));
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedImportTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// The export is compared whole, which fixes its order and content: zones before events, and
// X-CUSTOM kept with its quoted parameter. It differs from the input in its PRODID, in its CRLF
// line ends and in the zone Unused, which no event names and which is dropped.
TEST_F(ImportTest, ExportGivesBackWhatWasImported) {
  std::string zone =
      "BEGIN:VTIMEZONE\nTZID:Office Time\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
      "TZOFFSETFROM:+0200\nTZOFFSETTO:+0200\nTZNAME:OT\nEND:STANDARD\nEND:VTIMEZONE\n";
  std::string unused =
      "BEGIN:VTIMEZONE\nTZID:Unused\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
      "TZOFFSETFROM:+0100\nTZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\n";
  // The DESCRIPTION is folded after 75 bytes, the line length iCalendar recommends, so a text
  // folded there again gives the same bytes. On the continued line the first space marks the fold
  // and the second belongs to the text.
  std::string event =
      "BEGIN:VEVENT\nUID:zoned@x\nDTSTART;TZID=Office Time:20250310T090000\n"
      "DTEND;TZID=Office Time:20250310T100000\nSUMMARY:Caf\xc3\xa9\\, talk\n"
      "DESCRIPTION:first line\\nsecond line that is long enough to be folded by the\n"
      "  writer\nX-CUSTOM;A=\"b;c\":kept\nEND:VEVENT\n";
  InformationStore::ImportCalendar("alice", Calendar(zone + unused + event + kLunch), "a.ics");
  auto CrLf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  std::string exported = InformationStore::ExportCalendar("alice");
  EXPECT_EQ(exported, CrLf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//TARROW//Orva information "
                           "store//EN\n" +
                           zone + event + kLunch + "END:VCALENDAR\n"));

  // Imported again into another mailbox, the export means the same occurrences.
  InformationStore::AddMailbox("bob", "Bob", "");
  InformationStore::ImportCalendar("bob", exported, "export.ics");
  auto a = InformationStore::Occurrences("alice", At(2025, 1, 1), At(2026, 1, 1));
  auto b = InformationStore::Occurrences("bob", At(2025, 1, 1), At(2026, 1, 1));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].start, b[i].start);
    EXPECT_EQ(a[i].subject, b[i].subject);
  }
  EXPECT_EQ(a[0].subject, "Caf\xc3\xa9, talk");
  EXPECT_EQ(a[0].start, At(2025, 3, 10, 7));  // 09:00 at +02:00 is 07:00 UTC
}

// The file names America/New_York without defining it, so the zone comes from the system's
// database. The export has to carry a definition, or a reader without that database could not
// place the event.
TEST_F(ImportTest, ExportDefinesTheSystemZonesItsEventsName) {
  InformationStore::ImportCalendar(
      "alice",
      Calendar("BEGIN:VEVENT\nUID:ny\nDTSTART;TZID=America/New_York:20250310T090000\n"
               "DURATION:PT1H\nEND:VEVENT\n"),
      "a.ics");
  std::string exported = InformationStore::ExportCalendar("alice");
  EXPECT_THAT(exported, HasSubstr("BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"));
  // Read elsewhere with that definition alone, it is the same instant.
  InformationStore::AddMailbox("bob", "Bob", "");
  InformationStore::ImportCalendar("bob", exported, "export.ics");
  auto b = InformationStore::Occurrences("bob", At(2025, 1, 1), At(2026, 1, 1));
  ASSERT_EQ(b.size(), 1u);
  // New York has been on summer time since 9 March 2025, four hours behind UTC, so 09:00 there is
  // 13:00 UTC; the winter offset would give 14:00.
  EXPECT_EQ(b[0].start, At(2025, 3, 10, 13));
}

// An alias is compared without regard to case but given back as it was added: aLiCe finds the
// mailbox that SetUp made as Alice.
TEST_F(ImportTest, MailboxesAreNamedWithoutRegardToCase) {
  EXPECT_THROW(InformationStore::AddMailbox("ALICE", "Other", ""), StoreError);
  auto found = InformationStore::FindMailbox("aLiCe");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->alias, "Alice");
  EXPECT_EQ(found->sid, std::string("\x01\x05", 2));
  EXPECT_THROW(InformationStore::ImportCalendar("nobody", Calendar(kLunch), "a.ics"), StoreError);
  InformationStore::ImportCalendar("alice", Calendar(kLunch), "a.ics");
  // The result says whether there was a mailbox to remove, so the second call returns false
  // instead of throwing.
  EXPECT_TRUE(InformationStore::RemoveMailbox("ALICE"));
  EXPECT_FALSE(InformationStore::RemoveMailbox("alice"));
  // A new mailbox of the same name starts with an empty calendar.
  InformationStore::AddMailbox("alice", "Alice", "");
  EXPECT_TRUE(InformationStore::Occurrences("alice", At(2025, 1, 1), At(2026, 1, 1)).empty());
}

// What this process read of the store may be kept between calls; a change that another process
// has committed must show at the very next call.
TEST_F(ImportTest, AChangeByAnotherProcessShowsAtTheNextRead) {
  // Taken here and handed over, so that the other process changes the same store this one reads.
  const std::string machine = win32::MachineFolder();
  // Puts all that the steps can change into one text. Reading a missing mailbox throws StoreError
  // after "alice:" has been added, which gives "alice: none".
  auto seen = [] {
    std::string text = InformationStore::FindMailbox("bob") ? "bob" : "no bob";
    try {
      text += ", alice:";
      for (const auto& subject : Subjects()) text += " " + subject;
    } catch (const StoreError&) {
      text += " none";
    }
    return text;
  };
  // The steps run in order on one store, and each expected text includes the changes before it:
  // Review joins Lunch because the two imports have different UIDs.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* after;
  } steps[] = {
      {"mailbox added", [] { InformationStore::AddMailbox("bob", "Bob", ""); }, "bob, alice:"},
      {"calendar imported",
       [] { InformationStore::ImportCalendar("alice", Calendar(kLunch), "a.ics"); },
       "bob, alice: Lunch"},
      {"calendar changed",
       [] { InformationStore::ImportCalendar("alice", Calendar(kReview), "b.ics"); },
       "bob, alice: Lunch Review"},
      {"mailbox removed", [] { InformationStore::RemoveMailbox("alice"); }, "bob, alice: none"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // This read gives the process something to keep. Without it the read after the change could
    // not be stale, and the test would prove nothing.
    std::string before = seen();
    ASSERT_EQ(seen(), before) << "read twice: the second may come from memory";
    InAnotherProcess(machine, [&] {
      step.change();
      return true;
    });
    EXPECT_EQ(seen(), step.after);
  }
}

}  // namespace
}  // namespace orva::testing
