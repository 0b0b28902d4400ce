// Mailbox calendars that follow their source, synced from real servers on loopback: nginx serving
// an .ics, Radicale and Xandikos speaking CalDAV. Each case checks what the phone would see (the
// mailbox's window) and that a failed sync leaves the last good calendar.
#include "sources/calendar_sync.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "exchange_test_support.h"
#include "sources/dav_xml.h"
#include "support/calendar_servers.h"
#include "support/http_client.h"
#include "support/scripted_server.h"

namespace orva::testing {
namespace {

using exchange::CalendarSource;
using exchange::CalendarSources;
using exchange::InformationStore;
using sources::SyncCalendarSource;
using sources::SyncOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Syncs the mailbox alice from calendar sources and compares the outcome with what the mailbox
// then shows. A case sets a source, runs SyncCalendarSource and reads Subjects(); the store
// carries the kind, sync token, etags and failure streak from one sync to the next, and setting
// the source again starts a fresh mirror. The fixtures built on SourceTest differ in who answers:
// nginx, Radicale or Xandikos, a ScriptedServer on loopback, or a CannedTransport inside the
// process. The tests at the end take the URL and multistatus helpers alone.
class SourceTest : public MailboxTest {
 protected:
  // Leaves the kind and the collection unset, so the next sync has to find out what the URL is.
  // Fixtures that want to skip this discovery fill in a CalendarSource themselves.
  static void Follow(const std::string& url, const std::string& user = {},
                     const std::string& password = {}, const std::string& calendar = {}) {
    CalendarSource source;
    source.alias = "alice";
    source.url = url;
    source.user = user;
    source.password = password;
    source.calendar_name = calendar;
    CalendarSources::Set(source);
  }
  static SyncOutcome Sync(sources::WebLimits limits = {}) {
    sources::SyncOptions options;
    options.limits = limits;
    return SyncCalendarSource("alice", options);
  }
  // Runs SQL on the store's database file, as another process would.
  void StoreSql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(InformationStore::DatabasePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // The first column of the first row of a query on the store's database file.
  std::string StoreText(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string text;
    EXPECT_EQ(sqlite3_open(InformationStore::DatabasePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    if (sqlite3_step(statement) == SQLITE_ROW)
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
  }
  std::string Folder(const std::string& name) { return machine_.File(name); }
};

// --- iCalendar URL -----------------------------------------------------------------------------

class IcsSourceTest : public SourceTest {
 protected:
  // The file holds Standup on 10 March and Review on 11 March, the calendar most cases start from.
  // The two extra locations are a redirect to that file and a redirect to itself, which never
  // ends.
  void SetUp() override {
    SourceTest::SetUp();
    nginx_ = std::make_unique<NginxServer>(Folder("nginx"),
                                           "location = /old.ics { return 301 /cal.ics; }\n"
                                           "location = /loop.ics { return 302 /loop.ics; }");
    nginx_->WriteFile("cal.ics", TwoEvents());
  }
  static std::string TwoEvents() {
    return ICalendar({"BEGIN:VEVENT", "UID:a@x", "DTSTART:20270310T090000", "DTEND:20270310T100000",
                      "SUMMARY:Standup", "END:VEVENT", "BEGIN:VEVENT", "UID:b@x",
                      "DTSTART:20270311T090000", "DTEND:20270311T100000", "SUMMARY:Review",
                      "END:VEVENT"});
  }
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(IcsSourceTest, MirrorsTheFileAndAskesConditionallyAfterwards) {
  // Has to come before Follow: once a mailbox has a source, an import into it is refused.
  InformationStore::ImportCalendar(
      "alice",
      Calendar("BEGIN:VEVENT\nUID:own@x\nDTSTART:20270301T090000\nSUMMARY:Mine\nEND:VEVENT\n"),
      "own.ics");
  Follow(nginx_->base() + "/cal.ics");
  SyncOutcome first = Sync();
  ASSERT_TRUE(first.ok) << first.error;
  // The first sync makes the calendar a copy of the source: what was imported before goes.
  EXPECT_THAT(Subjects(), ElementsAre("Standup", "Review"));

  SyncOutcome again = Sync();
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.not_modified);  // nginx answered 304 to If-None-Match

  // nginx makes its ETag from the file's time and size. One event instead of two changes the size,
  // so the file counts as new even when it is written within the same second as the last one.
  nginx_->WriteFile("cal.ics", SimpleEvent("c@x", "20270312T090000", "20270312T100000", "Retro"));
  SyncOutcome changed = Sync();
  ASSERT_TRUE(changed.ok) << changed.error;
  EXPECT_FALSE(changed.not_modified);
  EXPECT_THAT(Subjects(), ElementsAre("Retro"));
}

// store.db keeps the kind as the text it always held, so a store from before reads the same.
TEST_F(IcsSourceTest, TheKindIsKeptAsItsText) {
  Follow(nginx_->base() + "/cal.ics");
  // Setting the source stores no kind; the first successful sync finds it out and keeps it.
  EXPECT_EQ(StoreText("SELECT kind FROM sources"), "");
  EXPECT_EQ(CalendarSources::Find("alice")->kind, exchange::SourceKind::kUnknown);
  ASSERT_TRUE(Sync().ok);
  EXPECT_EQ(StoreText("SELECT kind FROM sources"), "ics");
  EXPECT_EQ(CalendarSources::Find("alice")->kind, exchange::SourceKind::kIcs);
  // Written past the library, so the next Find shows both that the text is read from the database
  // and how it maps back to the enum.
  StoreSql("UPDATE sources SET kind = 'caldav'");
  EXPECT_EQ(CalendarSources::Find("alice")->kind, exchange::SourceKind::kCalDav);
}

TEST_F(IcsSourceTest, FollowsARedirectAndBoundsThem) {
  Follow(nginx_->base() + "/old.ics");
  SyncOutcome moved = Sync();
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_THAT(Subjects(), ElementsAre("Standup", "Review"));

  // Its answer points to itself, so without a bound on redirects the sync would go on asking. The
  // new URL also makes this a fresh source, no longer tied to the one that worked.
  Follow(nginx_->base() + "/loop.ics");
  SyncOutcome loop = Sync();
  EXPECT_FALSE(loop.ok);
  EXPECT_THAT(loop.error, HasSubstr("redirects"));
}

// Every way a sync can fail leaves the calendar of the last good sync, and says why.
TEST_F(IcsSourceTest, AFailedSyncChangesNothing) {
  Follow(nginx_->base() + "/cal.ics");
  ASSERT_TRUE(Sync().ok);

  // One way to fail: arrange changes what nginx serves, limits apply to that sync alone, and error
  // is a part of the message that has to come back.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    sources::WebLimits limits;
    const char* error;
  };
  // The two events take more than 200 bytes. The case that uses this limit adds a blank to the
  // file, so that its size differs from the last good one and nginx sends it in full instead of
  // answering 304.
  sources::WebLimits small;
  small.max_response = 200;
  const std::vector<Case> cases = {
      {"a line that is no property",
       [&] {
         // The line without a colon is the fourth of the file, after BEGIN:VCALENDAR, VERSION and
         // BEGIN:VEVENT, and the expected ":4:" is that line number in the message.
         nginx_->WriteFile("cal.ics",
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nno colon\r\n");
       },
       {},
       ":4:"},
      {"not a calendar at all",
       [&] { nginx_->WriteFile("cal.ics", "<html>moved</html>"); },
       {},
       "not an iCalendar file"},
      {"a cut file (no END)",
       [&] { nginx_->WriteFile("cal.ics", TwoEvents().substr(0, TwoEvents().size() / 2)); },
       {},
       "cal.ics"},
      {"an answer over the limit", [&] { nginx_->WriteFile("cal.ics", TwoEvents() + " "); }, small,
       "larger than"},
      {"the file gone",
       [&] { std::filesystem::remove(Folder("nginx/html/cal.ics")); },
       {},
       "404 Not Found"},
  };
  // The cases share one store and no sync succeeds in between, so every case is checked against
  // the same last good calendar while the streak grows by one each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    SyncOutcome outcome = Sync(c.limits);
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.error, HasSubstr(c.error));
    EXPECT_THAT(Subjects(), ElementsAre("Standup", "Review"));
  }
  auto source = CalendarSources::Find("alice");
  // Five cases give five failures: each failed sync is counted once, and the error kept is that of
  // the last case, the removed file.
  EXPECT_EQ(source->failures, static_cast<std::int64_t>(cases.size()));
  EXPECT_THAT(source->last_error, HasSubstr("404"));
}

TEST_F(IcsSourceTest, AServerThatIsDownIsAFailureOfItsOwn) {
  Follow("http://127.0.0.1:" + std::to_string(FreePort()) + "/cal.ics");
  SyncOutcome outcome = Sync();
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.error, HasSubstr("127.0.0.1"));
  // Tells the streak as it was before this sync, so the first failure reports 0 and the second 1,
  // though the store already counts the first by then.
  EXPECT_EQ(outcome.failures_before, 0);
  EXPECT_EQ(Sync().failures_before, 1);  // the second failure of the streak
}

TEST_F(IcsSourceTest, ImportIsRefusedWhileTheMailboxHasASource) {
  Follow(nginx_->base() + "/cal.ics");
  try {
    InformationStore::ImportCalendar("alice", TwoEvents(), "other.ics");
    FAIL() << "the import went through";
  } catch (const exchange::StoreError& e) {
    // The refusal names the source's URL, so that a user learns which source holds the mailbox.
    // Only removing the source makes the import possible again, as the end of the test shows.
    EXPECT_THAT(e.what(), HasSubstr("/cal.ics"));
  }
  CalendarSources::Remove("alice");
  EXPECT_NO_THROW(InformationStore::ImportCalendar("alice", TwoEvents(), "other.ics"));
}

TEST_F(IcsSourceTest, ASyncOfOneMailboxKeepsTheOthersWindows) {
  InformationStore::AddMailbox("bob", "Bob", "");
  InformationStore::ImportCalendar(
      "bob", SimpleEvent("bob@x", "20270301T090000", "20270301T100000", "Bob's"), "bob.ics");
  // Taken before alice's sync and compared as an object afterwards, so a window rebuilt with equal
  // contents would not pass.
  auto bob = InformationStore::Window("bob", At(2027, 1, 1), At(2028, 1, 1));
  Follow(nginx_->base() + "/cal.ics");
  ASSERT_TRUE(Sync().ok);
  // The same window object: nothing of bob's was rebuilt.
  EXPECT_EQ(InformationStore::Window("bob", At(2027, 1, 1), At(2028, 1, 1)), bob);
  auto alice = InformationStore::Window("alice", At(2027, 1, 1), At(2028, 1, 1));
  EXPECT_EQ(alice->size(), 2u);
}

// An https source is read only with a certificate the client trusts, and never followed to http.
TEST_F(SourceTest, AnHttpsSourceTrustsItsCaFileAndNeverLeavesHttps) {
  // nginx puts its own port in place of $server_port, so the redirect keeps host and port and
  // changes the scheme alone. Whatever refuses it must therefore look at the scheme.
  NginxServer nginx(Folder("nginx-tls"),
                    "location = /plain.ics { return 302 http://127.0.0.1:$server_port/cal.ics; }",
                    NginxServer::Scheme::kHttps);
  ASSERT_FALSE(HasFailure());
  nginx.WriteFile("cal.ics", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Standup"));
  // Follow has no parameter for a CA file, so the source is put together here. An empty ca_file
  // means that the client gets no certificate to trust beyond its usual ones.
  auto follow = [&](const std::string& path, const std::string& ca_file) {
    CalendarSource source;
    source.alias = "alice";
    source.url = nginx.base() + path;
    source.ca_file = ca_file;
    CalendarSources::Set(source);
  };
  follow("/cal.ics", "");
  SyncOutcome untrusted = Sync();
  EXPECT_FALSE(untrusted.ok);
  EXPECT_THAT(untrusted.error, HasSubstr("certificate"));
  EXPECT_THAT(Subjects(), IsEmpty());

  follow("/cal.ics", nginx.certificate());
  SyncOutcome trusted = Sync();
  ASSERT_TRUE(trusted.ok) << trusted.error;
  EXPECT_THAT(Subjects(), ElementsAre("Standup"));

  // The file changes before the redirect is tried, so a sync that wrongly got through would show
  // Review; Standup proves that nothing was stored.
  nginx.WriteFile("cal.ics", SimpleEvent("b@x", "20270311T090000", "20270311T100000", "Review"));
  follow("/plain.ics", nginx.certificate());
  SyncOutcome downgraded = Sync();
  EXPECT_FALSE(downgraded.ok);
  EXPECT_THAT(downgraded.error, HasSubstr("leaves https"));
  EXPECT_THAT(Subjects(), ElementsAre("Standup"));
}

// --- CalDAV --------------------------------------------------------------------------------------

// A weekly meeting with one instance moved and renamed.
std::string WeeklyWithOverride(const std::string& override_summary) {
  return ICalendar({"BEGIN:VEVENT", "UID:weekly@x", "DTSTAMP:20260101T000000Z",
                    "DTSTART:20270104T100000", "DTEND:20270104T110000", "RRULE:FREQ=WEEKLY;COUNT=3",
                    "SUMMARY:Weekly", "END:VEVENT", "BEGIN:VEVENT", "UID:weekly@x",
                    "DTSTAMP:20260101T000000Z", "RECURRENCE-ID:20270111T100000",
                    "DTSTART:20270111T140000", "DTEND:20270111T150000",
                    "SUMMARY:" + override_summary, "END:VEVENT"});
}

// Runs each case against both servers, chosen by the parameter's text. The cases use only the
// CalDavServer interface and calendar_, so they need not know which server answers.
class CalDavSourceTest : public SourceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    if (std::string(GetParam()) == "radicale") {
      server_ = std::make_unique<RadicaleServer>(Folder("radicale"), "alice", "s3cret-Radicale");
      server_->MakeCalendar("work", "Work");
      calendar_ = "work";
    } else {
      server_ = std::make_unique<XandikosServer>(Folder("xandikos"));
      // Used without a MakeCalendar call, unlike Radicale's "work", so this name has to match the
      // calendar that the Xandikos server comes with.
      calendar_ = "calendar";
    }
    // A constructor cannot hand a failed check on to its caller. Asking HasFailure here makes a
    // server that did not start end SetUp, and GoogleTest then skips the test body.
    ASSERT_FALSE(HasFailure());
  }
  void FollowCollection() {
    Follow(server_->CalendarUrl(calendar_), server_->user(), server_->password());
  }
  std::unique_ptr<CalDavServer> server_;
  std::string calendar_;
};

TEST_P(CalDavSourceTest, AddsChangesAndDeletesReachTheMailbox) {
  server_->Put(calendar_, "a", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Standup"));
  server_->Put(calendar_, "weekly", WeeklyWithOverride("Moved"));
  FollowCollection();
  SyncOutcome first = Sync();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_THAT(Subjects(), ElementsAre("Weekly", "Moved", "Weekly", "Standup"));
  EXPECT_FALSE(CalendarSources::Find("alice")->sync_token.empty());

  // One resource is added, one changed and one deleted between two syncs, so each count has to be
  // 1. The series and its override lie in a single resource and therefore count as one change, not
  // two.
  server_->Put(calendar_, "b", SimpleEvent("b@x", "20270311T090000", "20270311T100000", "Review"));
  server_->Put(calendar_, "weekly", WeeklyWithOverride("Moved and renamed"));
  server_->Delete(calendar_, "a");
  SyncOutcome second = Sync();
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.counts.added, 1u);
  EXPECT_EQ(second.counts.changed, 1u);
  EXPECT_EQ(second.counts.removed, 1u);
  EXPECT_THAT(Subjects(), ElementsAre("Weekly", "Moved and renamed", "Weekly", "Review"));

  // Nothing changed on the server since the stored token, so the sync must report not_modified
  // rather than fetch the calendar again.
  SyncOutcome quiet = Sync();
  ASSERT_TRUE(quiet.ok) << quiet.error;
  EXPECT_TRUE(quiet.not_modified);
}

TEST_P(CalDavSourceTest, ARefusedTokenFallsBackToComparingEtags) {
  server_->Put(calendar_, "a", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Standup"));
  server_->Put(calendar_, "b", SimpleEvent("b@x", "20270311T090000", "20270311T100000", "Review"));
  FollowCollection();
  ASSERT_TRUE(Sync().ok);
  server_->Delete(calendar_, "a");
  server_->Put(calendar_, "c", SimpleEvent("c@x", "20270312T090000", "20270312T100000", "Retro"));
  // Replaces the token with one the server never gave out. The sync then has to compare the list
  // of etags with the stored ones: c is new, a is missing from the list, and b is unchanged.
  StoreSql("UPDATE sources SET sync_token = 'http://example.invalid/sync/forgotten'");
  SyncOutcome outcome = Sync();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.counts.added, 1u);
  EXPECT_EQ(outcome.counts.removed, 1u);
  EXPECT_EQ(outcome.counts.changed, 0u);  // b's etag was the same: not fetched again
  EXPECT_THAT(Subjects(), ElementsAre("Review", "Retro"));
}

TEST_P(CalDavSourceTest, AMalformedResourceChangesNothing) {
  server_->Put(calendar_, "a", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Standup"));
  FollowCollection();
  ASSERT_TRUE(Sync().ok);
  server_->Put(calendar_, "b", SimpleEvent("b@x", "20270311T090000", "20270311T100000", "Review"));
  sources::WebLimits small;
  // With 300 bytes at most, the answer that brings b does not fit and the sync fails after it has
  // begun to read changes. A token stored at that point would make the next sync miss b for good.
  small.max_response = 300;
  SyncOutcome cut = Sync(small);
  EXPECT_FALSE(cut.ok);
  EXPECT_THAT(Subjects(), ElementsAre("Standup"));
  // The next sync with room enough catches up: the failed one stored no token.
  ASSERT_TRUE(Sync().ok);
  EXPECT_THAT(Subjects(), ElementsAre("Standup", "Review"));
}

TEST_P(CalDavSourceTest, TheAccountUrlLeadsToItsCalendar) {
  server_->Put(calendar_, "a", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Standup"));
  // The URL is that of the account and not of the calendar, so the client has to find the
  // collection first. CheckCalendarSource reports what it found, and the sync that follows must
  // reach the same calendar.
  Follow(server_->AccountUrl(), server_->user(), server_->password());
  sources::SourceCheck found = sources::CheckCalendarSource(*CalendarSources::Find("alice", true));
  EXPECT_EQ(found.kind, exchange::SourceKind::kCalDav);
  EXPECT_EQ(found.collection, server_->CalendarUrl(calendar_));
  SyncOutcome outcome = Sync();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_THAT(Subjects(), ElementsAre("Standup"));

  // With a second calendar the account is ambiguous until one is named.
  server_->MakeCalendar("home", "Home");
  server_->Put("home", "h", SimpleEvent("h@x", "20270401T090000", "20270401T100000", "Dentist"));
  // Set anew so that the search for the calendar starts over and meets two of them. Staying with
  // the collection found earlier would hide the ambiguity.
  Follow(server_->AccountUrl(), server_->user(), server_->password());
  SyncOutcome ambiguous = Sync();
  EXPECT_FALSE(ambiguous.ok);
  EXPECT_THAT(ambiguous.error, HasSubstr("--calendar"));
  EXPECT_THAT(Subjects(), ElementsAre("Standup"));
  Follow(server_->AccountUrl(), server_->user(), server_->password(), "home");
  ASSERT_TRUE(Sync().ok);
  EXPECT_THAT(Subjects(), ElementsAre("Dentist"));
}

// The texts are the ones SetUp compares with: anything other than "radicale" starts Xandikos.
INSTANTIATE_TEST_SUITE_P(Servers, CalDavSourceTest, ::testing::Values("radicale", "xandikos"));

TEST_F(SourceTest, AWrongPasswordKeepsTheCalendar) {
  RadicaleServer radicale(Folder("radicale"), "alice", "right");
  radicale.MakeCalendar("work", "Work");
  radicale.Put("work", "a", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Standup"));
  Follow(radicale.CalendarUrl("work"), "alice", "right");
  ASSERT_TRUE(Sync().ok);
  Follow(radicale.CalendarUrl("work"), "alice", "wrong");
  SyncOutcome outcome = Sync();
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.error, HasSubstr("401"));
  // The password tried is the word "wrong" itself, so this check fails if the message quotes the
  // password, and the message must not use that word for anything else either.
  EXPECT_THAT(outcome.error, ::testing::Not(HasSubstr("wrong")));
  EXPECT_THAT(Subjects(), ElementsAre("Standup"));
}

TEST_F(SourceTest, AMalformedMultistatusChangesNothing) {
  // nginx gives this answer under /dav/ whatever the request asks for: status 207 with XML that
  // breaks off inside an href.
  NginxServer nginx(
      Folder("nginx"),
      "location /dav/ { default_type application/xml; return 207 "
      "'<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>'; }");
  InformationStore::ImportCalendar(
      "alice", SimpleEvent("own@x", "20270301T090000", "20270301T100000", "Mine"), "own.ics");
  CalendarSource source;
  source.alias = "alice";
  source.url = nginx.base() + "/dav/calendar/";
  // With the kind and the collection given, the sync asks the collection at once, so the broken
  // XML is met as a sync's answer and not during discovery.
  source.kind = exchange::SourceKind::kCalDav;
  source.collection = source.url;
  CalendarSources::Set(source);
  SyncOutcome outcome = Sync();
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.error, HasSubstr("malformed XML"));
  EXPECT_THAT(Subjects(), ElementsAre("Mine"));
}

// --- A server that misbehaves on purpose ------------------------------------------------------

// One <D:response> of a calendar-query or sync-collection answer: href, etag and, when given, the
// resource's data.
std::string Resource(const std::string& href, const std::string& etag = "\"1\"",
                     const std::string& ics = {}) {
  return "<D:response><D:href>" + sources::XmlEscape(href) +
         "</D:href><D:propstat><D:prop><D:getetag>" + sources::XmlEscape(etag) + "</D:getetag>" +
         (ics.empty() ? "" : "<C:calendar-data>" + sources::XmlEscape(ics) + "</C:calendar-data>") +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// A CalDAV calendar at /cal/ whose calendar-query answer the test writes; a PROPFIND of the
// collection says it is a calendar with a sync token.
class HostileSourceTest : public SourceTest {
 protected:
  // Stores the handler before the server starts, because the server's function reads report_ on
  // every request that is not a PROPFIND. A test therefore writes only the REPORT answers.
  void Serve(std::function<ScriptedAnswer(const ScriptedRequest&)> report) {
    report_ = std::move(report);
    server_ = std::make_unique<ScriptedServer>([this](const ScriptedRequest& r) {
      if (r.method == "PROPFIND")
        return Multistatus(
            "<D:response><D:href>/cal/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
            "<C:calendar/></D:resourcetype><D:sync-token>t1</D:sync-token></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>");
      return report_(r);
    });
  }
  // Follows the collection as discovered before, with a password.
  void FollowCollection() {
    CalendarSource source;
    source.alias = "alice";
    source.url = server_->base() + "/cal/";
    source.user = "alice";
    source.password = kPassword;
    source.kind = exchange::SourceKind::kCalDav;
    source.collection = source.url;
    CalendarSources::Set(source);
  }
  static constexpr const char* kPassword = "Hostile-Test-Pw";
  // Declared before server_ so that it is destroyed after it: the server's function still uses
  // report_ for as long as the server lives.
  std::function<ScriptedAnswer(const ScriptedRequest&)> report_;
  std::unique_ptr<ScriptedServer> server_;
};

// The password goes to the source's own server (scheme, host and port) and nowhere else,
// whatever its discovery answers say.
TEST_F(SourceTest, DiscoveryNeverHandsThePasswordToAnotherServer) {
  // Answers like a proper account, so a client that wrongly came here would find something to go
  // on with, and its requests would be recorded.
  ScriptedServer elsewhere([](const ScriptedRequest&) {
    return Multistatus(
        "<D:response><D:href>/</D:href><D:propstat><D:prop><C:calendar-home-set><D:href>/home/"
        "</D:href></C:calendar-home-set></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
        "</D:propstat></D:response>");
  });
  ScriptedServer other_host([](const ScriptedRequest&) { return ScriptedAnswer{}; }, "127.0.0.2");
  struct Case {
    const char* what;
    std::function<ScriptedAnswer()> answer;
    std::string named;  // the URL the refusal names
  };
  auto account = [](const std::string& prop) {
    return Multistatus("<D:response><D:href>/</D:href><D:propstat><D:prop>" + prop +
                       "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>");
  };
  const std::string other_port = elsewhere.base() + "/principal/";
  const std::string other_name = other_host.base() + "/home/";
  const std::vector<Case> cases = {
      {"a principal on another port",
       [&] {
         return account("<D:current-user-principal><D:href>" + other_port +
                        "</D:href></D:current-user-principal>");
       },
       other_port},
      {"a calendar home on another host",
       [&] {
         return account("<C:calendar-home-set><D:href>" + other_name +
                        "</D:href></C:calendar-home-set>");
       },
       other_name},
      {"a redirect to another port",
       [&] {
         ScriptedAnswer moved;
         moved.status = 301;
         moved.headers = {"Location: " + other_port};
         return moved;
       },
       other_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, used only within its turn of the loop, so the function may refer
    // to c.
    ScriptedServer source([&](const ScriptedRequest&) { return c.answer(); });
    Follow(source.base() + "/", "alice", "Disc0very-Pw");
    SyncOutcome outcome = Sync();
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.error, HasSubstr(c.named));
    EXPECT_THAT(outcome.error, HasSubstr("refused"));
    EXPECT_THAT(outcome.error, ::testing::Not(HasSubstr("Disc0very-Pw")));
    // The source's own server must have been asked, with credentials in every request. Without
    // this, the two servers that saw nothing at the end would prove little, since a client that
    // sent nothing at all would pass too.
    EXPECT_FALSE(source.Requests().empty());
    for (const auto& r : source.Requests()) EXPECT_FALSE(r.authorization.empty());
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(other_host.Requests().empty());

  // An https source's client sends nothing over plain http, even to the same host and port.
  sources::WebClient client("https://" + elsewhere.base().substr(7) + "/", "alice", "Disc0very-Pw",
                            "");
  sources::WebRequest downgrade;
  downgrade.url = elsewhere.base() + "/home/";
  try {
    client.Send(downgrade);
    ADD_FAILURE() << "sent over http";
  } catch (const sources::SourceError& e) {
    EXPECT_THAT(e.what(), HasSubstr("refused"));
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// What a server's answer names outside the collection is neither fetched nor stored, only
// counted.
TEST_F(HostileSourceTest, HrefsOutsideTheCollectionAreLeftOut) {
  ScriptedServer elsewhere([](const ScriptedRequest&) { return ScriptedAnswer{}; });
  const std::string inside = SimpleEvent("in@x", "20270310T090000", "20270310T100000", "Inside");
  const std::string outside = SimpleEvent("out@x", "20270311T090000", "20270311T100000", "Out");
  // Five hrefs that lie outside /cal/ for different reasons. The percent-encoded one is %2e%2e for
  // "..", so it only shows as foreign once it is decoded.
  const std::vector<std::string> foreign = {
      elsewhere.base() + "/cal/x.ics",         // another port
      "http://127.0.0.2:1/cal/y.ics",          // another host
      "../../other/secret.ics",                // another path
      "/cal/%2e%2e/other/z.ics",               // the same, percent-encoded
      "/cal/" + std::string(100 * 1024, 'a'),  // an href of 100 KB
  };
  Serve([&](const ScriptedRequest& r) {
    std::string responses = Resource("/cal/in.ics", "\"1\"", inside);
    // The foreign resources carry their data in the first listing, so storing them would need no
    // further request. A multiget would get them without data.
    for (const auto& href : foreign)
      responses +=
          Resource(href, "\"1\"", r.body.find("multiget") == std::string::npos ? outside : "");
    // Resources without data, which a sync would have to fetch.
    responses += Resource(elsewhere.base() + "/cal/fetch-me.ics");
    return Multistatus(responses);
  });
  FollowCollection();
  SyncOutcome outcome = Sync();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.counts.added, 1u);
  // The five foreign hrefs and the one without data make 6. The only resource inside brought its
  // data along, so nothing was left to fetch.
  EXPECT_EQ(outcome.counts.outside, foreign.size() + 1);
  EXPECT_THAT(Subjects(), ElementsAre("Inside"));
  auto etags = CalendarSources::ItemEtags("alice");
  ASSERT_EQ(etags.size(), 1u);
  EXPECT_EQ(etags.begin()->first, "/cal/in.ics");
  EXPECT_TRUE(elsewhere.Requests().empty());
  for (const auto& r : server_->Requests()) EXPECT_THAT(r.target, ::testing::StartsWith("/cal/"));
}

// A sync is bounded as a whole: its time across all its requests, the resources of a collection
// and what it holds across the rounds of a truncated answer. Each bound ends it with a clear
// error and the calendar of the last good sync.
TEST_F(HostileSourceTest, ASyncEndsWithinItsBounds) {
  std::atomic<int> round{0};
  // The server's handler calls this while the test waits in Sync, so it is replaced only between
  // two syncs. round is atomic because the handlers change it.
  std::function<ScriptedAnswer(const ScriptedRequest&)> answer;
  Serve([&](const ScriptedRequest& r) { return answer(r); });
  FollowCollection();
  answer = [&](const ScriptedRequest&) {
    return Multistatus(Resource("/cal/a.ics", "\"1\"",
                                SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Kept")),
                       "t1");
  };
  ASSERT_TRUE(Sync().ok);

  sources::WebLimits quick;
  // The message gives whole seconds, so a limit of 1500 ms is reported as "longer than 1 s".
  quick.whole = std::chrono::milliseconds(1500);
  sources::WebLimits few;
  few.max_resources = 50;
  sources::WebLimits little;
  little.max_held = 1 << 20;
  // A 507 for the collection itself marks the answer as cut short, and the client asks again from
  // the token. Each call gives a new token, so the sync cannot stop just because a token came
  // twice.
  auto truncated = [&](const std::string& extra) {
    ScriptedAnswer a =
        Multistatus(extra +
                        "<D:response><D:href>/cal/</D:href><D:status>HTTP/1.1 507 Insufficient "
                        "Storage</D:status></D:response>",
                    "t" + std::to_string(++round));
    return a;
  };
  struct Case {
    const char* what;
    std::function<ScriptedAnswer(const ScriptedRequest&)> answer;
    sources::WebLimits limits;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"two answers that drip, each within the time left",
       [&](const ScriptedRequest&) {
         ScriptedAnswer a = truncated("");
         a.drip_pause = std::chrono::milliseconds(100);
         // Splits the body into at most nine pieces, so at 100 ms each an answer takes about 0.9
         // s. One fits into the 1.5 s and two do not, so a limit that began anew with each request
         // would let this run on.
         a.drip_bytes = a.body.size() / 9 + 1;
         return a;
       },
       quick, "longer than 1 s"},
      {"an answer that never comes",
       [&](const ScriptedRequest&) {
         ScriptedAnswer a;
         a.never = true;
         return a;
       },
       quick, "longer than 1 s"},
      {"more resources than a collection may have",
       [&](const ScriptedRequest&) {
         std::string responses;
         for (int i = 0; i < 5000; ++i) responses += Resource("/cal/" + std::to_string(i));
         return Multistatus(responses, "t9");
       },
       few, "more than 5"},
      {"a truncated answer whose every round brings new events",
       [&](const ScriptedRequest&) {
         // Each round brings a resource with another name and a summary of 60,000 bytes. Seventeen
         // rounds make 1,020,000 bytes and eighteen 1,080,000, which passes the 1,048,576 of
         // max_held although no single answer is large.
         std::string uid = "r" + std::to_string(round.load());
         return truncated(Resource(
             "/cal/" + uid + ".ics", "\"1\"",
             SimpleEvent(uid, "20270310T090000", "20270310T100000", std::string(60000, 'x'))));
       },
       little, "more than 1 MiB"},
      {"a truncated answer that never ends, with a new token every time",
       [&](const ScriptedRequest&) { return truncated(""); },
       {},
       "never finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts every case at the same start, a stored token, so that the sync asks for changes and its
    // first request is the one the case answers.
    StoreSql("UPDATE sources SET sync_token = 't1'");
    answer = c.answer;
    SyncOutcome outcome = Sync(c.limits);
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.error, HasSubstr(c.error));
    EXPECT_THAT(Subjects(), ElementsAre("Kept"));
  }
}

// Many deletions at once: each is applied, and the rest of the calendar stays.
TEST_F(HostileSourceTest, ManyDeletionsInOneAnswer) {
  constexpr int kGone = 60000;
  // Atomic because the handler reads it on the server's side while the test sets it between two
  // syncs.
  std::atomic<bool> deleted{false};
  Serve([&](const ScriptedRequest&) {
    std::string responses = Resource(
        "/cal/a.ics", "\"1\"", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Kept"));
    if (deleted) {
      responses.clear();
      for (int i = 0; i < kGone; ++i)
        responses += "<D:response><D:href>/cal/gone" + std::to_string(i) +
                     ".ics</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>";
      // The one deletion that concerns this mailbox comes last, after 60,000 hrefs it never held,
      // so a sync that gave up part of the way would leave Gone in place.
      responses +=
          "<D:response><D:href>/cal/b.ics</D:href><D:status>HTTP/1.1 404 Not "
          "Found</D:status></D:response>";
    } else {
      responses += Resource("/cal/b.ics", "\"1\"",
                            SimpleEvent("b@x", "20270311T090000", "20270311T100000", "Gone"));
    }
    return Multistatus(responses, deleted ? "t2" : "t1");
  });
  FollowCollection();
  ASSERT_TRUE(Sync().ok);
  ASSERT_THAT(Subjects(), ElementsAre("Kept", "Gone"));
  deleted = true;
  SyncOutcome outcome = Sync();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // Counts what left the mailbox and not what the server named: 60,001 deletions arrive and one
  // event goes.
  EXPECT_EQ(outcome.counts.removed, 1u);  // the others were never here
  EXPECT_THAT(Subjects(), ElementsAre("Kept"));
}

// What a server sends that no calendar server needs is refused with a message that says what it
// was, and the calendar stays.
TEST_F(HostileSourceTest, MisleadingFailuresAreNamed) {
  std::function<ScriptedAnswer(const ScriptedRequest&)> answer = [](const ScriptedRequest&) {
    return Multistatus(Resource("/cal/a.ics", "\"1\"",
                                SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Kept")),
                       "t1");
  };
  Serve([&](const ScriptedRequest& r) { return answer(r); });
  FollowCollection();
  ASSERT_TRUE(Sync().ok);
  struct Case {
    const char* what;
    std::function<ScriptedAnswer(const ScriptedRequest&)> answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an entity named thousands of times",
       [](const ScriptedRequest&) {
         std::string refs;
         // 2000 references to an entity of 20,000 characters would grow to 40,000,000 if they were
         // expanded, from a body of little more than 30,000. The expected message names the
         // DOCTYPE, so the document is refused for its declaration and not for its size.
         for (int i = 0; i < 2000; ++i) refs += "&big;";
         ScriptedAnswer a = Multistatus("");
         a.body = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY big \"" + std::string(20000, 'x') +
                  "\">]><D:multistatus xmlns:D=\"DAV:\" "
                  "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:response><D:href>/cal/"
                  "b.ics</D:href><D:propstat><D:prop><D:getetag>\"2\"</D:getetag><C:calendar-"
                  "data>BEGIN:VCALENDAR\nSUMMARY:" +
                  refs +
                  "\nEND:VCALENDAR\n</C:calendar-data></D:prop><D:status>HTTP/1.1 200 "
                  "OK</D:status></D:propstat></D:response></D:multistatus>";
         return a;
       },
       "DOCTYPE"},
      {"a 401 with a header of 1 MB",
       [](const ScriptedRequest&) {
         ScriptedAnswer a;
         a.status = 401;
         // The body is empty and the header value alone has 1,048,576 characters, so a limit on
         // the body would not catch it. The message has to name the header and not only the 401.
         a.headers = {"WWW-Authenticate: Basic realm=\"" + std::string(1 << 20, 'r') + "\""};
         return a;
       },
       "header of the answer is over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreSql("UPDATE sources SET sync_token = 't1'");
    answer = c.answer;
    SyncOutcome outcome = Sync();
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.error, HasSubstr(c.error));
    EXPECT_THAT(Subjects(), ElementsAre("Kept"));
  }
}

// A connection that is never accepted is reported as such, not as the whole sync's time.
TEST_F(SourceTest, AConnectionThatNeverCompletesIsNamed) {
  // A listener whose queue is full and that never accepts: the kernel drops further SYNs.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it back for
  // the URL.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because connect would otherwise hang on the first connection that no longer
    // fits in the queue.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
    queued.push_back(c);
  }
  // Gives the kernel time to finish the handshakes that still fit, so the queue is full before the
  // sync tries to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Follow("http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/cal.ics");
  sources::WebLimits limits;
  limits.connect = std::chrono::seconds(1);
  SyncOutcome outcome = Sync(limits);
  // Closed only after the sync, since the queue has to stay full throughout it, but before the
  // checks.
  for (int c : queued) close(c);
  close(listener);
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.error, HasSubstr("no connection could be made within 1 s"));
}

// The service stopping in the middle of a sync is no failure of the source: the streak, the last
// error and the time of the last attempt stay as they were.
TEST_F(HostileSourceTest, ACancelledSyncRecordsNothing) {
  Serve([](const ScriptedRequest&) {
    ScriptedAnswer a;
    a.never = true;
    return a;
  });
  FollowCollection();
  // Values that no sync would write by itself, so that any record of the attempt shows as a
  // difference.
  StoreSql("UPDATE sources SET failures = 2, last_error = 'before', last_attempt = 7");
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    // Waits until the REPORT has arrived, so the cancel falls in the middle of the sync and not
    // before it. After 10 s it cancels anyway, so the test ends even if no REPORT comes.
    WaitUntil(
        [&] {
          for (const auto& r : server_->Requests())
            if (r.method == "REPORT") return true;
          return false;
        },
        std::chrono::seconds(10));
    cancel = true;
  });
  sources::SyncOptions options;
  options.cancel = &cancel;
  SyncOutcome outcome = SyncCalendarSource("alice", options);
  // The thread uses cancel and server_, so it must have ended before the test goes on and its
  // local variables go.
  stopper.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.cancelled);
  auto source = CalendarSources::Find("alice");
  EXPECT_EQ(source->failures, 2);
  EXPECT_EQ(source->last_error, "before");
  EXPECT_EQ(source->last_attempt, 7);
}

// A sync is cancelled between events of its own work too, not only while bytes come: while it
// reads the calendar and while it prepares what it stores.
TEST_F(IcsSourceTest, ACancelEndsTheWorkAfterTheDownload) {
  Follow(nginx_->base() + "/cal.ics");
  ASSERT_TRUE(Sync().ok);
  // A new file, so that nginx sends a calendar to work on. With a 304 the sync would have nothing
  // to read or store, and neither stage would come.
  nginx_->WriteFile("cal.ics", SimpleEvent("c@x", "20270312T090000", "20270312T100000", "Retro"));
  for (const char* stage : {"Reading the calendar", "Storing"}) {
    SCOPED_TRACE(stage);
    std::atomic<bool> cancel{false};
    sources::SyncOptions options;
    options.cancel = &cancel;
    options.progress = [&](const std::string& now, std::size_t, std::size_t) {
      // Sets the flag from within the sync, at the moment the stage is reported. The names must
      // match the reported ones exactly: for a stage that never came, the sync would finish and
      // cancelled would stay false.
      if (now == stage) cancel = true;
    };
    SyncOutcome outcome = SyncCalendarSource("alice", options);
    EXPECT_TRUE(outcome.cancelled) << outcome.error;
    EXPECT_THAT(Subjects(), ElementsAre("Standup", "Review"));
    EXPECT_EQ(CalendarSources::Find("alice")->failures, 0);
  }
}

// One event in two resources cannot be stored twice: the sync says so and changes nothing.
TEST_F(HostileSourceTest, AnEventInTwoResourcesIsRefused) {
  InformationStore::ImportCalendar(
      "alice", SimpleEvent("own@x", "20270301T090000", "20270301T100000", "Mine"), "own.ics");
  const std::string twice = SimpleEvent("same@x", "20270310T090000", "20270310T100000", "Twice");
  Serve([&](const ScriptedRequest&) {
    // Both resources hold the same event under the same UID. As this would be the first sync, a
    // store that cleared the mailbox before it noticed would lose Mine, which the last check rules
    // out.
    return Multistatus(
        Resource("/cal/a.ics", "\"1\"", twice) + Resource("/cal/b.ics", "\"1\"", twice), "t1");
  });
  FollowCollection();
  SyncOutcome outcome = Sync();
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.error, HasSubstr("the same UID in two resources"));
  EXPECT_THAT(Subjects(), ElementsAre("Mine"));
}

// The first sync from a new source replaces all the mailbox held, and says so.
TEST_F(HostileSourceTest, TheFirstSyncCountsWhatItReplaced) {
  std::string old_calendar;
  // Three events with UIDs of their own, none of which the source has, so the first sync has to
  // report 3 removed next to 2 added.
  for (int i = 0; i < 3; ++i)
    old_calendar += "BEGIN:VEVENT\nUID:old" + std::to_string(i) +
                    "@x\nDTSTART:20270301T090000\nSUMMARY:Old\nEND:VEVENT\n";
  InformationStore::ImportCalendar("alice", Calendar(old_calendar), "old.ics");
  Serve([](const ScriptedRequest&) {
    return Multistatus(
        Resource("/cal/a.ics", "\"1\"",
                 SimpleEvent("a@x", "20270310T090000", "20270310T100000", "New")) +
            Resource("/cal/b.ics", "\"1\"",
                     SimpleEvent("b@x", "20270311T090000", "20270311T100000", "Newer")),
        "t1");
  });
  FollowCollection();
  SyncOutcome first = Sync();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.counts.added, 2u);
  EXPECT_EQ(first.counts.removed, 3u);
  EXPECT_THAT(Subjects(), ElementsAre("New", "Newer"));

  // Pointed at the same calendar again: a fresh mirror of the same two events.
  FollowCollection();
  SyncOutcome again = Sync();
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.counts.added, 0u);
  // Compared with what the mailbox already holds, the same two resources count as changed, not as
  // removed and added, although the source was set anew.
  EXPECT_EQ(again.counts.changed, 2u);
  EXPECT_EQ(again.counts.removed, 0u);
}

// --- The sync's logic without a server -----------------------------------------------------------

// Answers a sync's requests in-process, as the test wrote them, and keeps what was asked.
class CannedTransport : public sources::WebTransport {
 public:
  using Answer = std::function<sources::WebResponse(const sources::WebRequest&)>;
  explicit CannedTransport(Answer answer) : answer_(std::move(answer)) {}
  // Records the request before it answers, and gives the response the URL that was asked, so every
  // answer looks as if no redirect had happened.
  sources::WebResponse Send(const sources::WebRequest& request) override {
    asked.push_back(request);
    sources::WebResponse response = answer_(request);
    response.url = request.url;
    return response;
  }
  // Does nothing, so no time limit or cancel ends a sync through this transport: only its answers
  // decide the outcome.
  void Checkpoint() const override {}
  std::vector<sources::WebRequest> asked;

 private:
  Answer answer_;
};

// Which of a CalDAV sync's requests this is.
enum class Asked { kPropfind, kChanges, kListing, kMultiget };
// Tells the requests apart by method and then by the report named in the body. Whatever matches
// none of them counts as a listing, so a new kind of request needs its own test before the last
// line.
Asked KindOf(const sources::WebRequest& request) {
  if (request.method == "PROPFIND") return Asked::kPropfind;
  if (request.body.find("sync-collection") != std::string::npos) return Asked::kChanges;
  if (request.body.find("calendar-multiget") != std::string::npos) return Asked::kMultiget;
  return Asked::kListing;
}

// Takes only the body that Multistatus writes and puts it in a 207 response, so scripted and
// canned answers have the same XML.
sources::WebResponse Dav(const std::string& responses, const std::string& token = {}) {
  return {207, Multistatus(responses, token).body, "", "", ""};
}

// The collection's own properties, as a PROPFIND of it answers: a calendar with its token now.
sources::WebResponse CalendarWithToken(const std::string& token) {
  return Dav(
      "<D:response><D:href>/cal/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
      "<C:calendar/></D:resourcetype><D:sync-token>" +
      token +
      "</D:sync-token></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>");
}

// The href goes in unescaped, so it must not hold characters that mean something in XML.
std::string Gone(const std::string& href) {
  return "<D:response><D:href>" + href +
         "</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>";
}

// The mark of a changes answer cut short: more follow from its token.
constexpr const char* kTruncated =
    "<D:response><D:href>/cal/</D:href><D:status>HTTP/1.1 507 Insufficient "
    "Storage</D:status></D:response>";

// A CalDAV calendar whose every answer the table writes, synced once with a.ics (Standup) and
// b.ics (Review) and the token t1; each case is the next sync.
class CannedSourceTest : public SourceTest {
 protected:
  // Names under .invalid never resolve, so a request that went past the transport would fail
  // instead of reaching some server.
  static constexpr const char* kCollection = "http://calendar.invalid/cal/";
  static std::string Standup() {
    return SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Standup");
  }
  static std::string Review(const std::string& summary = "Review") {
    return SimpleEvent("b@x", "20270311T090000", "20270311T100000", summary);
  }
  static std::string Retro() {
    return SimpleEvent("c@x", "20270312T090000", "20270312T100000", "Retro");
  }
  // Static, and with the URL as a parameter, so that a canned answer can call it in the middle of
  // a sync to change the source under it.
  static void FollowCollection(const std::string& url = kCollection) {
    CalendarSource source;
    source.alias = "alice";
    source.url = url;
    source.kind = exchange::SourceKind::kCalDav;
    source.collection = url;
    CalendarSources::Set(source);
  }
  static SyncOutcome SyncThrough(CannedTransport& transport) {
    sources::SyncOptions options;
    options.transport = &transport;
    return SyncCalendarSource("alice", options);
  }
  // Setting the source drops its token, so this sync asks for the properties and a full listing,
  // whatever the last case left behind. The listing brings the data along, and no multiget is
  // needed.
  void SyncedOnce() {
    FollowCollection();
    CannedTransport first([](const sources::WebRequest& r) {
      if (KindOf(r) == Asked::kPropfind) return CalendarWithToken("t1");
      return Dav(Resource("/cal/a.ics", "\"1\"", Standup()) +
                 Resource("/cal/b.ics", "\"1\"", Review()));
    });
    SyncOutcome outcome = SyncThrough(first);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ASSERT_THAT(Subjects(), ElementsAre("Standup", "Review"));
    ASSERT_EQ(CalendarSources::Find("alice")->sync_token, "t1");
  }
};

TEST_F(CannedSourceTest, WhatTheServerAnswersDecidesWhatIsStored) {
  using sources::WebRequest;
  using sources::WebResponse;
  // The answers of one sync and what must hold after it. also looks at the requests or the store
  // and may be left empty.
  struct Case {
    const char* what;
    CannedTransport::Answer answer;
    const char* error;  // empty: the sync succeeds
    std::vector<std::string> subjects;
    std::string token;  // kept for the next sync
    std::function<void(const std::vector<WebRequest>&)> also;
  };
  auto kinds = [](const std::vector<WebRequest>& asked) {
    std::vector<Asked> out;
    for (const auto& r : asked) out.push_back(KindOf(r));
    return out;
  };
  const std::vector<Case> cases = {
      {"changes cut short (507) over two rounds, each asked from the last token",
       [](const WebRequest& r) {
         // Looks for the token as an element's text, so each round is recognised by the token it
         // asks from. Any other request gets a 500, which would fail the sync.
         if (r.body.find(">t1<") != std::string::npos)
           return Dav(Resource("/cal/c.ics", "\"1\"", Retro()) + kTruncated, "t2");
         if (r.body.find(">t2<") != std::string::npos) return Dav(Gone("/cal/a.ics"), "t3");
         return WebResponse{500, "", "", "", ""};
       },
       "",
       {"Review", "Retro"},
       "t3",
       [&](const std::vector<WebRequest>& asked) {
         EXPECT_THAT(kinds(asked), ElementsAre(Asked::kChanges, Asked::kChanges));
       }},
      {"a refused token: the etags are compared, and only the new resource fetched",
       [](const WebRequest& r) {
         switch (KindOf(r)) {
           case Asked::kChanges:
             // The body says that the token is no longer valid, which tells this 403 from a
             // refusal of the whole collection and leads to the comparison of etags.
             return WebResponse{403, "<D:error xmlns:D=\"DAV:\"><D:valid-sync-token/></D:error>",
                                "", "", ""};
           case Asked::kPropfind:
             return CalendarWithToken("t5");
           case Asked::kListing:
             // Compared with the stored a and b, both with etag "1": a is the same, b is missing
             // and so goes, and c is new. The multiget may therefore ask for c alone.
             return Dav(Resource("/cal/a.ics", "\"1\"") + Resource("/cal/c.ics", "\"1\""));
           case Asked::kMultiget:
             return Dav(Resource("/cal/c.ics", "\"1\"", Retro()));
         }
         return WebResponse{};
       },
       "",
       {"Standup", "Retro"},
       "t5",
       [&](const std::vector<WebRequest>& asked) {
         ASSERT_THAT(kinds(asked), ElementsAre(Asked::kChanges, Asked::kPropfind, Asked::kListing,
                                               Asked::kMultiget));
         EXPECT_THAT(asked.back().body, HasSubstr("/cal/c.ics"));
         EXPECT_THAT(asked.back().body, ::testing::Not(HasSubstr("/cal/a.ics")));
       }},
      {"a multiget that leaves out an href it was asked for",
       [](const WebRequest& r) {
         // The change to b comes without data, so the sync asks for b and is sent a instead. It
         // has to fail and keep t1, so that the next sync is told of the change to b again.
         if (KindOf(r) == Asked::kChanges) return Dav(Resource("/cal/b.ics", "\"2\""), "t2");
         return Dav(Resource("/cal/a.ics", "\"1\"", Standup()));
       },
       "the server did not send /cal/b.ics",
       {"Standup", "Review"},
       "t1",
       {}},
      {"a resource changed between the listing and its fetch: the fetched etag is kept",
       [](const WebRequest& r) {
         // The changes name etag "2", but the data fetched a moment later belongs to "3". Keeping
         // "2" with the data of "3" would make b look changed at the next comparison of etags.
         if (KindOf(r) == Asked::kChanges) return Dav(Resource("/cal/b.ics", "\"2\""), "t2");
         return Dav(Resource("/cal/b.ics", "\"3\"", Review("Review moved")));
       },
       "",
       {"Standup", "Review moved"},
       "t2",
       [](const std::vector<WebRequest>&) {
         EXPECT_EQ(CalendarSources::ItemEtags("alice")["/cal/b.ics"], "\"3\"");
       }},
      {"a resource deleted between the listing and its fetch",
       [](const WebRequest& r) {
         if (KindOf(r) == Asked::kChanges) return Dav(Resource("/cal/b.ics", "\"2\""), "t2");
         // The resource is reported as changed but gone by the time it is fetched. That counts as
         // a deletion and not as an error, so the sync succeeds and moves on to t2.
         return Dav(Gone("/cal/b.ics"));
       },
       "",
       {"Standup"},
       "t2",
       {}},
      {"the source set anew during the sync: nothing of the old one is stored",
       [](const WebRequest& r) {
         if (KindOf(r) == Asked::kChanges) return Dav(Resource("/cal/b.ics", "\"2\""), "t2");
         // Sets another source while the answer is on its way. The sync has to notice this before
         // it stores: the old data is dropped, and the new source keeps its empty token and a
         // clean record, with no failure and no attempt.
         FollowCollection("http://calendar.invalid/other/");
         return Dav(Resource("/cal/b.ics", "\"2\"", Review("Review moved")));
       },
       "changed during the sync",
       {"Standup", "Review"},
       "",
       [](const std::vector<WebRequest>&) {
         auto source = CalendarSources::Find("alice");
         EXPECT_EQ(source->url, "http://calendar.invalid/other/");
         EXPECT_EQ(source->failures, 0);
         EXPECT_EQ(source->last_attempt, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncedOnce();
    // An ASSERT inside SyncedOnce returns only from that method, so the failure has to be looked
    // for here or the case would run on a wrong start.
    if (HasFatalFailure()) return;
    CannedTransport transport(c.answer);
    SyncOutcome outcome = SyncThrough(transport);
    // Looks at the first character, so an empty text means that the sync has to succeed.
    if (*c.error) {
      EXPECT_FALSE(outcome.ok);
      EXPECT_THAT(outcome.error, HasSubstr(c.error));
    } else {
      EXPECT_TRUE(outcome.ok) << outcome.error;
    }
    EXPECT_EQ(Subjects(), c.subjects);
    EXPECT_EQ(CalendarSources::Find("alice")->sync_token, c.token);
    if (c.also) c.also(transport.asked);
  }
}

// Where a URL lives, and which hrefs lie inside a collection.
TEST(SourceUrlTest, OriginsAndResourcesInsideACollection) {
  using sources::OriginOf;
  // Scheme and host come out in lower case, the default port is written out and the path is
  // dropped, so two origins can be compared as plain text. What is not http or https gives an
  // empty origin.
  EXPECT_EQ(OriginOf("HTTPS://Dav.Example.org/cal/"), "https://dav.example.org:443");
  EXPECT_EQ(OriginOf("http://dav.example.org/"), "http://dav.example.org:80");
  EXPECT_NE(OriginOf("http://dav.example.org/"), OriginOf("https://dav.example.org/"));
  EXPECT_EQ(OriginOf("ftp://dav.example.org/"), "");
  EXPECT_EQ(OriginOf("no url"), "");

  using Place = sources::CollectionScope::Place;
  const sources::CollectionScope scope("https://dav.example.org/cal/anna/");
  struct Case {
    std::string href;
    Place place;
    const char* why;
  };
  // "/cal/anna/" has 10 characters, so with kMaxHrefBytes - 10 letters after it an href has
  // exactly the longest length allowed, and with one letter more it is over.
  const std::vector<Case> cases = {
      {"/cal/anna/a.ics", Place::kInside, "an absolute path below the collection"},
      {"a.ics", Place::kInside, "relative to the collection"},
      {"https://dav.example.org:443/cal/anna/a.ics", Place::kInside, "the same origin written out"},
      {"/cal/anna/%61.ics", Place::kInside, "percent-encoded letters"},
      {"/cal/anna/" + std::string(sources::kMaxHrefBytes - 10, 'a'), Place::kInside,
       "the longest href"},
      {"/cal/anna/", Place::kSelf, "the collection itself"},
      {"/cal/anna", Place::kSelf, "the collection without its slash"},
      {"/cal/annabel/a.ics", Place::kOutside, "a sibling that shares a prefix"},
      {"http://dav.example.org/cal/anna/a.ics", Place::kOutside, "http for an https collection"},
      {"https://dav.example.org:8443/cal/anna/a.ics", Place::kOutside, "another port"},
      {"https://evil.example/cal/anna/a.ics", Place::kOutside, "another host"},
      {"//evil.example/cal/anna/a.ics", Place::kOutside, "another host, scheme-relative"},
      {"../../other/secret.ics", Place::kOutside, "dot segments out of the collection"},
      {"/cal/anna/../bob/a.ics", Place::kOutside, "dot segments in an absolute path"},
      {"/cal/anna/%2E%2E/bob/a.ics", Place::kOutside, "percent-encoded dot segments"},
      {"/cal/anna/a%00.ics", Place::kOutside, "an encoded NUL"},
      {"/cal/anna/a%zz.ics", Place::kOutside, "a malformed percent-encoding"},
      {"file:///etc/passwd", Place::kOutside, "another scheme"},
      {"/cal/anna/b.ics\tZZ\nEND", Place::kOutside, "blanks and line ends, which no URL holds"},
      {"/cal/anna/my event.ics", Place::kOutside, "a blank"},
      {"/cal/anna/" + std::string(sources::kMaxHrefBytes - 9, 'a'), Place::kOutside,
       "an href over the limit"},
      {"", Place::kOutside, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Only the first 80 characters go into the message, as two of the hrefs are as long as the
    // limit or longer.
    EXPECT_EQ(scope.Of(c.href), c.place) << c.href.substr(0, 80);
  }
}

// The multistatus reader on what servers send, without a server.
TEST(MultistatusTest, ReadsResponsesTokensAndDeletions) {
  // The prefixes here are d: and cal:, unlike the D: and C: of the answers written above, so the
  // reader has to go by namespace and not by prefix.
  auto ms = sources::ParseMultistatus(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:cal="urn:ietf:params:xml:ns:caldav">
 <d:response><d:href>/c/a.ics</d:href>
  <d:propstat><d:prop><d:getetag>"1"</d:getetag><cal:calendar-data>BEGIN:VCALENDAR
END:VCALENDAR
</cal:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
  <d:propstat><d:prop><d:displayname/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>
 </d:response>
 <d:response><d:href>/c/b.ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>
 <d:sync-token>http://x/sync/7</d:sync-token>
</d:multistatus>)");
  ASSERT_EQ(ms.responses.size(), 2u);
  // The first response has a second propstat with status 404 for a property the server lacks. That
  // one must not hide the etag and data of the propstat with 200.
  EXPECT_EQ(ms.responses[0].etag, "\"1\"");
  EXPECT_THAT(ms.responses[0].calendar_data, HasSubstr("BEGIN:VCALENDAR"));
  // Here the status stands directly in the response, without a propstat, which is how a deleted
  // resource is told.
  EXPECT_EQ(ms.responses[1].status, 404);
  EXPECT_EQ(ms.sync_token, "http://x/sync/7");
}

TEST(MultistatusTest, RefusesWhatIsNoMultistatusAndLoadsNothingItNames) {
  for (const char* text : {"", "<html/>", "<D:multistatus xmlns:D=\"DAV:\"><D:response>",
                           "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                           "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>&e;</D:href>"
                           "</D:response></D:multistatus>"}) {
    SCOPED_TRACE(text);
    try {
      auto ms = sources::ParseMultistatus(text);
      // Where libxml2 accepts it, the entity stays unexpanded: no file is read.
      for (const auto& r : ms.responses) EXPECT_THAT(r.href, ::testing::Not(HasSubstr("root:")));
      // Reached only when a text was accepted, which is allowed for the one with the entity alone.
      // The other three have to throw SourceError, or this check fails.
      EXPECT_NE(std::string(text).find("ENTITY"), std::string::npos);
    } catch (const sources::SourceError&) {
    }
  }
}

}  // namespace
}  // namespace orva::testing
