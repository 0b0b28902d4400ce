/*
 * Checks the messaging endpoints that find each other by name and deliver through a window owned
 * by the thread that connected them. A test connects endpoints, sends to a name and then runs this
 * thread's message loop with PumpUntil, because the handlers run while the owner pumps. Recorder
 * collects what arrives, and ItcErrorOf turns a raised error into its text for comparison. Names
 * live in a shared directory, so a connected endpoint keeps its name from others until it
 * disconnects.
 */
#include "itc/tarr_itc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "itc_test_support.h"
#include "win32/heap.h"

namespace orva::itc {
namespace {

using testing::ItcErrorOf;
using testing::PumpUntil;
using testing::Received;

// An endpoint whose data messages are collected, as this thread receives them.
class Recorder {
 public:
  // The handler captures this, so a Recorder has to stay where it was built: a copy's endpoint
  // would go on filling the first object's list.
  explicit Recorder(const std::string& name) : endpoint(name) {
    endpoint.OnMessage = [this](TTarrItc*, const std::string& sender, const void* data,
                                std::uint32_t size) {
      // A null pointer and an empty text would both be stored as "", so whether data came at all
      // is kept as its own flag. The thread id lets a test check where the handler ran.
      received.push_back({sender, std::string(static_cast<const char*>(data), data ? size : 0),
                          data != nullptr, win32::GetCurrentThreadId()});
    };
  }
  TTarrItc endpoint;
  std::vector<Received> received;
};

TEST(TTarrItcTest, NamesUpTo63CharactersAreAccepted) {
  TTarrItc endpoint;
  EXPECT_NO_THROW(endpoint.SetName(std::string(63, 'n')));
  // The limit is 63; a refused name leaves the one set before it in place, which the last check
  // confirms.
  EXPECT_EQ(ItcErrorOf([&] { endpoint.SetName(std::string(64, 'n')); }),
            "Tarr ITC Error: Name too long");
  EXPECT_EQ(endpoint.Name(), std::string(63, 'n'));
}

TEST(TTarrItcTest, ConnectNeedsANameAndAFreeOne) {
  TTarrItc unnamed;
  EXPECT_EQ(ItcErrorOf([&] { unnamed.Connect(); }),
            "Tarr ITC Error: Name has not been set before Connect");
  EXPECT_EQ(unnamed.Window(), nullptr);

  TTarrItc first("Writer.Trace");
  first.Connect();
  first.Connect();  // connected already: nothing happens
  EXPECT_TRUE(first.Connected());
  // Differs from the first name in case alone and still collides, so the directory compares names
  // without regard to case.
  TTarrItc second("WRITER.trace");
  EXPECT_EQ(ItcErrorOf([&] { second.Connect(); }),
            "Tarr ITC Error: Could not register myself to the dictionary");
  EXPECT_FALSE(second.Connected());
  EXPECT_EQ(second.Window(), nullptr);

  first.Disconnect();
  first.Disconnect();                 // not connected: nothing happens
  EXPECT_NO_THROW(second.Connect());  // the name is free again
}

TEST(TTarrItcTest, SendingNeedsAConnectedEndpointAndAListedDestination) {
  TTarrItc sender("Sender");
  EXPECT_EQ(ItcErrorOf([&] { sender.SendTo("Sender", "x", 1); }),
            "Tarr ITC Error: SendTo called but not connected!");
  EXPECT_EQ(ItcErrorOf([&] { sender.SendToSelf("x", 1); }),
            "Tarr ITC Error: SendTo called but not connected!");
  sender.Connect();
  EXPECT_EQ(ItcErrorOf([&] { sender.SendTo("Nobody", "x", 1); }),
            "Tarr ITC Error: Destination name not found in directory");
  sender.Disconnect();
  EXPECT_EQ(ItcErrorOf([&] { sender.SendToSelf("x", 1); }),
            "Tarr ITC Error: SendTo called but not connected!");
}

TEST(TTarrItcTest, MessagesArriveInOrderInTheConnectingThread) {
  Recorder receiver("Receiver");
  receiver.endpoint.Connect();
  TTarrItc sender("Sender");
  sender.Connect();
  sender.SendTo("receiver", "one", 3);
  sender.SendTo("Receiver", nullptr, 0);
  // Joined before the pumping starts, so the third message is queued behind the other two and the
  // order is fixed. The handler still runs in this thread, which connected the receiver, and not
  // in the one that sent.
  std::thread other([&] { receiver.endpoint.SendToSelf("self", 4); });
  other.join();
  ASSERT_TRUE(PumpUntil([&] { return receiver.received.size() == 3; }));
  EXPECT_EQ(receiver.received[0].sender, "Sender");
  EXPECT_EQ(receiver.received[0].data, "one");
  EXPECT_FALSE(receiver.received[1].had_data);  // size 0 arrives without data
  EXPECT_EQ(receiver.received[2].sender, "Receiver");
  EXPECT_EQ(receiver.received[2].data, "self");
  for (const auto& r : receiver.received) EXPECT_EQ(r.thread, win32::GetCurrentThreadId());
}

TEST(TTarrItcTest, BroadcastReachesEveryEndpointAndNeverRaises) {
  std::vector<std::pair<std::string, TenItcEventType>> heard;
  TTarrItc a("A"), b("B");
  for (auto* e : {&a, &b}) {
    // e is captured by value because the loop variable is gone by the time the handler runs.
    e->OnConnectEvent = [&heard, e](TTarrItc*, const std::string& sender, TenItcEventType type) {
      heard.emplace_back(e->Name() + "<" + sender, type);
    };
    e->Connect();
  }
  a.Broadcast(ieConnect);
  ASSERT_TRUE(PumpUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard[0], std::make_pair(std::string("A<A"), ieConnect));
  EXPECT_EQ(heard[1], std::make_pair(std::string("B<A"), ieConnect));
  TTarrItc unconnected("C");
  EXPECT_NO_THROW(unconnected.Broadcast(ieDisconnect));
}

TEST(TTarrItcTest, AHandlerThatRaisesReachesOnExceptionAndTheNextMessageIsHandled) {
  Recorder receiver("Receiver");
  std::vector<std::string> errors;
  // A copy of Recorder's handler, taken before the next assignment replaces it, so that messages
  // of other sizes are still recorded.
  auto record = receiver.endpoint.OnMessage;
  receiver.endpoint.OnMessage = [&](TTarrItc* s, const std::string& n, const void* d,
                                    std::uint32_t z) {
    if (z == 4) throw rtl::Exception("boom");
    record(s, n, d, z);
  };
  receiver.endpoint.OnException = [&](TTarrItc*, const rtl::Exception& e) {
    errors.push_back(e.Message());
  };
  receiver.endpoint.Connect();
  receiver.endpoint.SendToSelf("fail", 4);
  receiver.endpoint.SendToSelf("ok", 2);
  // Messages are handled in order, so once "ok" has arrived the error from "fail" has been
  // recorded too.
  ASSERT_TRUE(PumpUntil([&] { return receiver.received.size() == 1; }));
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
}

TEST(TTarrItcTest, RecordsThatNeverGetDispatchedAreFreed) {
  // LeakSanitizer fails this test if a record of either kind is lost.
  {
    Recorder receiver("Gone");
    receiver.endpoint.Connect();
    for (int i = 0; i < 3; ++i) receiver.endpoint.SendToSelf("pending", 7);
    receiver.endpoint.Disconnect();  // destroys the window before anything was dispatched
    EXPECT_TRUE(receiver.received.empty());
  }
  // A record at a window whose endpoint is not attached is freed without a handler call.
  TTarrItc endpoint("Detached");
  endpoint.Connect();
  // Clears the window's pointer to its endpoint, which makes the window count as not attached
  // while it still exists.
  win32::SetWindowLongPtr(endpoint.Window(), win32::GWL_USERDATA, 0);
  // The record must come from the process heap, and once the post succeeds it belongs to the
  // receiving window, so the test does not free it.
  void* record = win32::HeapAlloc(win32::GetProcessHeap(), 0, kRecordHeaderSize);
  ASSERT_TRUE(win32::PostMessage(endpoint.Window(), TTarrItc::ItcMessageId(), ieMessage,
                                 reinterpret_cast<win32::LPARAM>(record)));
  // PM_NOREMOVE looks without taking: the record stays queued for PumpUntil to dispatch, and the
  // condition holds once the queue is empty.
  ASSERT_TRUE(PumpUntil([] {
    win32::MSG msg;
    return !win32::PeekMessage(&msg, nullptr, 0, 0, win32::PM_NOREMOVE);
  }));
  // Attached again before the endpoint is destroyed, so that its teardown finds the window as it
  // was.
  win32::SetWindowLongPtr(endpoint.Window(), win32::GWL_USERDATA,
                          reinterpret_cast<win32::LONG_PTR>(&endpoint));
}

TEST(TTarrItcTest, ADisconnectFromAnotherThreadWaitsForTheOwnerToPump) {
  TTarrItc endpoint("Owned");
  endpoint.Connect();
  std::atomic<bool> done{false};
  std::thread other([&] {
    endpoint.Disconnect();
    done = true;
  });
  // Pumping has to come before the join. The other thread waits inside Disconnect for this one to
  // handle messages, so joining first would leave both waiting for each other.
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  other.join();
  EXPECT_FALSE(endpoint.Connected());
  EXPECT_EQ(endpoint.Window(), nullptr);
}

TEST(TTarrItcTest, ConnectAsRenamesAndReconnects) {
  Recorder receiver("Old");
  receiver.endpoint.Connect();
  receiver.endpoint.ConnectAs("New");
  EXPECT_EQ(receiver.endpoint.Name(), "New");
  TTarrItc sender("Sender");
  sender.Connect();
  EXPECT_EQ(ItcErrorOf([&] { sender.SendTo("Old", "x", 1); }),
            "Tarr ITC Error: Destination name not found in directory");
  sender.SendTo("New", "x", 1);
  EXPECT_TRUE(PumpUntil([&] { return receiver.received.size() == 1; }));
}

}  // namespace
}  // namespace orva::itc
