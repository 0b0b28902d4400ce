/*
 * Exercises the window and message calls: classes, window lifetime, posted and sent messages,
 * quitting, and what becomes of messages nobody can take. A test passes a Handler to MakeWindow;
 * HandlerProc stores its address in the window at WM_CREATE and forwards the messages to it. The
 * test thread usually owns the window and pumps its queue, while helper threads send, post or own
 * windows of their own. Queue and dropped messages outlast a test body, so the fixture clears both
 * after each test.
 */
#include "win32/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liveness.h"
#include "win32/sync.h"

namespace orva::win32 {
namespace {

// Handlers compare against these with >= to separate the tests' own messages from system ones such
// as WM_CREATE, so they must stay above WM_USER and kFirst must stay the lowest.
constexpr UINT kFirst = WM_USER + 1;
constexpr UINT kSecond = WM_USER + 2;
constexpr UINT kThird = WM_USER + 3;

// The test windows hand their messages to a std::function given as CreateWindowEx's lpParam.
using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Once a Handler is stored, its answer is final and DefWindowProc is not called. A test that needs
// default behaviour, such as WM_CLOSE destroying the window, must create the window without a
// Handler.
LRESULT HandlerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) {
    auto* create = reinterpret_cast<CREATESTRUCT*>(lparam);
    SetWindowLongPtr(hwnd, GWL_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // The stored value is 0 for a window made without a Handler, and such windows fall through to
  // DefWindowProc.
  auto* handler = reinterpret_cast<Handler*>(GetWindowLongPtr(hwnd, GWL_USERDATA));
  if (handler && *handler) return (*handler)(hwnd, message, wparam, lparam);
  return DefWindowProc(hwnd, message, wparam, lparam);
}

constexpr const char* kClassName = "OrvaTestWindow";

// Only the address of the handler is kept, so the Handler must outlive the window: DestroyWindow
// still calls it with WM_DESTROY.
HWND MakeWindow(Handler* handler = nullptr) {
  return CreateWindowEx(0, kClassName, "test", 0, 0, 0, 0, 0, nullptr, nullptr,
                        GetModuleHandle(nullptr), handler);
}

// Waits, as a liveness check only, until another thread's SendMessage waits in this thread's queue.
bool WaitForSentMessage() {
  for (DWORD waited = 0; waited < kLiveness; waited += 1) {
    // The high word of GetQueueStatus tells what is in the queue now, the low word what has
    // arrived since the last call. Asking does not handle the message, so the sender goes on
    // waiting.
    if ((GetQueueStatus(QS_SENDMESSAGE) >> 16) & QS_SENDMESSAGE) return true;
    Sleep(1);
  }
  return false;
}

// Guards g_dropped, because messages can also be dropped on a helper thread that is ending.
std::mutex g_dropped_mutex;
std::vector<MSG> g_dropped;

void RecordDropped(const MSG& msg) {
  std::lock_guard lock(g_dropped_mutex);
  g_dropped.push_back(msg);
}

// Returns a copy, so callers can loop over it without holding the lock.
std::vector<MSG> Dropped() {
  std::lock_guard lock(g_dropped_mutex);
  return g_dropped;
}

// Registers the shared window class once and leaves each test an empty queue, no dropped-message
// handler and an empty record.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for every test, but a second registration of the same name would fail, so the
    // class is registered once and kept for the whole process.
    static std::once_flag registered;
    std::call_once(registered, [] {
      WNDCLASS window_class{};
      window_class.lpfnWndProc = HandlerProc;
      window_class.hInstance = GetModuleHandle(nullptr);
      window_class.lpszClassName = kClassName;
      ASSERT_NE(RegisterClass(&window_class), 0);
    });
  }
  void TearDown() override {
    // This must come first. The lock below is held until the function returns, and draining the
    // queue may drop messages: RecordDropped would then lock the same mutex again on this thread.
    SetDroppedMessageHandler(nullptr);
    std::lock_guard lock(g_dropped_mutex);
    g_dropped.clear();
    MSG msg;
    // Also takes a WM_QUIT left behind, which would otherwise end the message loop of a later
    // test.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
};

TEST_F(WindowTest, RegisteredMessagesAreOneIdPerNameWhateverTheCase) {
  UINT id = RegisterWindowMessage("OrvaTestMessage");
  // Registered messages take ids from 0xC000 up, clear of the WM_USER range that the tests use for
  // their own.
  EXPECT_GE(id, 0xC000u);
  for (const char* name : {"orvatestmessage", "ORVATESTMESSAGE", "OrvaTestMessage"}) {
    EXPECT_EQ(RegisterWindowMessage(name), id) << name;
  }
  UINT other = RegisterWindowMessage("OrvaOtherMessage");
  EXPECT_GE(other, 0xC000u);
  EXPECT_NE(other, id);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, ClassesAreUniquePerInstanceAndStayWhileTheyHaveWindows) {
  HINSTANCE instance = GetModuleHandle(nullptr);
  WNDCLASS wc{};
  wc.lpfnWndProc = HandlerProc;
  wc.hInstance = instance;
  wc.lpszClassName = "OrvaRulesClass";
  ATOM atom = RegisterClass(&wc);
  ASSERT_NE(atom, 0);

  wc.lpszClassName = "orvarulesCLASS";
  EXPECT_EQ(RegisterClass(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  // This value is no loaded module. It serves only as a different key, to show that the same name
  // can exist once per instance.
  wc.hInstance = reinterpret_cast<HINSTANCE>(std::uintptr_t{0x7770000});
  ASSERT_NE(RegisterClass(&wc), 0) << "another instance has its own classes";
  EXPECT_TRUE(UnregisterClass("OrvaRulesClass", wc.hInstance));

  WNDCLASS found{};
  ASSERT_TRUE(GetClassInfo(instance, "ORVARULESCLASS", &found));
  EXPECT_EQ(found.lpfnWndProc, &HandlerProc);

  // The atom returned by RegisterClass stands in for the class name.
  HWND window =
      CreateWindowEx(0, MAKEINTATOM(atom), "", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  ASSERT_NE(window, nullptr);
  // A class with a living window cannot be removed. The same call succeeds below once the window
  // is destroyed.
  EXPECT_FALSE(UnregisterClass("OrvaRulesClass", instance));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(UnregisterClass("OrvaRulesClass", instance));

  EXPECT_FALSE(GetClassInfo(instance, "OrvaRulesClass", &found));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  EXPECT_FALSE(UnregisterClass("OrvaRulesClass", instance));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  EXPECT_EQ(
      CreateWindowEx(0, "OrvaRulesClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  // wc still names the other instance from above, so it is set back. Its class name is still the
  // mixed-case spelling, and the unregistration below finds it under the first spelling.
  wc.hInstance = instance;
  EXPECT_NE(RegisterClass(&wc), 0) << "an unregistered name is free again";
  EXPECT_TRUE(UnregisterClass("OrvaRulesClass", instance));
}

TEST_F(WindowTest, AWindowLivesFromCreateToDestroyAndItsHandleIsNeverReused) {
  std::vector<UINT> seen;
  bool valid_in_destroy = false;
  Handler handler = [&](HWND hwnd, UINT message, WPARAM, LPARAM) -> LRESULT {
    seen.push_back(message);
    // The handle must still be valid while WM_DESTROY is handled, so that a procedure can use its
    // window for cleaning up. It turns invalid only afterwards.
    if (message == WM_DESTROY) valid_in_destroy = IsWindow(hwnd);
    return 0;
  };
  HWND window = MakeWindow(&handler);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetWindowLongPtr(window, GWL_USERDATA), reinterpret_cast<LONG_PTR>(&handler))
      << "WM_CREATE carried lpParam";
  DWORD process = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &process), GetCurrentThreadId());
  EXPECT_EQ(process, GetCurrentProcessId());

  // Each call returns the value it replaces. The handler's address has to be back before the next
  // message, because HandlerProc would take the 5 for a pointer and call through it.
  EXPECT_EQ(SetWindowLongPtr(window, GWL_USERDATA, 5), reinterpret_cast<LONG_PTR>(&handler));
  EXPECT_EQ(SetWindowLongPtr(window, GWL_USERDATA, reinterpret_cast<LONG_PTR>(&handler)), 5);
  // The class reserves no extra window bytes, so even index 0 is out of range.
  EXPECT_EQ(GetWindowLongPtr(window, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_EQ(seen, (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
  EXPECT_TRUE(valid_in_destroy);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(GetWindowLongPtr(window, GWL_USERDATA), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // The new window is made right after the old one is gone, when a reused handle would be most
  // likely to show.
  HWND next = MakeWindow();
  EXPECT_NE(next, window);
  EXPECT_TRUE(DestroyWindow(next));
}

TEST_F(WindowTest, RefusedCreationAndCloseDestroyTheWindow) {
  // Answering WM_CREATE with -1 refuses the window, and CreateWindowEx returns null.
  Handler refuse = [](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
    return message == WM_CREATE ? -1 : 0;
  };
  EXPECT_EQ(MakeWindow(&refuse), nullptr);

  HWND window = MakeWindow();
  SendMessage(window, WM_CLOSE, 0, 0);  // DefWindowProc destroys it
  EXPECT_FALSE(IsWindow(window));
}

// The queue starts as kFirst for the window, kSecond for the thread, kThird for the window.
// Filters pick from the middle without disturbing the order of the rest, so the window still sees
// kFirst before kThird.
TEST_F(WindowTest, PostedMessagesComeInOrderThroughTheirFilters) {
  std::vector<UINT> dispatched;
  Handler handler = [&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
    if (message >= WM_USER) dispatched.push_back(message);
    return 7;
  };
  HWND window = MakeWindow(&handler);
  ASSERT_TRUE(PostMessage(window, kFirst, 1, 10));
  ASSERT_TRUE(PostMessage(nullptr, kSecond, 2, 20));  // a thread message
  ASSERT_TRUE(PostMessage(window, kThird, 3, 30));

  MSG msg;
  // PM_NOREMOVE only looks: kThird stays in its place and is fetched again as the last message.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, kThird, kThird, PM_NOREMOVE));
  EXPECT_EQ(msg.message, kThird);
  // A window filter of -1 matches thread messages only, so this passes over kFirst although it is
  // older.
  ASSERT_TRUE(PeekMessage(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, kSecond);
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_EQ(msg.lParam, 20);
  EXPECT_EQ(DispatchMessage(&msg), 0) << "thread messages have no procedure";
  EXPECT_FALSE(PeekMessage(&msg, window, kSecond, kSecond, PM_REMOVE));

  ASSERT_EQ(GetMessage(&msg, window, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kFirst);
  EXPECT_EQ(msg.hwnd, window);
  EXPECT_EQ(GetMessageTime(), static_cast<LONG>(msg.time));
  // TranslateMessage has something to do only for key messages and reports FALSE for others.
  EXPECT_FALSE(TranslateMessage(&msg));
  // The handler answers 7 to everything, which shows that DispatchMessage hands back the
  // procedure's result.
  EXPECT_EQ(DispatchMessage(&msg), 7);
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kThird);
  DispatchMessage(&msg);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(dispatched, (std::vector<UINT>{kFirst, kThird}));
  DestroyWindow(window);
}

TEST_F(WindowTest, QuitComesAfterThePostedMessagesWhateverTheFilter) {
  ASSERT_TRUE(PostMessage(nullptr, kFirst, 0, 0));
  // Quitting is asked for between two posts, yet kSecond still comes out first: WM_QUIT appears
  // only once no posted message matches.
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessage(nullptr, kSecond, 0, 0));
  MSG msg;
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kFirst);
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kSecond);
  // Nothing matches kThird, so the quit is reported in spite of the filter. PM_NOREMOVE leaves it
  // pending, and the GetMessage below receives it and returns FALSE.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, kThird, kThird, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(GetMessage(&msg, nullptr, kThird, kThird), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit flag is taken once";
}

TEST_F(WindowTest, AQueueHoldsTenThousandPostedMessages) {
  HWND window = MakeWindow();
  for (int i = 0; i < 10000; ++i) {
    // Odd rounds post to the window and even rounds to the thread, 5000 each. Both share one limit
    // of 10000, so afterwards both ways of posting are refused.
    ASSERT_TRUE(i % 2 ? PostMessage(window, kFirst, i, 0)
                      : PostThreadMessage(GetCurrentThreadId(), kFirst, i, 0))
        << i;
  }
  EXPECT_FALSE(PostMessage(window, kFirst, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_FALSE(PostThreadMessage(GetCurrentThreadId(), kFirst, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  PostQuitMessage(0);  // a flag, not a message: the full queue does not refuse it

  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(PostMessage(window, kSecond, 0, 0)) << "room for one again";
  DestroyWindow(window);
}

TEST_F(WindowTest, DestroyedWindowsRefuseMessages) {
  HWND window = MakeWindow();
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(PostMessage(window, kFirst, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // 0 is also a legal answer from a procedure, so only the last error tells a failed send apart.
  // It is cleared first because the failed post left the same code.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SendMessage(window, kFirst, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  MSG msg{window, kFirst, 0, 0, 0, {0, 0}};
  EXPECT_EQ(DispatchMessage(&msg), 0);
  // The failure value is -1, which counts as true, so a loop that only tests for nonzero would not
  // stop on it.
  EXPECT_EQ(GetMessage(&msg, window, 0, 0), -1) << "an invalid window filter";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, MessagesOfADestroyedWindowGoToTheDroppedHandler) {
  SetDroppedMessageHandler(RecordDropped);
  HWND window = MakeWindow();
  for (LPARAM payload : {11, 12, 13}) ASSERT_TRUE(PostMessage(window, kFirst, 0, payload));
  // This thread message survives the window and gives GetMessage something to return; without it
  // the call would block.
  ASSERT_TRUE(PostMessage(nullptr, kSecond, 0, 0));
  ASSERT_TRUE(DestroyWindow(window));

  MSG msg;
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kSecond) << "the destroyed window's messages are skipped";
  std::vector<LPARAM> payloads;
  // Read only after GetMessage has run, so the test does not depend on whether messages are
  // dropped when the window is destroyed or when the queue is next read.
  for (const MSG& dropped : Dropped()) {
    EXPECT_EQ(dropped.hwnd, window);
    payloads.push_back(dropped.lParam);
  }
  EXPECT_EQ(payloads, (std::vector<LPARAM>{11, 12, 13}));
}

TEST_F(WindowTest, MessagesLeftInAnEndingThreadGoToTheDroppedHandler) {
  SetDroppedMessageHandler(RecordDropped);
  // The thread ends without destroying its window or reading its queue. Both the window message
  // and the thread message must be handed over, in the order they were posted.
  std::thread([] {
    HWND window = MakeWindow();
    PostMessage(window, kFirst, 0, 21);
    PostMessage(nullptr, kSecond, 0, 22);
  }).join();
  std::vector<LPARAM> payloads;
  for (const MSG& dropped : Dropped()) payloads.push_back(dropped.lParam);
  EXPECT_EQ(payloads, (std::vector<LPARAM>{21, 22}));
}

TEST_F(WindowTest, ThreadMessagesNeedTheThreadsQueue) {
  HANDLE asked = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE answered = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::promise<DWORD> id;
  std::thread helper([&] {
    id.set_value(GetCurrentThreadId());
    // Holds the helper back before its first message call, so the first post below is sure to meet
    // a thread without a queue.
    WaitForSingleObject(asked, kLiveness);
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    SetEvent(answered);
    // Keeps the helper alive until the accepted post reaches it, and that message lets it end.
    GetMessage(&msg, nullptr, 0, 0);
  });
  DWORD helper_id = id.get_future().get();
  EXPECT_FALSE(PostThreadMessage(helper_id, kFirst, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  SetEvent(asked);
  ASSERT_EQ(WaitForSingleObject(answered, kLiveness), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessage(helper_id, kFirst, 0, 0));
  helper.join();
  EXPECT_FALSE(PostThreadMessage(helper_id, kFirst, 0, 0)) << "the thread has ended";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  CloseHandle(asked);
  CloseHandle(answered);
}

TEST_F(WindowTest, SendMessageWaitsForTheOwnerAndReturnsItsResult) {
  DWORD handled_on = 0;
  Handler handler = [&](HWND, UINT message, WPARAM wparam, LPARAM) -> LRESULT {
    if (message != kFirst) return 0;
    handled_on = GetCurrentThreadId();
    return static_cast<LRESULT>(wparam) * 2;
  };
  HWND window = MakeWindow(&handler);
  // Answers are twice wParam, so 4 gives 8 here and 21 gives 42 from the other thread.
  EXPECT_EQ(SendMessage(window, kFirst, 4, 0), 8) << "on its own thread, a plain call";

  std::thread sender([&] {
    EXPECT_EQ(SendMessage(window, kFirst, 21, 0), 42);
    // GetMessage handles the sent message inside its wait but does not return for it, so a posted
    // one is needed to bring it back.
    PostMessage(window, kSecond, 0, 0);
  });
  MSG msg;
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kSecond) << "the sent message was handled inside, not returned";
  // The join has to follow GetMessage: the sender is stuck in SendMessage until this thread reads
  // its queue.
  sender.join();
  EXPECT_EQ(handled_on, GetCurrentThreadId());
  DestroyWindow(window);
}

TEST_F(WindowTest, SentMessagesAreHandledBeforePostedOnes) {
  std::vector<UINT> order;
  Handler handler = [&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
    if (message >= kFirst) order.push_back(message);
    return 1;
  };
  HWND window = MakeWindow(&handler);
  std::thread sender([&] {
    // Posting comes before sending, so once the sent message is seen waiting, the posted one is
    // surely in the queue as well.
    PostMessage(window, kFirst, 0, 0);
    SendMessage(window, kSecond, 0, 0);
  });
  ASSERT_TRUE(WaitForSentMessage());
  MSG msg;
  // kSecond is handled inside this call, before it returns the older kFirst, which reaches the
  // handler only through DispatchMessage.
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  DispatchMessage(&msg);
  sender.join();
  EXPECT_EQ(order, (std::vector<UINT>{kSecond, kFirst}));
  DestroyWindow(window);
}

TEST_F(WindowTest, ReplyMessageReleasesTheSenderEarly) {
  EXPECT_FALSE(ReplyMessage(1)) << "no sent message is being handled";
  HANDLE sender_returned = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD waited = WAIT_FAILED;
  // Starts as TRUE, so the FALSE expected at the end can only come from the second ReplyMessage.
  BOOL second_reply = TRUE;
  Handler handler = [&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
    if (message != kFirst) return 0;
    // The sender gets 42 at once and sets the event the handler waits for next. Without an early
    // release that wait would time out. The later 43 and the returned 99 reach nobody.
    EXPECT_TRUE(ReplyMessage(42));
    waited = WaitForSingleObject(sender_returned, kLiveness);
    second_reply = ReplyMessage(43);
    return 99;
  };
  HWND window = MakeWindow(&handler);
  std::thread sender([&] {
    EXPECT_EQ(SendMessage(window, kFirst, 0, 0), 42);
    SetEvent(sender_returned);
    PostMessage(window, kSecond, 0, 0);
  });
  MSG msg;
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  sender.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the sender returned while the handler still ran";
  EXPECT_FALSE(second_reply);
  DestroyWindow(window);
  CloseHandle(sender_returned);
}

TEST_F(WindowTest, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  HWND windows[2] = {};
  // Each thread needs the other's window handle, so neither may send before both windows exist.
  std::latch created(2);
  // A ping asks the other thread for a pong while both threads wait in SendMessage.
  auto run = [&](int self) {
    Handler handler = [&, self](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
      // The pong answers 10 and the ping adds 1, so each sender expects 11. This nested send works
      // only because a thread waiting in SendMessage keeps handling messages sent to it.
      if (message == kFirst) return SendMessage(windows[1 - self], kSecond, 0, 0) + 1;
      if (message == kSecond) return 10;
      return 0;
    };
    windows[self] = MakeWindow(&handler);
    created.arrive_and_wait();
    // Returns only once the other thread's ping was answered too: it came first in the queue.
    EXPECT_EQ(SendMessage(windows[1 - self], kFirst, 0, 0), 11);
    // Destroyed before run returns, since the handler the window points to is a local of this
    // call.
    DestroyWindow(windows[self]);
  };
  std::thread other(run, 1);
  run(0);
  other.join();
}

TEST_F(WindowTest, OnlyTheOwnerThreadDestroysAWindow) {
  HWND window = MakeWindow();
  std::thread([&] {
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    MSG msg{window, kFirst, 0, 0, 0, {0, 0}};
    // Reading and dispatching are bound to the owner too: the message names a living window, yet
    // its procedure, which belongs to another thread, is not called.
    EXPECT_EQ(DispatchMessage(&msg), 0);
    EXPECT_EQ(GetMessage(&msg, window, 0, 0), -1) << "another thread's window as filter";
  }).join();
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(WindowTest, AThreadsWindowsGoWithIt) {
  std::promise<HWND> created;
  std::thread owner([&] {
    created.set_value(MakeWindow());
    // The owner stays until the send below is waiting in its queue and then ends, so the sender
    // has to be released by the thread's end, not by an answer.
    WaitForSentMessage();  // ends without handling it
  });
  HWND window = created.get_future().get();
  // Cleared so that the code checked below is known to come from the send.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SendMessage(window, kFirst, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << "released when the owner ended";
  owner.join();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessage(window, kFirst, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, TheProgramIsTheOnlyModule) {
  HINSTANCE instance = GetModuleHandle(nullptr);
  EXPECT_NE(instance, nullptr);
  EXPECT_EQ(GetModuleHandle(nullptr), instance);
  // A null name means the program itself. Any other module, even a familiar system one, is
  // reported as not found.
  EXPECT_EQ(GetModuleHandle("kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetMessagePos(), 0u);
}

}  // namespace
}  // namespace orva::win32
