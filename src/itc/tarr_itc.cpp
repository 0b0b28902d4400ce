/*
 * Carries messages between named endpoints by posting heap records to hidden windows. Connect
 * makes a window and lists the endpoint in a shared directory; SendTo and Broadcast find a
 * destination there, and PostRecord packs sender name, size and data into a record. In the
 * receiving thread ItcWindowProc recovers the endpoint from the window's user data, and Dispatch
 * unpacks the record, calls the matching handler and frees it. Disconnect unlists the endpoint
 * before its window is destroyed, so a sender holding the directory lock never picks up an entry
 * whose window was already taken down that way.
 */
#include "itc/tarr_itc.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "common/win32_error_text.h"
#include "itc/directory.h"
#include "win32/heap.h"

namespace orva::itc {

using namespace win32;

namespace {

constexpr const char* kMessageName = "TarrItcMessageId";
constexpr const char* kDisconnectMessageName = "TarrItcDisconnectMessageId";
constexpr const char* kWindowClassName = "TarrItcWindowClass";
constexpr const char* kSource = "TarrItc";

// Zero means not registered yet. Comparisons with these ids test for zero as well, because 0 is
// itself a valid message number (WM_NULL) and would otherwise match.
std::atomic<UINT> g_message_id{0};
std::atomic<UINT> g_disconnect_message_id{0};

std::string LastErrorText(const char* format) {
  // The error code is read before any formatting, which could itself change the thread's last
  // error.
  DWORD error = GetLastError();
  return fmt::format(fmt::runtime(format), error, common::Win32ErrorText(static_cast<int>(error)));
}

// Sends leave no last error behind, whatever happened on the way.
struct ClearLastErrorAtEnd {
  ~ClearLastErrorAtEnd() { SetLastError(ERROR_SUCCESS); }
};

void FreeRecord(LPARAM record) {
  if (record) HeapFree(GetProcessHeap(), 0, reinterpret_cast<void*>(record));
}

// A record posted to a window that went away before it was dispatched still belongs to the
// receiver: free it here instead of losing it.
void FreeDroppedRecord(const MSG& msg) {
  UINT id = g_message_id.load();
  if (id != 0 && msg.message == id) FreeRecord(msg.lParam);
}

// Runs for every endpoint built. Registering the same name again yields the same id, so two
// threads that build their first endpoints at once store equal values.
void RegisterMessages() {
  if (g_message_id.load() == 0) g_message_id.store(RegisterWindowMessage(kMessageName));
  if (g_disconnect_message_id.load() == 0) {
    g_disconnect_message_id.store(RegisterWindowMessage(kDisconnectMessageName));
  }
  SetDroppedMessageHandler(FreeDroppedRecord);
}

}  // namespace

LRESULT ItcWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // Null while CreateWindowEx is still running, since MakeWindow stores the pointer only
  // afterwards, and null again once Abandon has cleared it. Records that arrive in that state are
  // freed here because Dispatch will not see them.
  auto* endpoint = reinterpret_cast<TTarrItc*>(GetWindowLongPtr(hWnd, GWL_USERDATA));
  if (Msg != 0 && Msg == g_message_id.load()) {
    if (endpoint) {
      endpoint->Dispatch(wParam, lParam);
    } else {
      FreeRecord(lParam);
    }
    return 0;
  }
  if (Msg != 0 && Msg == g_disconnect_message_id.load()) {
    // A window can be destroyed only by the thread that owns it, which is why Disconnect sends
    // this message instead of calling DestroyWindow. The reply must be 0: Disconnect takes any
    // other result as a failed send.
    DestroyWindow(hWnd);
    SetLastError(ERROR_SUCCESS);
    ReplyMessage(0);
    return 0;
  }
  if (!endpoint) return DefWindowProc(hWnd, Msg, wParam, lParam);
  // The position packs X in the low 16 bits and Y in the high 16 bits: 0x00640032 gives X = 50 and
  // Y = 100.
  DWORD pos = GetMessagePos();
  TItcWindowMsg message{hWnd,
                        Msg,
                        wParam,
                        lParam,
                        static_cast<DWORD>(GetMessageTime()),
                        pos & 0xFFFF,
                        (pos >> 16) & 0xFFFF};
  bool handled = false;
  endpoint->DoWindowMessage(message, handled);
  return handled ? 0 : DefWindowProc(hWnd, Msg, wParam, lParam);
}

UINT TTarrItc::ItcMessageId() { return g_message_id.load(); }

void TTarrItc::FreeUndelivered(const MSG& msg) { FreeDroppedRecord(msg); }

std::string_view TTarrItc::RecordData(LPARAM record) {
  if (!record) return {};
  auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
  // Assembled byte by byte to mirror PostRecord, whatever the machine's byte order: 2C 01 00 00
  // reads as 44 + 256 = 300. The returned view points into the record and copies nothing.
  std::uint32_t size =
      static_cast<std::uint32_t>(bytes[64]) | static_cast<std::uint32_t>(bytes[65]) << 8 |
      static_cast<std::uint32_t>(bytes[66]) << 16 | static_cast<std::uint32_t>(bytes[67]) << 24;
  return {reinterpret_cast<const char*>(bytes + kRecordHeaderSize), size};
}

UINT TTarrItc::ItcDisconnectMessageId() { return g_disconnect_message_id.load(); }

TTarrItc::TTarrItc() {
  InitializeCriticalSection(&Lock);
  RegisterMessages();
  CreateItcDirectory();
}

// Once the delegated constructor has finished, the object counts as built, so if SetName throws
// for a name that is too long, the destructor still runs and deletes Lock.
TTarrItc::TTarrItc(const std::string& Name) : TTarrItc() { SetName(Name); }

TTarrItc::~TTarrItc() {
  if (Connected_) {
    try {
      Disconnect();
    } catch (const std::exception&) {
      // Destruction goes on: the endpoint is disconnected whatever Disconnect reported.
    }
  }
  DeleteCriticalSection(&Lock);
}

HWND TTarrItc::MakeWindow() {
  HINSTANCE instance = GetModuleHandle(nullptr);
  WNDCLASS registered{};
  bool found = GetClassInfo(instance, kWindowClassName, &registered);
  // A class of this name is reused only if it leads to ItcWindowProc; one with another procedure
  // is replaced, as its windows would never reach Dispatch.
  if (!found || registered.lpfnWndProc != ItcWindowProc) {
    if (found) UnregisterClass(kWindowClassName, instance);
    WNDCLASS window_class{};
    window_class.lpfnWndProc = ItcWindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClassName;
    RegisterClass(&window_class);
  }
  HWND window =
      CreateWindowEx(0, kWindowClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window) SetWindowLongPtr(window, GWL_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetLastError(ERROR_SUCCESS);
  return window;
}

void TTarrItc::Connect() {
  CriticalSectionGuard guard(Lock);
  CheckDirectory();
  if (Connected_) return;
  if (Name_.empty()) throw eItcException(kNameNotSet);
  // The window exists before the endpoint is listed, so a sender that finds the entry also finds a
  // window to post to.
  if (!Window_) {
    Window_ = MakeWindow();
    if (!Window_) throw eItcException(kWindowNotCreated);
  }
  bool added = true;
  {
    // The write lock ends with this block. Broadcast below takes the same lock as a reader, and it
    // is not re-entrant; Lock, a critical section, may be entered again by its owner.
    WriteLock write(*DirectoryLock());
    try {
      Directory()->AddObject(Name_, this);
    } catch (const rtl::Exception&) {
      added = false;
    }
  }
  if (!added) {
    DestroyWindow(Window_);
    Window_ = nullptr;
    throw eItcException(kCannotRegister);
  }
  Connected_ = true;
  if (AnnounceConnection) Broadcast(ieConnect);
}

// Reports failure through the parameter instead of throwing, so that Disconnect can still take the
// window down. A name that is not listed is no error.
void TTarrItc::RemoveFromDirectory(const char*& error) {
  try {
    WriteLock write(*DirectoryLock());
    int index = 0;
    if (Directory()->Find(Name_, index)) Directory()->Delete(index);
  } catch (const std::exception&) {
    error = kCannotRemove;
  }
}

void TTarrItc::Disconnect() {
  CriticalSectionGuard guard(Lock);
  if (!Connected_) return;
  // Cleared first, so a second call does nothing even if this one ends in an exception. Both
  // teardown steps are tried before anything is thrown, and a send error takes precedence over a
  // removal error.
  Connected_ = false;
  CheckDirectory();
  if (AnnounceConnection) Broadcast(ieDisconnect);
  const char* error = nullptr;
  std::string send_error;
  RemoveFromDirectory(error);
  if (Window_) {
    SetLastError(ERROR_SUCCESS);
    // Sent, not posted: the window is destroyed by its own thread before this returns.
    if (SendMessage(Window_, ItcDisconnectMessageId(), 0, 0) != 0) {
      send_error = LastErrorText(kCannotSendDisconnect);
    }
    SetLastError(ERROR_SUCCESS);
    Window_ = nullptr;
  }
  if (!send_error.empty()) throw eItcException(send_error);
  if (error) throw eItcException(error);
}

// Unlike Disconnect it neither announces nor sends anything, so it does not wait for the window's
// thread to answer. With the user data cleared, ItcWindowProc frees late records instead of
// dispatching them.
void TTarrItc::Abandon() {
  CriticalSectionGuard guard(Lock);
  if (!Connected_) return;
  Connected_ = false;
  if (Directory() && DirectoryLock()) {
    const char* ignored = nullptr;  // nothing can be done about it for a worker given up
    RemoveFromDirectory(ignored);
  }
  if (Window_)
    SetWindowLongPtr(Window_, GWL_USERDATA, 0);  // no handler call reaches this object again
  Window_ = nullptr;
}

void TTarrItc::ConnectAs(const std::string& NewName) {
  CriticalSectionGuard guard(Lock);
  // If Disconnect throws, the rename and the new connection are skipped, but the endpoint already
  // counts as disconnected, so calling again gets past this step.
  if (Connected_) Disconnect();
  SetName(NewName);
  Connect();
}

void TTarrItc::SetName(const std::string& NewName) {
  // 63 characters plus the terminating zero exactly fill the 64-byte name field that PostRecord
  // writes.
  if (NewName.size() > kMaxNameLength) throw eItcException(kNameTooLong);
  if (NewName == Name_) return;
  // Renaming while listed would leave the directory's entry behind under the old name.
  CriticalSectionGuard guard(Lock);
  if (Connected_) {
    // Removal and re-adding happen under one write lock, so no sender can look in between and find
    // neither name.
    WriteLock write(*DirectoryLock());
    int index = 0;
    if (Directory()->Find(Name_, index)) Directory()->Delete(index);
    Name_ = NewName;
    Directory()->AddObject(Name_, this);
    return;
  }
  if (auto* lock = DirectoryLock()) {
    WriteLock write(*lock);
    Name_ = NewName;
  } else {
    Name_ = NewName;
  }
}

void TTarrItc::SendTo(const std::string& DestName, const void* Data, std::uint32_t Size) {
  CheckDirectory();
  // This endpoint's Lock first, then the directory's: the order Connect and Disconnect use.
  CriticalSectionGuard guard(Lock);
  if (!Connected_) throw eItcException(kNotConnected);
  ReadLock read(*DirectoryLock());
  Post(DestName, ieMessage, Data, Size);
}

// A connected endpoint is listed under its name with its own window, and stays so while its Lock
// is held: the record goes straight to that window, without looking the name up.
void TTarrItc::SendToSelf(const void* Data, std::uint32_t Size) {
  // Declared first and therefore destroyed last: the last error is cleared after the guard has
  // released Lock, also when an exception leaves the method.
  ClearLastErrorAtEnd clear_last_error;
  CheckDirectory();
  CriticalSectionGuard guard(Lock);
  if (!Connected_) throw eItcException(kNotConnected);
  PostRecord(Window_, ieMessage, Data, Size);
}

void TTarrItc::Broadcast(TenItcEventType EventType) {
  try {
    CheckDirectory();
    CriticalSectionGuard guard(Lock);
    ReadLock read(*DirectoryLock());
    rtl::TStringList& directory = *Directory();
    for (int i = 0; i < directory.Count(); ++i) {
      try {
        Post(directory.Strings(i), EventType, nullptr, 0);
      } catch (const std::exception&) {
        // One unreachable endpoint must not keep the others from hearing the news.
      }
    }
  } catch (const std::exception&) {
    // A broadcast is a courtesy: it never fails its caller.
  }
}

// The caller must already hold the directory lock as a reader, as SendTo and Broadcast do; taking
// it again here would break its no re-entry rule. That hold also keeps the destination listed, and
// so its Window_ usable, until the record is posted, because unlisting needs the write lock.
void TTarrItc::Post(const std::string& DestName, TenItcEventType EventType, const void* Data,
                    std::uint32_t Size) {
  ClearLastErrorAtEnd clear_last_error;
  CriticalSectionGuard guard(Lock);
  int index = 0;
  rtl::TStringList& directory = *Directory();
  if (!directory.Find(DestName, index)) throw eItcException(kDestinationNotFound);
  auto* destination = static_cast<TTarrItc*>(directory.Objects(index));
  if (!destination) throw eItcException(kWindowReadFailed);
  PostRecord(destination->Window_, EventType, Data, Size);
}

void TTarrItc::PostRecord(HWND Window, TenItcEventType EventType, const void* Data,
                          std::uint32_t Size) {
  // Five bytes of data make a 73-byte record: 64 for the name, 4 for the size, 5 for the data.
  auto* record =
      static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), 0, kRecordHeaderSize + Size));
  if (!record) throw eItcException(kHeapAllocFailed);
  std::memset(record, 0, kSenderNameSize);
  std::memcpy(record, Name_.c_str(), Name_.size() + 1);
  std::uint8_t size_bytes[4] = {
      static_cast<std::uint8_t>(Size), static_cast<std::uint8_t>(Size >> 8),
      static_cast<std::uint8_t>(Size >> 16), static_cast<std::uint8_t>(Size >> 24)};
  std::memcpy(record + kSenderNameSize, size_bytes, 4);
  if (Data && Size) std::memcpy(record + kRecordHeaderSize, Data, Size);
  if (!PostMessage(Window, ItcMessageId(), EventType, reinterpret_cast<LPARAM>(record))) {
    // The text is built before HeapFree, which could overwrite the error. A failed post leaves the
    // record with the sender, so it is freed here.
    std::string text = LastErrorText(kPostFailed);
    HeapFree(GetProcessHeap(), 0, record);
    throw eItcInvalidHandle(text);
  }
  // From here on the record belongs to the receiver.
}

void TTarrItc::Dispatch(WPARAM EventType, LPARAM Record) {
  if (!Record) return;  // a bare stop request
  auto* record = reinterpret_cast<const std::uint8_t*>(Record);
  // Frees the record on every way out, including the throw for an unknown event type. Handlers
  // therefore get a data pointer that is valid only during the call and must copy what they keep.
  struct FreeAtEnd {
    LPARAM record;
    ~FreeAtEnd() { FreeRecord(record); }
  } free_at_end{Record};
  std::string sender_name(reinterpret_cast<const char*>(record),
                          strnlen(reinterpret_cast<const char*>(record), kSenderNameSize));
  std::string_view contents = RecordData(Record);
  auto size = static_cast<std::uint32_t>(contents.size());
  const void* data = size > 0 ? contents.data() : nullptr;
  switch (EventType) {
    case ieMessage:
      DoMessage(sender_name, data, size);
      break;
    case ieConnect:
    case ieDisconnect:
      DoConnectEvent(sender_name, static_cast<TenItcEventType>(EventType));
      break;
    case ieTerminate:
      break;
    default:
      throw rtl::EAssertionFailed(fmt::format(fmt::runtime(kUnhandledEventType), EventType),
                                  kSource, __LINE__);
  }
}

void TTarrItc::DoConnectEvent(const std::string& SenderName, TenItcEventType EventType) {
  try {
    if (OnConnectEvent) OnConnectEvent(this, SenderName, EventType);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TTarrItc::DoMessage(const std::string& SenderName, const void* Data, std::uint32_t Size) {
  try {
    if (OnMessage) OnMessage(this, SenderName, Data, Size);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

// If the handler throws, Handled keeps whatever it was set to by then; while still false,
// ItcWindowProc goes on to DefWindowProc.
void TTarrItc::DoWindowMessage(TItcWindowMsg& Msg, bool& Handled) {
  try {
    if (OnWindowMessage) OnWindowMessage(this, Msg, Handled);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TTarrItc::HandleException(const std::exception& E) {
  // Only rtl::Exception types can go to OnException; any other, such as std::bad_alloc, goes to
  // ShowException even when a handler is set.
  auto* platform = dynamic_cast<const rtl::Exception*>(&E);
  if (platform && OnException) {
    try {
      OnException(this, *platform);
    } catch (...) {
      // The exception handler's own failure has nowhere further to go.
    }
    return;
  }
  rtl::ShowException(E);
}

}  // namespace orva::itc
