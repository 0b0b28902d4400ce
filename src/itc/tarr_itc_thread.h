// A worker thread that owns one endpoint and serves it: the endpoint is connected inside the
// worker, so its window and every message addressed to it belong to the worker, which runs a
// message loop until it is told to stop. Other threads hand it work by sending to its name.
//
// Thread-safety: SendTo, SendToSelf from any thread; Terminate, WaitForEnd, Kill, StartAndWait
// and destruction by the owner. Everything else runs in the worker.
//
// The worker calls virtual operations of this object, so it must neither start before the whole
// object is built nor run while it is taken apart: a class derived from this one passes
// CreateSuspended true and lets its most-derived constructor call StartAndWait (or Resume) last,
// and calls StopWorker() first thing in its destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "itc/tarr_itc.h"
#include "rtl/thread.h"

namespace orva::itc {

class TTarrItcThread : public rtl::TThread {
 public:
  using NotifyHandler = std::function<void(TTarrItcThread* Sender)>;
  using MessageHandler = std::function<void(TTarrItcThread* Sender, const std::string& SenderName,
                                            const void* Data, std::uint32_t Size)>;
  using ConnectEventHandler = std::function<void(
      TTarrItcThread* Sender, const std::string& SenderName, TenItcEventType EventType)>;
  using GetNameHandler = std::function<void(TTarrItcThread* Sender, std::string& Name)>;
  using WindowMessageHandler =
      std::function<void(TTarrItcThread* Sender, TItcWindowMsg& Msg, bool& Handled)>;
  using ExceptionHandler = std::function<void(TTarrItc* Sender, const rtl::Exception& E)>;

  TTarrItcThread(const std::string& Name, bool CreateSuspended);
  ~TTarrItcThread() override;

  // Starts a suspended worker and waits up to 5000 ms for it to connect (or to fail to).
  bool StartAndWait();
  void SendTo(const std::string& DestName, const void* Data, std::uint32_t Size);
  void SendToSelf(const void* Data, std::uint32_t Size);
  // Sets the terminate flag and queues the stop request: the worker ends once it has handled
  // everything posted before.
  void Terminate();
  // Waits up to Timeout ms for the worker to end, answering the disconnect requests of this
  // thread's windows meanwhile.
  bool WaitForEnd(win32::DWORD Timeout);
  // Gives the worker up: Linux has no safe forced end of a thread, so the endpoint leaves the
  // directory, the worker finishes the message it is handling (this waits for that), then drops
  // everything still queued and ends on its own without touching this object again.
  void Kill(bool FreeIt);
  // The stop of the destructor: Terminate, up to 5000 ms for the end, then Kill.
  void StopWorker();

  TTarrItc* Endpoint() const { return Endpoint_.get(); }

  NotifyHandler OnStart;
  NotifyHandler OnFinish;
  MessageHandler OnMessage;
  ConnectEventHandler OnConnectEvent;
  GetNameHandler OnGetName;
  WindowMessageHandler OnWindowMessage;
  ExceptionHandler OnException;

 protected:
  void Execute() override;
  virtual void DoStart();
  virtual void DoFinish();
  virtual void DoConnectEvent(const std::string& SenderName, TenItcEventType EventType);
  virtual void DoWindowMessage(TItcWindowMsg& Msg, bool& Handled);
  virtual void DoMessage(const std::string& SenderName, const void* Data, std::uint32_t Size);
  // Called inside a catch block with the exception being handled.
  virtual void HandleException(const std::exception& E);

 private:
  struct Core;
  std::unique_ptr<TTarrItc> Endpoint_;
  std::shared_ptr<Core> core_;  // shared with the worker: outlives this object when it is killed
  bool stopped_ = false;
};

}  // namespace orva::itc
