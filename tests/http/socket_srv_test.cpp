// The listening server: the connection limit, switching off with requests in flight, its trace
// lines, and many connections, good and bad, leaving nothing behind.
#include "http/socket_srv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/server_test_support.h"
#include "rtl/thread.h"

namespace orva::http {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using orva::testing::TestClient;
using testing::kLogonRequest;
using testing::ServerTest;

class SocketSrvTest : public ServerTest {
 protected:
  void WaitForConnections(int count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server_->Connections.load() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(server_->Connections.load(), count);
  }
  // The threads of the process once the cache of idle kernel threads has let its threads go.
  static int SettledThreadCount() {
    std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
    rtl::TThread::SetIdleThreadLimit(0);
    int count = orva::testing::ThreadCount();
    for (int settled = 0; settled < 20; ++settled) {  // 100 ms without a change
      std::this_thread::sleep_for(5ms);
      int now = orva::testing::ThreadCount();
      if (now != count) settled = 0;
      count = now;
    }
    rtl::TThread::SetIdleThreadLimit(8);
    return count;
  }
  static bool Answered(int port) {
    return orva::testing::Fetch(port, kLogonRequest).rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
  }
};

TEST_F(SocketSrvTest, TracesThePortItListensOn) {
  Start({.TraceDetailness = 2});
  EXPECT_TRUE(Answered(port_));
  EXPECT_THAT(Traced(), HasSubstr("Socket listen on Port:0\r\n"));  // the setting; the system chose
}

TEST_F(SocketSrvTest, TheLimitRefusesConnectionsUntilOneEnds) {
  Start({.MaxConnections = 2});
  auto first = std::make_unique<TestClient>(port_);
  TestClient second(port_);
  WaitForConnections(2);

  for (int i = 0; i < 3; ++i) {
    TestClient refused(port_);
    EXPECT_EQ(refused.ReadAll(5s), "");
    EXPECT_TRUE(refused.closed_by_server());
  }
  EXPECT_EQ(server_->Connections.load(), 2);  // refusals change nothing

  first->ShutdownWrite();  // its thread ends
  first.reset();
  WaitForConnections(1);
  EXPECT_TRUE(Answered(port_));

  second.ShutdownWrite();
  WaitForConnections(0);
  // A refusal logs its event after the close, on the thread that accepted it, while another
  // thread accepts the next connection: switching off (in Traced) waits for them all.
  std::string traced = Traced();
  auto events = Events(111);
  ASSERT_THAT(events, SizeIs(3));
  EXPECT_EQ(events[0].type, 2);  // warning
  EXPECT_THAT(events[0].strings, ElementsAre("2"));
  EXPECT_THAT(traced, HasSubstr("Thread not started max. Connection reached!\r\n"));
  EXPECT_THAT(traced, ContainsRegex("Thread started: [0-9]+\r\n"));
  EXPECT_THAT(traced, ContainsRegex("Thread terminated: [0-9]+\r\n"));
}

TEST_F(SocketSrvTest, ALimitOfZeroRefusesEveryConnection) {
  Start({.MaxConnections = 0});
  TestClient refused(port_);
  refused.Send(kLogonRequest);
  EXPECT_EQ(refused.ReadAll(5s), "");
  Stop();
  EXPECT_THAT(Events(111), SizeIs(1));
}

TEST_F(SocketSrvTest, SwitchingOffEndsRequestsInFlightAndSwitchingOnListensAgain) {
  Start();
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<TestClient>(port_));
    waiting.back()->Send("GET /?U=x");  // never completed
  }
  WaitForConnections(5);

  auto started = std::chrono::steady_clock::now();
  server_->SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the 60 s wait for data
  EXPECT_EQ(server_->Connections.load(), 0);
  for (auto& client : waiting) {
    EXPECT_EQ(client->ReadAll(5s), "");
    EXPECT_TRUE(client->closed_by_server());
  }
  EXPECT_FALSE(orva::testing::Listening(port_));

  server_->Port = port_;
  server_->SetActive(true);
  EXPECT_TRUE(Answered(port_));
}

TEST_F(SocketSrvTest, APortInUseRaisesTheSocketErrorNamingBind) {
  Start();
  TSocketSrv second;
  second.Port = port_;
  EXPECT_THROW(
      {
        try {
          second.SetActive(true);
        } catch (const rtl::ESocketError& e) {
          EXPECT_THAT(std::string(e.what()), HasSubstr("(10048), on API 'bind'"));
          throw;
        }
      },
      rtl::ESocketError);
}

// Many connections, every tenth one misbehaving (silent and reset, garbage, closed early), with
// nothing left behind afterwards: no descriptor, no thread beyond the idle kernel threads.
TEST_F(SocketSrvTest, TenThousandConnectionsLeaveNothingBehind) {
  const int threads = SettledThreadCount();
  // Without the trace and the request log: their writers open their files now and then.
  Start({.TraceDetailness = 0, .ServerTimeOut = 2000, .logging = false});
  ASSERT_TRUE(Answered(port_));  // the first connection warms the thread cache
  WaitForConnections(0);
  while (server_->ActiveThreads() != 0) std::this_thread::sleep_for(1ms);
  const int descriptors = orva::testing::OpenDescriptorCount();

  constexpr int kClients = 4;
  constexpr int kPerClient = 2500;
  std::atomic<int> answered{0};
  std::atomic<int> misbehaved{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        TestClient client(port_);
        switch ((c * kPerClient + i) % 10) {
          case 3:
            client.Reset();
            ++misbehaved;
            break;
          case 6:
            client.Send("\x16\x03\x01garbage without a request");
            client.ShutdownWrite();
            client.ReadAll(5s);
            ++misbehaved;
            break;
          case 9:
            client.Send("GET /?U=");
            client.ShutdownWrite();
            client.ReadAll(5s);
            ++misbehaved;
            break;
          default:
            client.Send(kLogonRequest);
            if (client.ReadAll().rfind("HTTP/1.0 200 OK\r\n", 0) == 0) ++answered;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load() + misbehaved.load(), kClients * kPerClient);
  EXPECT_EQ(misbehaved.load(), kClients * kPerClient * 3 / 10);

  WaitForConnections(0);
  EXPECT_EQ(server_->ActiveThreads(), 0u);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (orva::testing::OpenDescriptorCount() > descriptors &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(orva::testing::OpenDescriptorCount(), descriptors);

  Stop();
  EXPECT_EQ(SettledThreadCount(), threads);
}

}  // namespace
}  // namespace orva::http
