// orva-phone as a whole program, without a browser: it serves its page, fetches decks from the
// one service it was given and from nowhere else, passes on only the packet size of the page's
// request, and logs no password. The service is a stand-in that keeps each request as it came.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone/deck_fetch.h"
#include "phone/phone_program.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// There is no Content-Length, so the body ends where FakeService closes the connection. The body
// is the 6 bytes that the log line is expected to count.
constexpr const char* kDeckResponse =
    "HTTP/1.0 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n<wml/>";
// The body <wml/> in Base64: 6 bytes are two groups of three, hence 8 characters and no padding.
// It must change together with kDeckResponse.
constexpr const char* kDeckBase64 = "PHdtbC8+";

// Takes connections on a loopback port, keeps each request's header as it came, answers each with
// the same response and closes it. Requests() may be called from any thread.
class FakeService {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname then tells which one. If any
  // step fails, port_ stays 0 and no thread is started.
  FakeService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "the stand-in service cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket already listens. A connection that comes before the first
    // accept waits in the backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown wakes the thread from accept, join waits for it to finish, and
  // only then is the descriptor closed. Closed earlier, its number could be reused while the
  // thread still calls accept on it.
  ~FakeService() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    // There is no thread to join when the constructor gave up early, and join would then throw.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Returns a copy made under the lock, so the caller can look at it while Serve() goes on adding
  // requests.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time until accept fails, which the destructor brings about by
  // shutting the listener down.
  void Serve() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Each recv waits 5 seconds at most. A client that never finishes its header would otherwise
      // hold the thread, and the destructor's join with it.
      timeval timeout{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string request;
      char buffer[4096];
      // The blank line ends the header, and it may arrive split over several reads, so the whole
      // text is searched each time. When the client closes or the timeout passes, what came so far
      // is kept as the request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // Stored before the response is sent: once a test has its deck, the request behind it is
        // sure to be in Requests(). The lock is held for this step only, not while sending.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      std::string response = kDeckResponse;
      ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;                   // guards requests_
  std::vector<std::string> requests_;  // each request's header, as it came
};

// Each test gets a service of its own, so its request list starts empty. A PhoneProgram is a local
// of the test body and is gone before service_ is.
class PhoneServerTest : public MachineTest {
 protected:
  // The path of the wanted deck travels as the body of a POST to /deck, not in its URL. The
  // default header is the one the program demands; a test passes {} to leave it out.
  httplib::Result PostDeck(PhoneProgram& phone, const std::string& path,
                           httplib::Headers headers = {{"X-Requested-With", "orva-phone"}}) {
    httplib::Client client("127.0.0.1", phone.port());
    return client.Post("/deck", headers, path, "text/plain");
  }

  FakeService service_;
};

TEST_F(PhoneServerTest, FetchesADeckWithThePacketSizeAndNoneOfTheBrowsersHeaders) {
  PhoneProgram phone({"--service", service_.url(), "--max-pdu", "777"}, machine_.File("phone.out"));
  // Without a port there is nothing to talk to, so the test ends here; the constructor has already
  // reported the program's output.
  ASSERT_NE(phone.port(), 0);
  // What a browser sends along, and a page could add: none of it may reach the service.
  httplib::Headers browser = {{"X-Requested-With", "orva-phone"}, {"Cookie", "session=1"},
                              {"Authorization", "Basic YTpi"},    {"Accept-Language", "de"},
                              {"X-Forwarded-For", "10.1.1.1"},    {"x-up-devcap-max-pdu", "99999"}};
  auto reply = PostDeck(phone, "/?U=anna&P=Secret7&E=CA&X=0", browser);
  // The result is empty when no HTTP reply came at all, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);

  std::string host = "Host: 127.0.0.1:" + std::to_string(service_.port()) + "\r\n";
  // The complete header set the service may see. The packet size is 777 from --max-pdu, not the
  // 99999 the browser sent.
  std::string headers = "Accept: text/vnd.wap.wml\r\nConnection: close\r\n" + host +
                        "User-Agent: orva-phone\r\nx-up-devcap-max-pdu: 777\r\n";
  // Compares the whole request text, so one added header, a changed order or a second request
  // fails the test.
  EXPECT_THAT(service_.Requests(),
              ElementsAre("GET /?U=anna&P=Secret7&E=CA&X=0 HTTP/1.1\r\n" + headers + "\r\n"));
  // The request as the page shows it: the same, but the password.
  std::string shown = "GET /?U=anna&P=********&E=CA&X=0 HTTP/1.1\r\n" + headers;
  // Turns each CR and LF into the two characters that JSON text has for them, since the reply
  // carries the request inside a JSON string.
  std::string escaped = std::regex_replace(std::regex_replace(shown, std::regex("\r"), "\\r"),
                                           std::regex("\n"), "\\n");
  EXPECT_EQ(
      reply->body,
      R"({"error":"","status":200,"reason":"OK","contentType":"text/vnd.wap.wml","request":")" +
          escaped + R"(","body":")" + kDeckBase64 + R"("})");

  // Stopped before the log is read, so that the output is complete when it is searched for the
  // password.
  ASSERT_TRUE(phone.Stop()) << phone.Output();
  EXPECT_THAT(phone.Output(),
              HasSubstr(" 127.0.0.1 GET /?U=anna&P=********&E=CA&X=0 -> 200 OK, 6 bytes\n"));
  EXPECT_THAT(phone.Output(), Not(HasSubstr("Secret7")));
}

TEST_F(PhoneServerTest, ReachesNoOtherHostAndWritesNoRequestOfThePages) {
  PhoneProgram phone({"--service", service_.url()}, machine_.File("phone.out"));
  ASSERT_NE(phone.port(), 0);
  // The last path is a slash and kMaxPathLength letters, so it is one character over the limit.
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"http://evil.example/", "an absolute URL names another host"},
      {"//evil.example/", "so does a network-path reference"},
      {"evil.example:80/", "no leading slash"},
      {"/a b HTTP/1.0\r\nHost: evil.example\r\n\r\n",
       "a blank, CR and LF would write a request of the page's"},
      {"/x#card", "a fragment stays in the browser"},
      {"/caf\xc3\xa9", "a phone escapes what is not ASCII"},
      {"", "nothing"},
      {"/" + std::string(phone::kMaxPathLength, 'a'), "longer than any phone's URL"},
  };
  for (const auto& c : cases) {
    auto reply = PostDeck(phone, c.path);
    ASSERT_TRUE(reply) << c.why;
    EXPECT_EQ(reply->status, 400) << c.why;
  }
  // The page's header must come along: a page of another site cannot send it without asking.
  auto unasked = PostDeck(phone, "/", {});
  // The empty header list replaces PostDeck's default, so this request differs from a good one
  // only in the missing X-Requested-With.
  ASSERT_TRUE(unasked);
  EXPECT_EQ(unasked->status, 403);
  // Asked as a proxy is asked, it is none.
  std::string target = "127.0.0.1:" + std::to_string(service_.port());
  // Starts with the blank that follows the request target, so that both requests below can share
  // it.
  std::string header = " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
  EXPECT_THAT(Fetch(phone.port(), "GET http://" + target + "/" + header),
              StartsWith("HTTP/1.1 404"));
  // Only the class of the status is checked here: any 4xx counts as a refusal.
  EXPECT_THAT(Fetch(phone.port(), "CONNECT " + target + header), StartsWith("HTTP/1.1 4"));
  // Covers everything above at once: neither the refused paths nor the two proxy requests made the
  // program contact the service.
  EXPECT_THAT(service_.Requests(), IsEmpty());
  EXPECT_TRUE(phone.Stop()) << phone.Output();
}

// A page of another site under a name that its name server points at this machine (DNS
// rebinding) is of the same origin to the browser as the phone's page: it could fetch decks
// with any header, the password in every link. Only the Host and Origin tell it apart.
TEST_F(PhoneServerTest, AnswersOnlyForItsOwnNamesAndDecksOnlyForItsOwnPage) {
  // The name is given in mixed case on purpose: the cases below use other spellings, and the
  // refusal text shows it in lower case.
  PhoneProgram phone({"--service", service_.url(), "--allow-host", "Phone.Example"},
                     machine_.File("phone.out"));
  ASSERT_NE(phone.port(), 0);
  const std::string port = std::to_string(phone.port());
  const std::string own = "127.0.0.1:" + port;
  const std::string evil = "evil.example:" + port;
  // A wrong or missing Host gives 421 even when the Origin agrees with it; 403 is for a good Host
  // with a foreign Origin.
  struct Case {
    std::vector<std::string> headers;
    int status;
    const char* why;
  } cases[] = {
      {{"Host: " + evil}, 421, "another site's name that points here"},
      {{"Host: " + evil, "Origin: http://" + evil}, 421, "the same, as its page sends it"},
      {{"Host: localhost.evil.example:" + port}, 421, "a name that only begins as an allowed one"},
      {{}, 421, "no Host"},
      {{"Host: " + own, "Host: " + evil}, 421, "two Hosts"},
      {{"Host: " + own, "Origin: http://" + evil}, 403, "a page of another site"},
      {{"Host: " + own, "Origin: null"}, 403, "a sandboxed page or a file"},
      {{"Host: " + own, "Origin: https://" + own}, 403, "another scheme is another origin"},
      {{"Host: " + own, "Origin: http://127.0.0.1:1"}, 403, "so is another port"},
      {{"Host: " + own, "Origin: http://" + own, "Origin: http://" + evil}, 403, "two Origins"},
      {{"Host: " + own, "Origin: http://" + own}, 200, "the address orva-phone prints"},
      {{"Host: localhost:" + port, "Origin: http://localhost:" + port}, 200, "localhost"},
      {{"Host: PHONE.example:" + port, "Origin: http://phone.example:" + port},
       200,
       "a name given with --allow-host, in any case"},
      {{"Host: " + own}, 200, "no Origin: not a page's request"},
  };
  const std::string path = "/?U=anna&P=Secret7&E=CA&X=0";
  std::size_t fetched = 0;
  for (const auto& c : cases) {
    // Written out by hand, because the cases need requests with no Host, two Hosts or two Origins.
    // The X-Requested-With header is always there, so a 403 here comes from the Origin.
    std::string request = "POST /deck HTTP/1.1\r\n";
    for (const auto& header : c.headers) request += header + "\r\n";
    request += "X-Requested-With: orva-phone\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(path.size()) + "\r\nConnection: close\r\n\r\n" + path;
    std::string reply = Fetch(phone.port(), request);
    // The blank after the number makes sure the whole status code is compared.
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.why;
    if (c.status == 200) ++fetched;
  }
  // Four cases expect 200, so the service must have seen four requests. More would mean that a
  // refused request was fetched all the same.
  EXPECT_EQ(service_.Requests().size(), fetched);

  // The page and its settings neither: the refusal names what it answers for.
  for (const char* file : {"/", "/config", "/phone.js"}) {
    std::string reply =
        Fetch(phone.port(), std::string("GET ") + file + " HTTP/1.1\r\nHost: " + evil +
                                "\r\nConnection: close\r\n\r\n");
    // The foreign Host is refused for plain files and the settings too, before any content is
    // given out.
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 421 Misdirected Request\r\n")) << file;
    EXPECT_THAT(reply,
                HasSubstr("orva-phone answers only for 127.0.0.1, localhost, phone.example;"))
        << file;
    EXPECT_THAT(reply, Not(HasSubstr("<html"))) << file;
    // The refusal must not tell another site's page where the service is.
    EXPECT_THAT(reply, Not(HasSubstr(service_.url()))) << file;
  }
  ASSERT_TRUE(phone.Stop()) << phone.Output();
  EXPECT_THAT(phone.Output(), Not(HasSubstr("Secret7")));
}

TEST_F(PhoneServerTest, ServesThePageBuiltFromTheSourceTree) {
  PhoneProgram phone({"--service", service_.url(), "--max-pdu", "1400"},
                     machine_.File("phone.out"));
  ASSERT_NE(phone.port(), 0);
  httplib::Client client("127.0.0.1", phone.port());
  // Each file is compared with its source byte for byte, so a page built from older sources fails
  // here. Both sides are read without any conversion of line ends.
  for (const char* file : {"index.html", "phone.css", "phone.js", "wml.js", "favicon.svg"}) {
    auto page = client.Get(std::string("/") + file);
    ASSERT_TRUE(page) << file;
    EXPECT_EQ(page->status, 200) << file;
    std::ifstream source(std::string(ORVA_SOURCE_DIR) + "/src/phone/page/" + file,
                         std::ios::binary);
    std::stringstream bytes;
    bytes << source.rdbuf();
    EXPECT_EQ(page->body, bytes.str()) << file;
  }
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(index->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'self'"));
  auto config = client.Get("/config");
  ASSERT_TRUE(config);
  // The whole body is compared, so a new setting in /config needs a change here too.
  EXPECT_EQ(config->body, R"({"service":")" + service_.url() + R"(","maxPdu":1400})");
  auto missing = client.Get("/etc/passwd");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(phone.Stop()) << phone.Output();
}

TEST_F(PhoneServerTest, SaysWhenTheServiceDoesNotAnswer) {
  // The test needs a port on which nothing listens, so that the connection is refused.
  int nobody = FreePort();
  PhoneProgram phone({"--service", "http://127.0.0.1:" + std::to_string(nobody) + "/"},
                     machine_.File("phone.out"));
  ASSERT_NE(phone.port(), 0);
  auto reply = PostDeck(phone, "/?U=anna&P=Secret7&");
  ASSERT_TRUE(reply);
  // The request to orva-phone itself succeeded, so the status is 200 and the failure stands in the
  // error field of the JSON.
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, StartsWith(R"({"error":"cannot reach the service at http://127.0.0.1:)" +
                                      std::to_string(nobody) + "/: "));
  // The request is shown even when it never reached the service, and with the password masked. In
  // this raw string \r\n is backslashes and letters, as in the JSON text.
  EXPECT_THAT(reply->body, HasSubstr(R"("request":"GET /?U=anna&P=********& HTTP/1.1\r\n)"));
  ASSERT_TRUE(phone.Stop());
  EXPECT_THAT(phone.Output(), HasSubstr("GET /?U=anna&P=********& -> cannot reach the service"));
  EXPECT_THAT(phone.Output(), Not(HasSubstr("Secret7")));
}

TEST_F(PhoneServerTest, RefusesWrongArgumentsNamingThem) {
  struct Case {
    std::vector<std::string> arguments;
    const char* said;
  } cases[] = {
      {{"--listen", "127.0.0.1"}, "listening address \"127.0.0.1\": no port"},
      {{"--service", "https://127.0.0.1/"}, "service URL \"https://127.0.0.1/\""},
      {{"--service", "http://127.0.0.1:8080/deck"}, "without a path"},
      {{"--max-pdu", "0"}, "--max-pdu"},
      {{"--allow-host", "phone.example:8081"},
       "allowed host \"phone.example:8081\": give the name without a port"},
      {{"--allow-host", "evil.example/x"}, "allowed host \"evil.example/x\": not a host name"},
  };
  // Run directly and not through PhoneProgram, which would report a test failure when no address
  // is printed. Here the program has to exit by itself with an error.
  for (const auto& c : cases) {
    std::vector<std::string> argv{BuiltProgram("bin/orva-phone")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ProgramResult run = RunProgram(argv);
    EXPECT_NE(run.exit_code, 0) << c.said;
    EXPECT_THAT(run.err, HasSubstr(c.said));
  }
  // A port in use: the address and the reason.
  PhoneProgram first({"--service", service_.url()}, machine_.File("first.out"));
  // The first program keeps its port while the second is told to listen on the same one, which
  // makes the clash certain.
  ASSERT_NE(first.port(), 0);
  std::string taken = "127.0.0.1:" + std::to_string(first.port());
  ProgramResult second =
      RunProgram({BuiltProgram("bin/orva-phone"), "--listen", taken, "--service", service_.url()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("cannot listen on " + taken + ": "));
  EXPECT_TRUE(first.Stop());
}

}  // namespace
}  // namespace orva::testing
