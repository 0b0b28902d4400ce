#include "itc/tarr_itc_thread.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace orva::itc {

using namespace win32;

namespace {

constexpr DWORD kStartTimeoutMs = 5000;
constexpr DWORD kStopTimeoutMs = 5000;

// A manual-reset event, closed with its last owner.
using SharedEvent = KernelHandle;

}  // namespace

// What the worker and its owner share. The worker holds its own reference, so a worker that is
// given up, or that signals its start after the starter stopped waiting, never touches freed
// memory.
struct TTarrItcThread::Core {
  std::mutex mutex;                      // guards started, and orders window against the stop flag
  std::shared_ptr<SharedEvent> started;  // StartedEvent: exists while StartAndWait waits
  std::atomic<HWND> window{nullptr};     // the endpoint's window, once connected
  std::mutex dispatch;                   // held by the worker while it handles one message
  // Set by Kill before it waits for the message being handled: the worker takes no further one.
  // (The mutex alone is not fair: the worker could take it again and again before Kill.)
  std::atomic<bool> abandoned{false};

  void SignalStarted() {
    std::shared_ptr<SharedEvent> event;
    {
      std::lock_guard guard(mutex);
      event = started;
    }
    if (event) SetEvent(event->get());
  }
};

TTarrItcThread::TTarrItcThread(const std::string& Name, bool CreateSuspended)
    : rtl::TThread(true),
      Endpoint_(Name.empty() ? std::make_unique<TTarrItc>() : std::make_unique<TTarrItc>(Name)),
      core_(std::make_shared<Core>()) {
  Endpoint_->OnMessage = [this](TTarrItc*, const std::string& sender, const void* data,
                                std::uint32_t size) { DoMessage(sender, data, size); };
  Endpoint_->OnConnectEvent = [this](TTarrItc*, const std::string& sender, TenItcEventType type) {
    DoConnectEvent(sender, type);
  };
  Endpoint_->OnWindowMessage = [this](TTarrItc*, TItcWindowMsg& msg, bool& handled) {
    DoWindowMessage(msg, handled);
  };
  Endpoint_->OnException = [this](TTarrItc*, const rtl::Exception& e) { HandleException(e); };
  if (!CreateSuspended) Resume();
}

TTarrItcThread::~TTarrItcThread() { StopWorker(); }

void TTarrItcThread::StopWorker() {
  if (stopped_) return;
  stopped_ = true;
  if (Suspended() || !Finished()) {
    // Also when the flag was set before: a stop request that came before the worker had a
    // window woke nobody, and waiting without a limit for it would never end.
    Terminate();
    if (!WaitForEnd(kStopTimeoutMs)) Kill(false);
  }
  if (!core_->abandoned.load()) WaitFor();
}

bool TTarrItcThread::StartAndWait() {
  if (!Suspended()) return true;
  auto event = std::make_shared<SharedEvent>(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  {
    std::lock_guard guard(core_->mutex);
    core_->started = event;
  }
  Resume();
  bool signalled = WaitForSingleObject(event->get(), kStartTimeoutMs) == WAIT_OBJECT_0;
  std::lock_guard guard(core_->mutex);
  core_->started.reset();
  return signalled;
}

void TTarrItcThread::SendTo(const std::string& DestName, const void* Data, std::uint32_t Size) {
  Endpoint_->SendTo(DestName, Data, Size);
}

void TTarrItcThread::SendToSelf(const void* Data, std::uint32_t Size) {
  Endpoint_->SendToSelf(Data, Size);
}

void TTarrItcThread::Terminate() {
  HWND window;
  {
    std::lock_guard guard(core_->mutex);
    rtl::TThread::Terminate();
    window = core_->window.load();
  }
  // The stop request is queued behind everything posted before it. Without a window yet, the
  // worker queues it itself once it has one (see Execute).
  if (window) PostMessage(window, TTarrItc::ItcMessageId(), ieTerminate, 0);
}

bool TTarrItcThread::WaitForEnd(DWORD Timeout) {
  auto start = std::chrono::steady_clock::now();
  UINT disconnect = TTarrItc::ItcDisconnectMessageId();
  for (;;) {
    if (WaitForSingleObject(Handle(), 1) == WAIT_OBJECT_0) return true;
    MSG msg;
    // Also lets this thread answer messages sent to its windows meanwhile.
    if (disconnect != 0 && PeekMessage(&msg, nullptr, disconnect, disconnect, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (elapsed.count() > static_cast<long long>(Timeout))
      return WaitForSingleObject(Handle(), 0) == WAIT_OBJECT_0;
  }
}

void TTarrItcThread::Kill(bool FreeIt) {
  try {
    core_->abandoned.store(true);
    { std::lock_guard guard(core_->dispatch); }  // the message being handled ends first
    Endpoint_->Abandon();
    if (HWND window = core_->window.load())
      PostMessage(window, TTarrItc::ItcMessageId(), ieTerminate, 0);
    Abandon();
  } catch (const std::exception&) {
    // Giving up a worker cannot fail any further.
  }
  if (FreeIt && FreeOnTerminate()) delete this;
}

void TTarrItcThread::Execute() {
  std::shared_ptr<Core> core = core_;  // the worker's own reference, see Core
  std::string name = Endpoint_->Name();
  try {
    if (OnGetName) OnGetName(this, name);
    Endpoint_->ConnectAs(name);
  } catch (const std::exception& e) {
    HandleException(e);
    core->SignalStarted();
    return;
  }
  HWND window = Endpoint_->Window();
  bool stop_requested;
  {
    std::lock_guard guard(core->mutex);
    core->window.store(window);
    stop_requested = Terminated();
  }
  // A stop request made before the window existed posted nothing; messages sent since the
  // endpoint was listed still come first.
  if (stop_requested) PostMessage(window, TTarrItc::ItcMessageId(), ieTerminate, 0);
  core->SignalStarted();
  DoStart();

  for (bool stop = false; !stop;) {
    SetLastError(ERROR_SUCCESS);
    MSG msg;
    if (GetMessage(&msg, nullptr, 0, 0) <= 0) break;
    std::unique_lock guard(core->dispatch);
    if (core->abandoned.load()) {
      // Given up: this object may be gone. Only locals from here on; destroying the window
      // frees whatever is still queued for it.
      guard.unlock();
      TTarrItc::FreeUndelivered(msg);
      DestroyWindow(window);
      return;
    }
    try {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
      // The loop ends with the stop request itself, not at the flag: the request is queued
      // behind every message posted before it, and those are handled first.
      stop =
          msg.message == TTarrItc::ItcMessageId() && msg.wParam == ieTerminate && msg.lParam == 0;
    } catch (const std::exception& e) {
      HandleException(e);
    }
  }
  DoFinish();
  try {
    Endpoint_->Disconnect();
  } catch (const std::exception&) {
    // The worker is on its way out; a failed disconnect changes nothing for it.
  }
  core->window.store(nullptr);
}

void TTarrItcThread::DoStart() {
  try {
    if (OnStart) OnStart(this);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TTarrItcThread::DoFinish() {
  try {
    if (OnFinish) OnFinish(this);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TTarrItcThread::DoConnectEvent(const std::string& SenderName, TenItcEventType EventType) {
  try {
    if (OnConnectEvent) OnConnectEvent(this, SenderName, EventType);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TTarrItcThread::DoWindowMessage(TItcWindowMsg& Msg, bool& Handled) {
  try {
    if (OnWindowMessage) OnWindowMessage(this, Msg, Handled);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TTarrItcThread::DoMessage(const std::string& SenderName, const void* Data,
                               std::uint32_t Size) {
  try {
    if (OnMessage) OnMessage(this, SenderName, Data, Size);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TTarrItcThread::HandleException(const std::exception& E) {
  auto* platform = dynamic_cast<const rtl::Exception*>(&E);
  if (platform && OnException) {
    OnException(Endpoint_.get(), *platform);
    return;
  }
  rtl::ShowException(E);
}

}  // namespace orva::itc
