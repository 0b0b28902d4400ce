// The server socket family over real loopback connections: the accepting thread and the factory,
// the stream's chunks, time-outs and error codes, the client-error event, switching off.
#include "rtl/server_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace orva::rtl {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using orva::testing::TestClient;

// A client thread whose work is the test's.
class BodyThread : public TServerClientThread {
 public:
  using Body = std::function<void(TServerClientThread&)>;
  BodyThread(std::unique_ptr<TServerClientWinSocket> socket, Body body)
      : TServerClientThread(true, std::move(socket)), body_(std::move(body)) {}

 protected:
  void ClientExecute() override { body_(*this); }

 private:
  Body body_;
};

class ServerSocketTest : public ::testing::Test {
 protected:
  // Listens on a port of the system's choice; every connection runs body on a thread of its own.
  void Listen(BodyThread::Body body) {
    server_.Port = 0;
    server_.OnGetThread = [body](TServerSocket&, std::unique_ptr<TServerClientWinSocket>& socket,
                                 TServerClientThread*& thread) {
      thread = new BodyThread(std::move(socket), body);
      thread->Resume();
    };
    server_.OnThreadEnd = [this](TServerSocket&, TServerClientThread&) { ++ended_; };
    server_.SetActive(true);
    server_.Port = server_.LocalPort();
  }

  // Before the server: its threads count here until switching off in its destructor has ended
  // them.
  std::atomic<int> ended_{0};
  TServerSocket server_;
};

TEST_F(ServerSocketTest, TheStreamHandsOutTheChunksAskedForAndTheThreadKnowsItsPeer) {
  std::promise<std::vector<std::string>> chunks_read;
  std::promise<std::string> peer;
  Listen([&](TServerClientThread& thread) {
    TWinSocketStream stream(thread.ClientSocket(), 1000);
    std::vector<std::string> chunks;
    char buffer[10];
    while (stream.WaitForData(5000)) {
      int n = stream.Read(buffer, sizeof buffer);
      if (n == 0) break;
      chunks.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    peer.set_value(thread.ClientSocket().RemoteAddress() + ":" +
                   std::to_string(thread.ClientSocket().RemotePort()));
    thread.ClientSocket().SendText("answer");
    chunks_read.set_value(chunks);
  });

  TestClient client(server_.Port);
  client.Send("GET /?U=a&P=b HTTP/1.0\r\n\r\n");
  client.ShutdownWrite();
  EXPECT_EQ(client.ReadAll(), "answer");
  EXPECT_TRUE(client.closed_by_server());
  std::vector<std::string> chunks = chunks_read.get_future().get();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "GET /?U=a&");
  EXPECT_EQ(chunks[2], ".0\r\n\r\n");
  EXPECT_THAT(peer.get_future().get(), ::testing::StartsWith("127.0.0.1:"));
}

// The last text waits for the connection's end and leaves with it, so the peer wakes once for
// both: woken by the text alone, it could take the processor from the thread that is about to
// close, and then wait for the end until that thread runs again.
TEST_F(ServerSocketTest, TheLastTextLeavesWithTheClose) {
  std::promise<void> close_now;
  std::shared_future<void> closing = close_now.get_future().share();
  Listen([closing](TServerClientThread& thread) {
    thread.ClientSocket().SendLastText("answer");
    closing.wait();
  });
  TestClient client(server_.Port);
  // Held back, the text would leave alone only after some 200 ms (the kernel's probe timer).
  const std::string early = client.ReadAll(100ms);
  const bool closed_early = client.closed_by_server();
  close_now.set_value();
  EXPECT_EQ(early, "");
  EXPECT_FALSE(closed_early);
  EXPECT_EQ(client.ReadAll(), "answer");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerSocketTest, ReadsReturnNothingOnTimeOutAndOnCloseAndNameTheResetByCode64) {
  struct Outcome {
    bool waited = true;
    int after_time_out = -1;
    int after_close = -1;
    std::string after_reset;
    int reset_code = 0;
  };
  std::promise<Outcome> outcome;
  std::promise<void> timed_out;
  std::shared_future<void> reset_done;
  std::promise<void> reset;
  reset_done = reset.get_future().share();
  Listen([&](TServerClientThread& thread) {
    Outcome o;
    TWinSocketStream stream(thread.ClientSocket(), 50);
    char buffer[10];
    o.waited = stream.WaitForData(50);
    o.after_time_out = stream.Read(buffer, sizeof buffer);
    timed_out.set_value();
    reset_done.wait();
    try {
      o.after_close = stream.Read(buffer, sizeof buffer);
      stream.Read(buffer, sizeof buffer);
    } catch (const ESocketError& e) {
      o.after_reset = e.what();
      o.reset_code = e.ErrorCode();
    }
    outcome.set_value(o);
  });

  TestClient client(server_.Port);
  timed_out.get_future().wait();
  client.Send("x");
  std::this_thread::sleep_for(50ms);
  client.Reset();
  std::this_thread::sleep_for(50ms);
  reset.set_value();
  Outcome o = outcome.get_future().get();
  EXPECT_FALSE(o.waited);
  EXPECT_EQ(o.after_time_out, 0);
  EXPECT_EQ(o.after_close, 1);  // what came before the reset is still read
  EXPECT_THAT(o.after_reset, ::testing::StartsWith("Read error 64, "));
  EXPECT_EQ(o.reset_code, kNetNameDeleted);
}

TEST_F(ServerSocketTest, AnOrderlyCloseReadsAsNothing) {
  std::promise<int> read;
  Listen([&](TServerClientThread& thread) {
    TWinSocketStream stream(thread.ClientSocket(), 5000);
    char buffer[10];
    read.set_value(stream.Read(buffer, sizeof buffer));
  });
  TestClient client(server_.Port);
  client.ShutdownWrite();
  EXPECT_EQ(read.get_future().get(), 0);
}

TEST_F(ServerSocketTest, APortInUseFailsNamingBindWithTheWinsockCode) {
  Listen([](TServerClientThread&) {});
  TServerSocket second;
  second.Port = server_.Port;
  try {
    second.SetActive(true);
    FAIL() << "a second server listened on the same port";
  } catch (const ESocketError& e) {
    EXPECT_THAT(std::string(e.what()),
                ::testing::MatchesRegex("Windows socket error: .+ \\(10048\\), on API 'bind'"));
    EXPECT_EQ(e.ErrorCode(), 10048);
  }
  EXPECT_FALSE(second.Active());
}

TEST(ListenAddressTest, OnlyNumericAddressesAreTaken) {
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"", true},  // every IPv4 address
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"::ffff:10.0.0.1", true},
      {"localhost", false},  // names are not looked up
      {"127.0.0.256", false},
      {"127.1", false},
      {"[::1]", false},
      {"::1%lo", false},
      {"127.0.0.1:80", false},
      {" 127.0.0.1", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsListenAddress(c.text), c.taken) << '"' << c.text << '"';

  TServerSocket server;
  server.Address = "localhost";
  try {
    server.SetActive(true);
    FAIL() << "listened on a name";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10022);
    EXPECT_THAT(std::string(e.what()), HasSubstr("on API 'inet_pton'"));
  }
  EXPECT_FALSE(server.Active());
}

TEST_F(ServerSocketTest, AnAddressOfItsOwnIsListenedOnAloneAndNamesItsPeers) {
  std::promise<std::string> peer;
  server_.Address = "127.0.0.1";
  Listen(
      [&](TServerClientThread& thread) { peer.set_value(thread.ClientSocket().RemoteAddress()); });
  EXPECT_EQ(server_.LocalAddress(), "127.0.0.1");
  EXPECT_FALSE(orva::testing::Listening("127.0.0.2", server_.Port));
  { TestClient client("127.0.0.1", server_.Port); }
  EXPECT_EQ(peer.get_future().get(), "127.0.0.1");
  server_.SetActive(false);
  EXPECT_EQ(server_.LocalAddress(), "");
}

TEST_F(ServerSocketTest, EveryAddressOfBothFamiliesShowsIpv4PeersDotted) {
  if (!orva::testing::HaveIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  std::mutex lock;
  std::vector<std::string> peers;
  std::atomic<int> served{0};
  server_.Address = "::";
  Listen([&](TServerClientThread& thread) {
    std::lock_guard guard(lock);
    peers.push_back(thread.ClientSocket().RemoteAddress());
    ++served;
  });
  EXPECT_EQ(server_.LocalAddress(), "::");
  { TestClient v4("127.0.0.1", server_.Port); }
  { TestClient v6("::1", server_.Port); }
  ASSERT_TRUE(orva::testing::WaitUntil([&] { return served == 2; }, 10s));
  std::lock_guard guard(lock);
  EXPECT_THAT(peers, ::testing::UnorderedElementsAre("127.0.0.1", "::1"));
}

TEST_F(ServerSocketTest, AFailedSendGoesToOnClientErrorWhichMayClearIt) {
  struct Case {
    bool clear;
    std::string expected;  // what the thread saw
  };
  for (const Case& c : {Case{true, "returned -1"}, Case{false, "raised"}}) {
    SCOPED_TRACE(c.clear ? "cleared" : "kept");
    TServerSocket server;
    std::vector<TErrorEvent> events;
    std::mutex lock;
    server.OnClientError = [&](TServerSocket&, TServerClientWinSocket&, TErrorEvent event,
                               int& code) {
      std::lock_guard guard(lock);
      events.push_back(event);
      EXPECT_NE(code, 0);
      if (c.clear) code = 0;
    };
    std::promise<std::string> seen;
    server.OnGetThread = [&](TServerSocket&, std::unique_ptr<TServerClientWinSocket>& socket,
                             TServerClientThread*& thread) {
      thread = new BodyThread(std::move(socket), [&](TServerClientThread& self) {
        TWinSocketStream stream(self.ClientSocket(), 1000);
        stream.WaitForData(5000);  // the reset arrives
        try {
          // The first send after a reset may still be taken by the kernel; the next one fails.
          std::string result;
          for (int i = 0; i < 3 && result.empty(); ++i) {
            if (self.ClientSocket().SendText(std::string(1000, 'x')) == -1) result = "returned -1";
          }
          seen.set_value(result);
        } catch (const ESocketError& e) {
          seen.set_value(
              std::string("raised") +
              (std::string(e.what()).find("on API 'send'") != std::string::npos ? "" : e.what()));
        }
      });
      thread->Resume();
    };
    server.Port = 0;
    server.SetActive(true);
    TestClient client(server.LocalPort());
    client.Reset();
    EXPECT_EQ(seen.get_future().get(), c.expected);
    server.SetActive(false);
    std::lock_guard guard(lock);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], TErrorEvent::eeSend);
  }
}

TEST_F(ServerSocketTest, SwitchingOffEndsTheWaitingThreadsAndSwitchingOnListensAgain) {
  Listen([](TServerClientThread& thread) {
    TWinSocketStream stream(thread.ClientSocket(), 1000);
    while (!thread.Terminated() && thread.ClientSocket().Connected()) stream.WaitForData(60000);
  });
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<TestClient>(server_.Port));
  while (server_.ActiveThreads() < 3) std::this_thread::sleep_for(5ms);

  auto started = std::chrono::steady_clock::now();
  server_.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.ActiveThreads(), 0u);
  EXPECT_EQ(ended_.load(), 3);
  for (auto& client : clients) {
    EXPECT_EQ(client->ReadAll(5s), "");
    EXPECT_TRUE(client->closed_by_server());
  }

  server_.SetActive(true);
  EXPECT_EQ(server_.LocalPort(), server_.Port);
  TestClient again(server_.Port);
  EXPECT_TRUE(again.connected());
}

// Pre-threaded: the kernel thread that accepted a connection runs its thread, and while more
// connections are served at once than threads wait between connections (ThreadCacheSize) or
// than there are serving places (ConcurrentThreads, here held past ConcurrentHold), someone
// still accepts: every held connection gets its thread, and one beyond the factory's limit is
// refused rather than left in the queue.
TEST_F(ServerSocketTest, TheAcceptingKernelThreadServesItsConnectionAndAnotherAlwaysAccepts) {
  const int held = server_.ThreadCacheSize + 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> on_accepting_kernel_thread{0};
  server_.Port = 0;
  server_.OnGetThread = [&](TServerSocket&, std::unique_ptr<TServerClientWinSocket>& socket,
                            TServerClientThread*& thread) {
    if (running.load() >= held) return;  // the limit: the connection is closed
    const long accepting = ::syscall(SYS_gettid);
    thread = new BodyThread(std::move(socket), [&, accepting](TServerClientThread&) {
      if (::syscall(SYS_gettid) == accepting) ++on_accepting_kernel_thread;
      ++running;
      released.wait();
    });
    thread->Resume();
  };
  server_.OnThreadEnd = [this](TServerSocket&, TServerClientThread&) { ++ended_; };
  server_.SetActive(true);

  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < held; ++i)
    clients.push_back(std::make_unique<TestClient>(server_.LocalPort()));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running.load() < held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(running.load(), held);
  EXPECT_EQ(on_accepting_kernel_thread.load(), held);
  TestClient refused(server_.LocalPort());
  EXPECT_EQ(refused.ReadAll(5s), "");
  EXPECT_TRUE(refused.closed_by_server());

  release.set_value();
  server_.SetActive(false);
  EXPECT_EQ(ended_.load(), held);
  EXPECT_EQ(server_.ActiveThreads(), 0u);
}

// More connections than serving places: the rest wait in the queue, never more are served at
// once, and every one is served in the end.
TEST_F(ServerSocketTest, ConnectionsBeyondTheServingPlacesWaitAndAreAllServed) {
  constexpr int kPlaces = 2;
  constexpr int kClients = 40;
  std::atomic<int> serving{0};
  std::atomic<int> most_serving{0};
  server_.ConcurrentThreads = kPlaces;
  server_.ConcurrentHold = 1h;
  Listen([&](TServerClientThread& thread) {
    const int now = ++serving;
    int most = most_serving.load();
    while (now > most && !most_serving.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(1ms);  // not a wait for the peer: the place stays held
    --serving;
    thread.ClientSocket().SendText("served");
  });
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<TestClient>(server_.Port));
  int served = 0;
  for (auto& client : clients) served += client->ReadAll(10s) == "served" ? 1 : 0;
  EXPECT_EQ(served, kClients);
  EXPECT_LE(most_serving.load(), kPlaces);
  EXPECT_GE(most_serving.load(), 1);
}

// What a thread waits for decides whether it keeps its place: a wait for the peer's data gives
// it up (a phone that sends nothing blocks nobody), a connection held past ConcurrentHold for
// anything else stops counting, and switching off ends the threads that wait for a place.
TEST_F(ServerSocketTest, AServingPlaceIsFreeWhileItsThreadWaitsForThePeerOrHoldsItTooLong) {
  struct Case {
    const char* reason;
    std::chrono::milliseconds hold;
    bool first_waits_for_peer;  // else it waits for the test, keeping the processor's place
  };
  const Case cases[] = {
      {"the first waits for its peer, places held for ever otherwise", 1h, true},
      {"the first waits for something else past the hold", 50ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TServerSocket server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> connection{0};
    server.Port = 0;
    server.ConcurrentThreads = 1;
    server.ConcurrentHold = c.hold;
    server.OnGetThread = [&](TServerSocket&, std::unique_ptr<TServerClientWinSocket>& socket,
                             TServerClientThread*& thread) {
      const bool first = ++connection == 1;
      thread = new BodyThread(std::move(socket), [&, first](TServerClientThread& t) {
        if (first && !c.first_waits_for_peer) released.wait();
        TWinSocketStream stream(t.ClientSocket(), 10000);
        char byte;
        if (stream.Read(&byte, 1) == 1) t.ClientSocket().SendText(first ? "first" : "second");
      });
      thread->Resume();
    };
    server.SetActive(true);

    TestClient first(server.LocalPort());
    while (server.ActiveThreads() < 1) std::this_thread::sleep_for(1ms);
    TestClient second(server.LocalPort());
    second.Send("x");
    EXPECT_EQ(second.ReadAll(10s), "second");
    release.set_value();
    first.Send("x");
    EXPECT_EQ(first.ReadAll(10s), "first");
    server.SetActive(false);
    EXPECT_EQ(server.ActiveThreads(), 0u);
  }
}

TEST_F(ServerSocketTest, SwitchingOffEndsTheThreadsThatWaitForAPlace) {
  server_.ConcurrentThreads = 1;
  server_.ConcurrentHold = 1h;
  std::atomic<int> started{0};
  Listen([&](TServerClientThread& thread) {
    ++started;
    // Busy on the processor until switched off: the one place stays held.
    while (!thread.Terminated()) std::this_thread::sleep_for(1ms);
  });
  TestClient held(server_.Port);
  while (started.load() < 1) std::this_thread::sleep_for(1ms);
  TestClient queued(server_.Port);
  std::this_thread::sleep_for(20ms);  // the next thread is waiting for the place by now

  auto switching_off = std::async(std::launch::async, [this] { server_.SetActive(false); });
  ASSERT_EQ(switching_off.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ended_.load(), 1);
  EXPECT_EQ(server_.ActiveThreads(), 0u);
  EXPECT_EQ(held.ReadAll(5s), "");
  EXPECT_EQ(queued.ReadAll(5s), "");

  // Switching off left no place taken: the next connection is served.
  server_.SetActive(true);
  TestClient again(server_.LocalPort());
  EXPECT_TRUE(orva::testing::WaitUntil([&] { return started.load() == 2; }, 10s));
  // Its thread counts in started, which goes with this body: it ends first.
  server_.SetActive(false);
}

TEST_F(ServerSocketTest, AConnectionWithoutAThreadIsClosed) {
  server_.Port = 0;
  server_.OnGetThread = [](TServerSocket&, std::unique_ptr<TServerClientWinSocket>&,
                           TServerClientThread*&) {};
  server_.SetActive(true);
  TestClient client(server_.LocalPort());
  EXPECT_EQ(client.ReadAll(5s), "");
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace orva::rtl
