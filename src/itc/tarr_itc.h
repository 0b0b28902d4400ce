// A named message endpoint for the threads of one process.
//
// Receiving is done by a hidden window that Connect creates: it belongs to the connecting thread,
// so every handler runs in that thread while it pumps window messages. Sending is allowed from
// any thread: the data is copied into a record on the process heap and posted to the
// destination's window; the receiver frees the record after its handler ran, and records that
// never get dispatched (the window went away first) are freed as well.
//
// Thread-safety: SendTo, SendToSelf and Broadcast from any thread. Connect, Disconnect and
// ConnectAs serialise with the sends through this endpoint on its Lock; the lock order is always
// this endpoint's Lock first, then the directory's lock, so a send that overlaps a disconnect of
// the same endpoint cannot block either side. Handlers are set before Connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "itc/itc_errors.h"
#include "win32/sync.h"
#include "win32/window.h"

namespace orva::itc {

enum TenItcEventType : std::uint8_t {
  ieMessage = 0,
  ieConnect = 1,
  ieDisconnect = 2,
  ieTerminate = 3
};

// A window message as handlers see it: the Win32 message record with the point split in two.
struct TItcWindowMsg {
  win32::HWND Window;
  win32::UINT Msg;
  win32::WPARAM WParam;
  win32::LPARAM LParam;
  win32::DWORD Time;
  win32::DWORD X;
  win32::DWORD Y;
};

// The record that travels from sender to receiver: the sender's name (zero-terminated in 64
// bytes), the data size (32-bit little-endian) and the data.
inline constexpr std::size_t kSenderNameSize = 64;
inline constexpr std::size_t kRecordHeaderSize = 68;
inline constexpr std::size_t kMaxNameLength = 63;

class TTarrItc {
 public:
  using ConnectEventHandler = std::function<void(TTarrItc* Sender, const std::string& SenderName,
                                                 TenItcEventType EventType)>;
  using MessageHandler = std::function<void(TTarrItc* Sender, const std::string& SenderName,
                                            const void* Data, std::uint32_t Size)>;
  using WindowMessageHandler =
      std::function<void(TTarrItc* Sender, TItcWindowMsg& Msg, bool& Handled)>;
  using ExceptionHandler = std::function<void(TTarrItc* Sender, const rtl::Exception& E)>;

  TTarrItc();
  explicit TTarrItc(const std::string& Name);
  // Disconnects a connected endpoint, swallowing its errors. Call it in the window's thread or
  // while that thread pumps messages.
  virtual ~TTarrItc();
  TTarrItc(const TTarrItc&) = delete;
  TTarrItc& operator=(const TTarrItc&) = delete;

  void Connect();
  void Disconnect();
  void ConnectAs(const std::string& NewName);
  void SetName(const std::string& NewName);
  void SendTo(const std::string& DestName, const void* Data, std::uint32_t Size);
  void SendToSelf(const void* Data, std::uint32_t Size);
  // Posts a record without data to every listed endpoint, this one included. Never raises.
  void Broadcast(TenItcEventType EventType);

  // Leaves the directory without touching the window, for a worker that is given up while its
  // thread still runs: no sender reaches the endpoint any more, and the window is left to its
  // thread, which destroys it (and frees what was queued for it) when it ends.
  void Abandon();

  const std::string& Name() const { return Name_; }
  bool Connected() const { return Connected_.load(); }
  win32::HWND Window() const { return Window_; }

  bool AnnounceConnection = false;
  ConnectEventHandler OnConnectEvent;
  MessageHandler OnMessage;
  WindowMessageHandler OnWindowMessage;
  ExceptionHandler OnException;

  // Frees the record of an endpoint message that will never be dispatched.
  static void FreeUndelivered(const win32::MSG& msg);
  // The data of a record (empty for a bare stop request), valid until the record is freed.
  static std::string_view RecordData(win32::LPARAM record);

  // The registered window messages; 0 until the first endpoint exists.
  static win32::UINT ItcMessageId();
  static win32::UINT ItcDisconnectMessageId();

 protected:
  virtual void DoConnectEvent(const std::string& SenderName, TenItcEventType EventType);
  virtual void DoMessage(const std::string& SenderName, const void* Data, std::uint32_t Size);
  virtual void DoWindowMessage(TItcWindowMsg& Msg, bool& Handled);
  // Called inside a catch block with the exception being handled.
  virtual void HandleException(const std::exception& E);

 private:
  friend win32::LRESULT ItcWindowProc(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM);
  win32::HWND MakeWindow();
  void Post(const std::string& DestName, TenItcEventType EventType, const void* Data,
            std::uint32_t Size);
  // Under Lock: the data in a record from this endpoint, posted to Window.
  void PostRecord(win32::HWND Window, TenItcEventType EventType, const void* Data,
                  std::uint32_t Size);
  void Dispatch(win32::WPARAM EventType, win32::LPARAM Record);
  void RemoveFromDirectory(const char*& error);

  win32::CRITICAL_SECTION Lock;  // guards Connected_, Window_ and the sends through this endpoint
  std::string Name_;
  std::atomic<bool> Connected_{false};  // read by any thread, changed under Lock
  win32::HWND Window_ = nullptr;
};

}  // namespace orva::itc
