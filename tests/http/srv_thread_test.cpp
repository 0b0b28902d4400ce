// One connection's thread over real sockets: how the request is cut out of the stream, the
// time-outs, the flush, the failed send at each trace level, errors out of the answer.
#include "http/srv_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/server_test_support.h"

namespace orva::http {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using orva::testing::TestClient;
using testing::ServerTest;
using testing::Settings;

// It has no line end, so that each test can add the ending it wants to try. The user is nobody,
// for whom no test here adds an account, and the password is one that the trace and log checks can
// search for.
constexpr const char* kRequestLine = "GET /?U=nobody&P=secret HTTP/1.0";

// --- cutting the header out of the incoming data ------------------------------------------

struct Cut {
  const char* name;
  std::string incoming;
  bool complete;
  // Rows that are not complete leave it empty, and the test still compares it: a header that is
  // not whole must not leak out.
  std::string header;  // when complete
  std::string left;    // what stays in the incoming data
};

class ExtractHeaderTest : public ::testing::TestWithParam<Cut> {};

// ExtractHeader works on both strings in place: it takes the header out of the incoming data and
// leaves there what a later read may still complete. That is why the row's text is copied first,
// and why the rest is checked as closely as the result.
TEST_P(ExtractHeaderTest, CutsTheHeaderOrKeepsWhatMayBecomeOne) {
  const Cut& c = GetParam();
  std::string incoming = c.incoming;
  std::string header;
  EXPECT_EQ(TSrvThread::ExtractHeader(incoming, header), c.complete);
  EXPECT_EQ(header, c.header);
  EXPECT_EQ(incoming, c.left);
}

// Two rules show in the rows. An end counts only after a start, so "rest" and its empty line are
// dropped without becoming a header. Without a start, the last four characters stay, because a
// start may be split between two reads: "xxxxxxxGET" leaves "xGET", which the next read can
// continue with " /". CR CR alone never ends a header, and line ends inside the header stay.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ExtractHeaderTest,
    ::testing::Values(
        Cut{"CrLfCrLf", "GET /?U=a&P=b HTTP/1.0\r\n\r\n", true, "GET /?U=a&P=b HTTP/1.0", ""},
        Cut{"LfLf", "GET / HTTP/1.0\n\n", true, "GET / HTTP/1.0", ""},
        Cut{"LfCrLf", "GET / HTTP/1.0\n\r\n", true, "GET / HTTP/1.0", ""},
        Cut{"CrLfLf", "GET / HTTP/1.0\r\n\n", true, "GET / HTTP/1.0", ""},
        Cut{"CrCrIsNoEnd", "GET / HTTP/1.0\r\r", false, "", "GET / HTTP/1.0\r\r"},
        Cut{"OnlyTheLastFivePositionsLoseTheirLineEnds", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", true,
            "GET / HTTP/1.0\r\nHost: x", ""},
        Cut{"WhatCameBeforeIsDroppedWhatFollowsStays", "rest\r\n\r\nGET / HTTP/1.0\r\n\r\nGET /x",
            true, "GET / HTTP/1.0", "GET /x"},
        Cut{"NoStartPatternKeepsTheLastFour", "POST / HTTP/1.0\r\n", false, "", ".0\r\n"},
        Cut{"ASplitStartPatternSurvives", "xxxxxxxGET", false, "", "xGET"},
        Cut{"ShortDataStays", "GET", false, "", "GET"},
        Cut{"CaseMatters", "get / HTTP/1.0\r\n\r\n", false, "", "\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- whole connections ---------------------------------------------------------------------

class SrvThreadTest : public ServerTest {
 protected:
  static std::string Header(const std::string& end = "\r\n\r\n") { return kRequestLine + end; }
  // Exactly one response, and the server closed the connection.
  static void ExpectOneResponse(TestClient& client) {
    std::string response = client.ReadAll();
    // What was read does not tell whether the server closed or merely stopped sending, so the
    // close is checked on its own.
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_THAT(response, StartsWith("HTTP/1.0 200 OK\r\n"));
    // The search begins at 1 to pass over the status line's own match at 0. A further hit would be
    // the start of a second response.
    EXPECT_EQ(response.find("HTTP/1.0", 1), std::string::npos) << response;
  }
  static void ExpectNoResponse(TestClient& client) {
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_TRUE(client.closed_by_server());
  }
  // Polls, since the count changes on the server's threads. A failed ASSERT leaves only this
  // helper and not the calling test, which then goes on with the failure recorded.
  void WaitForConnections(int count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server_->Connections.load() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(server_->Connections.load(), count);
  }
};

struct Delivery {
  const char* name;
  std::vector<std::string> pieces;
};

// The fixture already derives from the test base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class DeliveryTest : public SrvThreadTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(DeliveryTest, AnswersOnceHowEverTheRequestArrives) {
  Start();
  TestClient client(port_);
  ASSERT_TRUE(client.SendPieces(GetParam().pieces, 5ms));
  ExpectOneResponse(client);

  // Traced stops the server, which makes the writers put out what they still hold. The request log
  // must therefore be read after this call, not before.
  std::string traced = Traced();
  // The same two line ends are expected for every delivery, also for those whose header ended with
  // bare line feeds. The mask has eight asterisks for a password of six letters, so it does not
  // give the length away.
  EXPECT_THAT(traced, HasSubstr("GET /?U=nobody&P=******** HTTP/1.0\r\n\r\n"));
  EXPECT_THAT(traced, HasSubstr("Request from: 127.0.0.1"));
  EXPECT_THAT(traced, Not(HasSubstr("secret")));
  std::string logged = ReadFile(RequestLogFile());
  EXPECT_THAT(logged, HasSubstr(" 127.0.0.1 GET /?U=nobody&P=******** HTTP/1.0\r\n"));
  EXPECT_THAT(logged, Not(HasSubstr("\r\r")));
  EXPECT_THAT(logged, Not(HasSubstr("secret")));
}

// A request line followed by header lines keeps its CR for the parameter parsing (the
// password ends at it); the request log's line ends with one CR LF all the same.
TEST_F(SrvThreadTest, TheRequestLogEndsEachLineOnceAlsoAfterHeaderLines) {
  Start();
  TestClient client(port_);
  ASSERT_TRUE(client.Send(std::string(kRequestLine) + "\r\nHost: orva\r\nAccept: */*\r\n\r\n"));
  ExpectOneResponse(client);
  Traced();  // the server's writers have written what they were given
  std::string logged = ReadFile(RequestLogFile());
  EXPECT_THAT(logged, HasSubstr(" 127.0.0.1 GET /?U=nobody&P=******** HTTP/1.0\r\n"));
  EXPECT_THAT(logged, Not(HasSubstr("\r\r")));
}

// Gives one string per character, so that SendPieces sends each byte on its own.
std::vector<std::string> Bytes(const std::string& text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

// A gateway's header lines, byte by byte or cut inside the run that ends the header: the answer
// comes once the empty line has come whole, never at a line end before it.
TEST_F(SrvThreadTest, HeaderLinesEndOnlyAtTheEmptyLineHowEverTheyArrive) {
  // The run at the end is CR LF CR CR LF. The second delivery cuts it after the first CR LF, which
  // is only the end of the Accept line; the third holds back just the last LF, so the server first
  // sees CR CR, which is no end.
  const std::string lines = std::string(kRequestLine) + "\r\nHost: orva\r\nAccept: */*\r\n\r\r\n";
  const std::vector<std::vector<std::string>> deliveries = {
      Bytes(lines),
      {lines.substr(0, lines.size() - 3), lines.substr(lines.size() - 3)},
      {lines.substr(0, lines.size() - 1), lines.substr(lines.size() - 1)},
  };
  Start();
  for (const auto& pieces : deliveries) {
    TestClient client(port_);
    ASSERT_TRUE(client.SendPieces(pieces, 1ms));
    ExpectOneResponse(client);
  }
  // Each header was cut whole: with its last line, which an end found too early would lose.
  const std::string traced = Traced();
  std::size_t whole = 0;
  // Stepping one past each match keeps find from returning the same place for ever. One hit is
  // expected per connection, three in all.
  for (std::size_t at = 0; (at = traced.find("Host: orva\r\nAccept: */*", at)) != std::string::npos;
       ++at)
    ++whole;
  EXPECT_EQ(whole, deliveries.size()) << traced;
}

// In SplitStartPattern, kRequestLine + 4 skips "GET ", so the pieces are "leftoverGE" and "T
// /?U=nobody...", and the start exists only once both have come. LeadingGarbage puts an empty line
// before the start, which must not count as the end. The last row sends a second whole request
// that must get no answer of its own.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, DeliveryTest,
    ::testing::Values(Delivery{"OnePiece", {std::string(kRequestLine) + "\r\n\r\n"}},
                      Delivery{"ByteByByte", Bytes(std::string(kRequestLine) + "\r\n\r\n")},
                      Delivery{"SplitStartPattern",
                               {"leftoverGE", std::string("T ") + (kRequestLine + 4) + "\r\n\r\n"}},
                      Delivery{"LeadingGarbage",
                               {std::string("HTTP/1.0\r\n\r\nxyz") + kRequestLine + "\r\n\r\n"}},
                      Delivery{"LfLf", {std::string(kRequestLine) + "\n\n"}},
                      Delivery{"LfCrLf", {std::string(kRequestLine) + "\n\r\n"}},
                      Delivery{"CrLfLf", {std::string(kRequestLine) + "\r\n\n"}},
                      Delivery{"BytesAfterTheHeaderAreIgnored",
                               {std::string(kRequestLine) + "\r\n\r\nGET / HTTP/1.0\r\n\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Silence {
  const char* name;
  std::string sent;
  // Closes only the client's sending side, so the client can still see whether a response comes.
  // The server is expected to trace the same time-out line as for a client that stays silent.
  bool close_early;
};

class SilenceTest : public SrvThreadTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(SilenceTest, EndsWithTheTimeOutLineAndNoResponse) {
  // Shortens the wait for data from the default 60 s to 300 ms; otherwise the silent rows would
  // each take a minute.
  Start({.ServerTimeOut = 300});
  TestClient client(port_);
  client.Send(GetParam().sent);
  if (GetParam().close_early) client.ShutdownWrite();
  // The close has to be seen before Traced stops the server, because switching off also ends a
  // waiting connection without a response and would hide a time-out that never came.
  ExpectNoResponse(client);
  EXPECT_THAT(
      Traced(),
      ContainsRegex("SocketTimeOut - Thread ID: [0-9]+ ClientSocket: 127\\.0\\.0\\.1:[0-9]+\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Silences, SilenceTest,
                         ::testing::Values(Silence{"SendsNothing", "", false},
                                           Silence{"ClosesBeforeTheHeaderIsComplete", "GET / HTTP",
                                                   true},
                                           Silence{"EndsWithCrCr", "GET / HTTP/1.0\r\r", false},
                                           Silence{"SendsNoGet", "POST / HTTP/1.0\r\n\r\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SrvThreadTest, DataWithoutAnEndIsFlushedOnceAndReadingGoesOn) {
  Start();
  TestClient client(port_);
  client.Send("GET /" + std::string(4996, 'a'));  // 5001 characters
  // The request goes after the flush: a chunk that held its start would be flushed with the rest.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The limit of 20 s lies below the 60 s that the server waits for data, so the connection is
  // still open for the request even if the event never shows.
  while (Events(101).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  client.Send(Header());
  ExpectOneResponse(client);

  std::string traced = Traced();
  EXPECT_THAT(
      traced,
      HasSubstr("Warning - Maybe a HACKER ATTACK! Flushing Buffer!\r\n\tBufferData: GET /aaaa"));
  // Counted after the server has stopped, so no later flush can be missed.
  EXPECT_THAT(Events(101), ::testing::SizeIs(1));
}

// 5 characters of "GET /" and 4995 of filling make 5000, one less than in the test above; together
// they pin the limit from both sides. ExtractHeader is called directly, so the way a socket splits
// the data plays no part.
TEST_F(SrvThreadTest, ExactlyFiveThousandCharactersAreNotFlushed) {
  Start();
  std::string incoming = "GET /" + std::string(4995, 'a');
  std::string header;
  EXPECT_FALSE(TSrvThread::ExtractHeader(incoming, header));
  EXPECT_EQ(incoming.size(), 5000u);
  EXPECT_THAT(Events(101), IsEmpty());
}

// The client sends its request and resets the connection at once: the server reads the request,
// answers it, and its send fails.
struct SendFailure {
  // The TraceDetailness the server is started with; it alone decides which of the two reports
  // below are expected.
  int level;
  bool event;
  bool trace_line;
};

class SendFailureTest : public SrvThreadTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(SendFailureTest, IsReportedByTheTraceLevel) {
  const SendFailure& c = GetParam();
  AddAnna();
  Start({.TraceDetailness = c.level});
  {
    TestClient client(port_);
    // The server must have taken the connection before the reset, or there might be no thread left
    // to read the request and fail in its send.
    WaitForConnections(1);
    client.Send("GET /?U=anna&P=secret HTTP/1.0\r\n\r\n");
    client.Reset();
  }
  // The connection leaves the count when its thread is done, so the event is looked for only after
  // that.
  WaitForConnections(0);

  auto events = Events(110);
  if (c.event) {
    ASSERT_THAT(events, ::testing::SizeIs(1));
    EXPECT_EQ(events[0].type, 2);  // warning
    // An ASSERT, because the lines below index the three strings.
    ASSERT_EQ(events[0].strings.size(), 3u);
    EXPECT_THAT(events[0].strings[0], ::testing::MatchesRegex("Client Error: [0-9]+"));
    EXPECT_EQ(events[0].strings[1], "RemoteAddress: 127.0.0.1");
    EXPECT_EQ(events[0].strings[2], "ErrorEvent: Send");
  } else {
    EXPECT_THAT(events, IsEmpty());
  }
  std::string traced = Traced();
  if (c.trace_line) {
    // The trace puts the event's three strings on one line, with " / " after the first and nothing
    // between the address and "ErrorEvent". The error number is left open here as in the event.
    EXPECT_THAT(
        traced,
        ContainsRegex("Client Error: [0-9]+ / RemoteAddress: 127\\.0\\.0\\.1ErrorEvent: Send\r\n"));
  } else {
    EXPECT_THAT(traced, Not(HasSubstr("Client Error")));
  }
  // Handled: nothing reaches the thread as an error.
  EXPECT_THAT(traced, Not(HasSubstr("on API 'send'")));
}

// Level 0 reports nothing, level 1 only the event, and levels 2 and 3 the event and the trace
// line.
INSTANTIATE_TEST_SUITE_P(Levels, SendFailureTest,
                         ::testing::Values(SendFailure{0, false, false},
                                           SendFailure{1, true, false}, SendFailure{2, true, true},
                                           SendFailure{3, true, true}),
                         [](const auto& info) {
                           return "Level" + std::to_string(info.param.level);
                         });

// At level 0 the failed send leaves no report, so a second client's full response is the evidence
// that the failure stayed within its own connection.
TEST_F(SrvThreadTest, ServerKeepsServingAfterAFailedSendWithTracingOff) {
  AddAnna();
  Start({.TraceDetailness = 0});
  {
    TestClient client(port_);
    WaitForConnections(1);
    client.Send("GET /?U=anna&P=secret HTTP/1.0\r\n\r\n");
    client.Reset();
  }
  WaitForConnections(0);
  TestClient next(port_);
  next.Send(testing::kLogonRequest);
  ExpectOneResponse(next);
}

// The mail server refuses the session: the answer raises, and the client gets nothing.
class AnswerErrorTest : public SrvThreadTest, public ::testing::WithParamInterface<int> {};

TEST_P(AnswerErrorTest, YieldsNoResponseAndTheReportOfTheLevel) {
  const int level = GetParam();
  // The lambda runs once the process-wide objects exist and before the server is switched on, so
  // no client thread reads Config while it changes.
  Start({.TraceDetailness = level}, [] { config::Config->ExchangeServer = "10.9.9.9"; });
  TestClient client(port_);
  client.Send("GET /?U=anna&P=secret HTTP/1.0\r\n\r\n");
  ExpectNoResponse(client);

  std::string traced = Traced();
  // [^\r]* cannot cross a line end, so the server's address must stand in the exception's own
  // line, directly above the place it was raised.
  EXPECT_THAT(
      traced,
      ContainsRegex("Exception! [^\r]*10\\.9\\.9\\.9[^\r]*\r\n\tTSrvThread at GetStackAddress"));
  if (level == 1) {
    EXPECT_THAT(traced, Not(HasSubstr("Thread ID:")));
    EXPECT_THAT(traced, Not(HasSubstr("Socket error")));
  } else {
    // The dump shows how far the request got: the header is cut out, so sIncomingData is empty,
    // and sResponse is empty because the answer raised. The read buffer is masked as a whole, the
    // header only in its password. 1000 and 60000 are the defaults of SocketTimeOut and
    // ServerTimeOut in Settings.
    EXPECT_THAT(
        traced,
        ContainsRegex(
            "TSrvThread at GetStackAddress\r\n\tThread ID: [0-9]+ ClientSocket: "
            "127\\.0\\.0\\.1:[0-9]+\r\n\tsReadBuffer: \\*\\*\\*\\*\\*\\*\\*\\* sIncomingData:  "
            "sIncomingHeader: GET /\\?U=anna&P=\\*\\*\\*\\*\\*\\*\\*\\* HTTP/1\\.0 sResponse:  "
            "iReadTimeOut: 1000 iWaitTimeOut: 60000 iReadCount: [0-9]+\r\n"));
    EXPECT_THAT(traced, HasSubstr("Socket error "));
  }
  // Holds at both levels, also for the dump, which repeats the request.
  EXPECT_THAT(traced, Not(HasSubstr("secret")));
}

INSTANTIATE_TEST_SUITE_P(Levels, AnswerErrorTest, ::testing::Values(1, 3),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

}  // namespace
}  // namespace orva::http
