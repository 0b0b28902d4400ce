// Pass-through sources: read with the credentials their user logs on with, handed to each sync
// and stored nowhere; the default source that directory mailboxes follow; the mirrors dropped
// once unused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "exchange/calendar_source.h"
#include "exchange_test_support.h"
#include "sources/calendar_sync.h"
#include "support/calendar_servers.h"

namespace orva::testing {
namespace {

using exchange::CalendarSource;
using exchange::CalendarSources;
using exchange::DefaultSource;
using exchange::InformationStore;
using exchange::PassThroughState;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kAlicePassword[] = "Alice-Pw-17";
constexpr char kBobPassword[] = "Bob-Pw-29";

// A user name must not be able to add a path segment, a query, a fragment or a host to the URL.
// Bytes other than letters, digits and - . _ ~ are percent-encoded one by one, so the two UTF-8
// bytes of the o with dots become %C3%B6.
TEST(ExpandSourceTemplateTest, TheNameIsOnePathSegment) {
  struct Case {
    const char* user;
    const char* url;
  };
  // Dots are encoded when they are the whole name, since . and .. would otherwise be path steps;
  // inside a name, as in a..b, they stay.
  const Case cases[] = {
      {"alice", "https://dav.example.org/cal/alice/"},
      {"Alice.B-c_d~e", "https://dav.example.org/cal/Alice.B-c_d~e/"},
      {"a/b", "https://dav.example.org/cal/a%2Fb/"},
      {"..", "https://dav.example.org/cal/%2E%2E/"},
      {".", "https://dav.example.org/cal/%2E/"},
      {"a..b", "https://dav.example.org/cal/a..b/"},
      {"x?y#z", "https://dav.example.org/cal/x%3Fy%23z/"},
      {"a b%", "https://dav.example.org/cal/a%20b%25/"},
      {"j\xC3\xB6rg", "https://dav.example.org/cal/j%C3%B6rg/"},
      {"x@evil.example", "https://dav.example.org/cal/x%40evil.example/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange::ExpandSourceTemplate("https://dav.example.org/cal/%u/", c.user), c.url)
        << c.user;
  // A template may hold %u more than once, and each one is replaced; without %u it comes back
  // unchanged.
  EXPECT_EQ(exchange::ExpandSourceTemplate("https://h/%u/%u.ics", "bo"), "https://h/bo/bo.ics");
  EXPECT_EQ(exchange::ExpandSourceTemplate("https://h/dav/", "bo"), "https://h/dav/");
}

// Adds dana, a mailbox from the directory, beside the fixture's alice, who was added by hand.
// Whether a mailbox follows the default source turns on that difference.
class PassThroughStoreTest : public MailboxTest {
 protected:
  // The base class comes first, because dana can be added only once there is a store.
  void SetUp() override {
    MailboxTest::SetUp();
    InformationStore::AddDirectoryMailbox("dana", std::string("\x01\x07", 2));
  }
  // Unix time in whole seconds, the unit of last_success, last_attempt and last_use in the SQL
  // below.
  static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
  // Runs SQL on the store's database file, as another process would.
  static void StoreSql(const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper; the test that called it goes on, with the failure
    // recorded.
    ASSERT_EQ(sqlite3_open(InformationStore::DatabasePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

// Walks one mailbox through its states: no default, a default to adopt, a default adopted, a
// changed default to adopt again, and a source of its own that no default touches.
TEST_F(PassThroughStoreTest, DirectoryMailboxesFollowTheDefaultAndOthersDoNot) {
  EXPECT_FALSE(CalendarSources::PassThroughOf("dana")) << "no default yet";
  CalendarSources::SetDefault({"https://dav.example.org/cal/%u/", ""});
  EXPECT_FALSE(CalendarSources::PassThroughOf("alice")) << "added by an administrator";
  EXPECT_FALSE(CalendarSources::PassThroughOf("nobody"));

  // adopt_default says that the default has still to be turned into a source for this mailbox;
  // AdoptDefault does that and returns the state with the flag cleared.
  std::optional<PassThroughState> state = CalendarSources::PassThroughOf("DANA");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->adopt_default);
  state = CalendarSources::AdoptDefault("DANA");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->adopt_default);
  EXPECT_EQ(state->last_success, 0);

  // The template is filled with dana although the calls above said DANA. Where these tests look at
  // the password, they pass true as the second argument.
  auto source = CalendarSources::Find("dana", true);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->url, "https://dav.example.org/cal/dana/") << "the mailbox's own name";
  EXPECT_TRUE(source->pass_through);
  EXPECT_TRUE(source->follows_default);
  EXPECT_EQ(source->user, "");
  EXPECT_EQ(source->password, "");
  EXPECT_FALSE(sources::SourceIsDue(*source, Now())) << "the background never syncs it";

  // A new default reaches the mailboxes that follow it; a source of the mailbox's own stays.
  CalendarSources::SetDefault({"https://dav2.example.org/%u.ics", ""});
  // The flag is set again although dana already has a source, because that source was made from
  // the former default.
  state = CalendarSources::PassThroughOf("dana");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->adopt_default);
  CalendarSources::AdoptDefault("dana");
  EXPECT_EQ(CalendarSources::Find("dana")->url, "https://dav2.example.org/dana.ics");

  CalendarSource own;
  own.alias = "dana";
  own.url = "https://other.example.org/dana/";
  own.pass_through = true;
  // Set puts this source in place of the one made from the default, which ends the tie to it.
  CalendarSources::Set(own);
  state = CalendarSources::PassThroughOf("dana");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->adopt_default);
  EXPECT_EQ(CalendarSources::Find("dana")->url, own.url);
  // The result counts the sources removed along with the default: zero here, as dana's is her own.
  // With no default left to remove, the second call returns an empty optional instead of zero.
  ASSERT_EQ(CalendarSources::RemoveDefault(), std::optional<std::size_t>(0));
  EXPECT_TRUE(CalendarSources::Find("dana")) << "not made from the default";
  EXPECT_FALSE(CalendarSources::RemoveDefault());
}

TEST_F(PassThroughStoreTest, RemovingTheDefaultRemovesTheSourcesMadeFromIt) {
  CalendarSources::SetDefault({"https://dav.example.org/cal/%u/", ""});
  CalendarSources::AdoptDefault("dana");
  // One source, dana's, was made from the default and goes with it.
  ASSERT_EQ(CalendarSources::RemoveDefault(), std::optional<std::size_t>(1));
  EXPECT_FALSE(CalendarSources::Find("dana"));
  EXPECT_FALSE(CalendarSources::PassThroughOf("dana"));
}

TEST_F(PassThroughStoreTest, APassThroughSourceKeepsNoCredentials) {
  CalendarSource source;
  // User and password are filled in on purpose: Set has to drop both for a pass-through source.
  source.alias = "alice";
  source.url = "https://dav.example.org/alice/";
  source.user = "alice";
  source.password = kAlicePassword;
  source.pass_through = true;
  CalendarSource stored = CalendarSources::Set(source);
  EXPECT_FALSE(stored.has_password);
  auto found = CalendarSources::Find("alice", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->password, "");
  EXPECT_EQ(found->user, "");
  // Looks at the raw bytes of the database file, beyond what Find chooses to return.
  std::ifstream file(InformationStore::DatabasePath(), std::ios::binary);
  // The empty braces stand for the end-of-stream iterator, so the whole file is read.
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_THAT(bytes, Not(HasSubstr(kAlicePassword)));

  // Without the user's credentials there is nothing to sync it with.
  try {
    // Called without options, the sync has no credentials to use and reports that by throwing, not
    // through an outcome with ok false.
    sources::SyncCalendarSource("alice");
    FAIL() << "synced without credentials";
  } catch (const exchange::StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("its user's own password"));
  }
}

TEST_F(PassThroughStoreTest, UnusedMirrorsAreDroppedAndUsedOnesKept) {
  // The sources must exist before the SQL below, whose UPDATE changes rows that are already there.
  for (const char* alias : {"alice", "dana"}) {
    CalendarSource source;
    source.alias = alias;
    source.url = std::string("https://dav.example.org/") + alias + "/";
    source.pass_through = true;
    CalendarSources::Set(source);
  }
  // All ages count from this one value. Alice's 40 days are 3456000 s, above the limit of 30 days
  // or 2592000 s; dana's 3600 s are far below it.
  const std::int64_t now = Now();
  // Both synced once; alice last used 40 days ago, dana an hour ago.
  StoreSql(
      "INSERT INTO events(mailbox, uid, recurrence_id, component, first_start, last_end) "
      "SELECT id, 'e@x', '', 'BEGIN:VEVENT', 0, 0 FROM mailboxes;"
      "UPDATE sources SET last_success = " +
      std::to_string(now - 3600) + ", last_attempt = " + std::to_string(now - 3600) + ";" +
      "INSERT OR REPLACE INTO mailbox_use(mailbox, from_directory, last_use) "
      "SELECT id, alias = 'dana', CASE alias WHEN 'dana' THEN " +
      std::to_string(now - 3600) + " ELSE " + std::to_string(now - 40 * 86400) +
      " END FROM mailboxes;");
  // Read after the SQL and just before the drop, so a higher revision later on is the drop's
  // doing.
  auto revision = CalendarSources::Find("alice")->revision;

  std::vector<std::string> dropped = CalendarSources::DropUnusedMirrors(now, 30 * 86400);
  EXPECT_EQ(dropped, std::vector<std::string>{"Alice"});
  // The source itself outlives the drop; its success time goes back to zero and its revision moves
  // on.
  auto alice = CalendarSources::Find("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->last_success, 0) << "the next page waits for a whole sync";
  EXPECT_GT(alice->revision, revision) << "a sync in flight cannot store over the drop";
  EXPECT_TRUE(CalendarSources::Find("dana")->last_success > 0);
  EXPECT_TRUE(CalendarSources::DropUnusedMirrors(now, 30 * 86400).empty()) << "dropped once";
}

// --- syncs with the user's credentials, against a real server ------------------------------------

class PassThroughSyncTest : public PassThroughStoreTest {
 protected:
  void SetUp() override {
    PassThroughStoreTest::SetUp();
    radicale_ =
        std::make_unique<RadicaleServer>(machine_.File("radicale"), "alice", kAlicePassword);
    // Bob must be known to the server before the loop, since ActAs fails the test for a user that
    // was not added.
    radicale_->SetUser("bob", kBobPassword);
    for (const char* user : {"alice", "bob"}) {
      // ActAs comes first in each round: the URL and the credentials of MakeCalendar and Put are
      // those of the acting user.
      radicale_->ActAs(user);
      radicale_->MakeCalendar("cal", "Calendar");
      radicale_->Put("cal", "e1",
                     SimpleEvent(std::string("e1@") + user, "20270310T090000", "20270310T100000",
                                 std::string("Meeting of ") + user));
    }
    CalendarSource source;
    source.alias = "alice";
    // After the loop the server still acts as bob, so CalendarUrl would name his calendar. The URL
    // is built from base instead and becomes base/alice/cal/.
    source.url = radicale_->base() + "/%u/cal/";
    source.url = exchange::ExpandSourceTemplate(source.url, "alice");
    source.pass_through = true;
    CalendarSources::Set(source);
  }
  // The mailbox synced is alice's whatever user is given; the arguments choose only the
  // credentials sent to the server.
  static sources::SyncOutcome SyncAs(std::string_view user, std::string_view password) {
    sources::SyncOptions options;
    options.user = user;
    options.password = password;
    return sources::SyncCalendarSource("alice", options);
  }
  std::unique_ptr<RadicaleServer> radicale_;
};

TEST_F(PassThroughSyncTest, TheSyncReadsWithTheCredentialsItIsHanded) {
  sources::SyncOutcome outcome = SyncAs("alice", kAlicePassword);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(Subjects(), std::vector<std::string>{"Meeting of alice"});

  // refused sets a rejected logon apart from other failures. The sync before it succeeded, hence
  // no failures before this one.
  outcome = SyncAs("alice", "Wrong-Pw");
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.refused);
  EXPECT_EQ(outcome.failures_before, 0);
  EXPECT_EQ(Subjects(), std::vector<std::string>{"Meeting of alice"}) << "the mirror stays";
  EXPECT_THAT(outcome.error, Not(HasSubstr("Wrong-Pw")));

  // Another user's password opens their own calendar, never this one's: Radicale refuses it.
  outcome = SyncAs("bob", kBobPassword);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(Subjects(), std::vector<std::string>{"Meeting of alice"});
}

}  // namespace
}  // namespace orva::testing
