#include "win32/window.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "win32/sync.h"
#include "win32/thread_handle.h"

namespace orva::win32 {
namespace detail {
void ForgetThreadId();  // sync.cpp
}  // namespace detail

namespace {

constexpr std::size_t kPostedMessageQuota = 10000;
constexpr std::uintptr_t kFirstAtom = 0xC000;
constexpr std::uintptr_t kLastAtom = 0xFFFF;
const HINSTANCE kProgramInstance = reinterpret_cast<HINSTANCE>(std::uintptr_t{0x00400000});
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Atom and class names compare without letter case (ASCII and Latin-1 letters).
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) {
      c = static_cast<char>(u + 0x20);
    }
  }
  return folded;
}

bool IsIntAtom(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF; }

struct Queue;

struct WindowClass {
  WNDCLASS info;  // its name pointers point into the strings below
  std::string name;
  std::string menu_name;
  int windows = 0;
};

struct Window {
  HWND handle = nullptr;
  WNDPROC procedure = nullptr;
  std::shared_ptr<WindowClass> window_class;
  std::shared_ptr<Queue> owner;
  LONG_PTR user_data = 0;   // under the registry's mutex
  bool destroying = false;  // owner thread only
  // Set under the registry's mutex when the handle goes; read under queue locks when a posted
  // message for the window is retrieved.
  std::atomic<bool> destroyed{false};
};

struct PostedMessage {
  MSG msg;
  std::shared_ptr<Window> window;  // null for thread messages
};

// A message from another thread. The sender waits on its own queue until the reply.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  std::shared_ptr<Queue> sender;
  // Under the sender queue's mutex.
  bool replied = false;
  bool failed = false;
  LRESULT result = 0;
};

// A thread's message queue. Windows and senders hold it by shared_ptr, so it outlives its thread
// while they do; once closed it takes nothing more.
struct Queue {
  explicit Queue(DWORD id) : thread_id(id) {}
  const DWORD thread_id;
  std::mutex mutex;
  std::condition_variable wake;  // only the owner thread waits on it
  std::deque<PostedMessage> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quit_code = 0;
  DWORD new_status = 0;  // QS_* arrived since the owner last looked
  bool closed = false;
};

// Everything the threads share. Lock order: the registry's mutex before a queue's mutex; never two
// queue mutexes at once; no lock held while a window procedure or the dropped-message handler runs.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, ATOM> atoms;  // by folded name
  std::vector<std::string> atom_names;          // from kFirstAtom on
  std::map<std::pair<HINSTANCE, std::string>, std::shared_ptr<WindowClass>> classes;
  std::unordered_map<HWND, std::shared_ptr<Window>> windows;
  std::uintptr_t next_window = 0x10010;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;  // by thread id
};

// Never destroyed: detached threads may still use windows while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<void (*)(const MSG&)> g_dropped_handler{nullptr};

// The atom of a name, added when missing; 0 when the table is full. Under the registry's mutex.
ATOM AtomOf(Registry& registry, std::string_view name) {
  std::string key = Folded(name);
  auto it = registry.atoms.find(key);
  if (it != registry.atoms.end()) return it->second;
  if (kFirstAtom + registry.atom_names.size() > kLastAtom) return 0;
  auto atom = static_cast<ATOM>(kFirstAtom + registry.atom_names.size());
  registry.atom_names.emplace_back(name);
  registry.atoms.emplace(std::move(key), atom);
  return atom;
}

// The key of the class a name (or MAKEINTATOM) stands for. Under the registry's mutex.
std::pair<HINSTANCE, std::string> ClassKey(Registry& registry, HINSTANCE instance, LPCSTR name) {
  if (!instance) instance = kProgramInstance;
  if (!IsIntAtom(name)) return {instance, Folded(name)};
  auto atom = reinterpret_cast<std::uintptr_t>(name);
  if (atom < kFirstAtom || atom - kFirstAtom >= registry.atom_names.size()) return {instance, {}};
  return {instance, Folded(registry.atom_names[atom - kFirstAtom])};
}

void CloseQueue(const std::shared_ptr<Queue>& queue);

struct ThreadQueue {
  std::shared_ptr<Queue> queue;
  ~ThreadQueue() {
    if (queue) CloseQueue(queue);
  }
};

thread_local ThreadQueue t_queue;
thread_local DWORD t_message_time = 0;
// The messages from other threads that this thread is handling, innermost last.
thread_local std::vector<SentMessage*> t_handling;

const std::shared_ptr<Queue>& CurrentQueue() {
  if (!t_queue.queue) {
    auto queue = std::make_shared<Queue>(GetCurrentThreadId());
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.queues[queue->thread_id] = queue;
    t_queue.queue = std::move(queue);
  }
  return t_queue.queue;
}

std::shared_ptr<Window> LiveWindow(HWND hwnd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(hwnd);
  if (it == registry.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return it->second;
}

bool OwnedByCaller(const Window& window) { return window.owner == t_queue.queue; }

// The handle becomes invalid. Under the registry's mutex.
void Unlink(Registry& registry, Window& window) {
  window.destroyed = true;
  --window.window_class->windows;
  HWND handle = window.handle;  // the erase may free the window
  registry.windows.erase(handle);
}

void Drop(const MSG& msg) {
  if (auto handler = g_dropped_handler.load()) handler(msg);
}

bool Reply(SentMessage& sent, LRESULT result, bool failed) {
  std::lock_guard lock(sent.sender->mutex);
  if (sent.replied) return false;
  sent.replied = true;
  sent.failed = failed;
  sent.result = result;
  sent.sender->wake.notify_all();
  return true;
}

// Runs a message from another thread on this, the owner thread, and replies with its result
// unless ReplyMessage already did.
void HandleSent(const std::shared_ptr<SentMessage>& sent) {
  std::shared_ptr<Window> window;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(sent->hwnd);
    if (it != registry.windows.end()) window = it->second;
  }
  LRESULT result = 0;
  t_handling.push_back(sent.get());
  try {
    if (window) result = window->procedure(sent->hwnd, sent->message, sent->wparam, sent->lparam);
  } catch (...) {
    // The sender must not wait for ever on a procedure that raised.
    t_handling.pop_back();
    Reply(*sent, 0, false);
    throw;
  }
  t_handling.pop_back();
  Reply(*sent, result, !window);
}

// Handles the first message another thread sent, if one waits in the caller's queue (whose lock
// is held); returns with the lock held again.
bool HandleOneSent(Queue& queue, std::unique_lock<std::mutex>& lock) {
  if (queue.sent.empty()) return false;
  auto sent = std::move(queue.sent.front());
  queue.sent.pop_front();
  lock.unlock();
  HandleSent(sent);
  lock.lock();
  return true;
}

void CloseQueue(const std::shared_ptr<Queue>& queue) {
  Registry& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    registry.queues.erase(queue->thread_id);
    for (auto it = registry.windows.begin(); it != registry.windows.end();) {
      Window& window = *it->second;
      ++it;
      if (window.owner == queue) Unlink(registry, window);
    }
  }
  std::deque<PostedMessage> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  {
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
    posted.swap(queue->posted);
    sent.swap(queue->sent);
  }
  for (auto& message : sent) Reply(*message, 0, true);
  for (auto& message : posted) Drop(message.msg);
}

MSG NewMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return MSG{hwnd, message, wparam, lparam, GetTickCount(), POINT{0, 0}};
}

BOOL PostToQueue(const std::shared_ptr<Queue>& queue, PostedMessage message, DWORD gone_error) {
  std::lock_guard lock(queue->mutex);
  if (queue->closed) {
    SetLastError(gone_error);
    return FALSE;
  }
  if (queue->posted.size() >= kPostedMessageQuota) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  queue->posted.push_back(std::move(message));
  queue->new_status |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  queue->wake.notify_all();
  return TRUE;
}

bool Matches(const MSG& msg, HWND filter, UINT first, UINT last) {
  if (filter == kThreadMessagesOnly) {
    if (msg.hwnd) return false;
  } else if (filter && msg.hwnd != filter) {
    return false;
  }
  return (first == 0 && last == 0) || (msg.message >= first && msg.message <= last);
}

// The window filter of GetMessage and PeekMessage: null, -1 or one of the caller's windows.
bool ValidFilter(HWND filter) {
  if (!filter || filter == kThreadMessagesOnly) return true;
  auto window = LiveWindow(filter);
  if (window && !OwnedByCaller(*window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return window != nullptr;
}

// GetMessage and PeekMessage: handles the messages other threads sent, then takes the first
// posted message that matches, then WM_QUIT. False when there is none and wait is off.
bool Retrieve(MSG* out, HWND filter, UINT first, UINT last, bool remove, bool wait) {
  Queue& queue = *CurrentQueue();
  std::unique_lock lock(queue.mutex);
  queue.new_status = 0;
  for (;;) {
    if (HandleOneSent(queue, lock)) continue;
    auto it = std::find_if(queue.posted.begin(), queue.posted.end(), [&](const PostedMessage& p) {
      return Matches(p.msg, filter, first, last);
    });
    if (it != queue.posted.end()) {
      if (it->window && it->window->destroyed) {
        MSG dropped = it->msg;
        queue.posted.erase(it);
        lock.unlock();
        Drop(dropped);
        lock.lock();
        continue;
      }
      *out = it->msg;
      if (remove) queue.posted.erase(it);
      t_message_time = out->time;
      return true;
    }
    if (queue.quit) {
      *out = NewMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue.quit_code), 0);
      if (remove) queue.quit = false;
      t_message_time = out->time;
      return true;
    }
    if (!wait) return false;
    queue.wake.wait(lock);
  }
}

}  // namespace

HINSTANCE GetModuleHandle(LPCSTR lpModuleName) {
  if (lpModuleName) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return kProgramInstance;
}

UINT RegisterWindowMessage(LPCSTR lpString) {
  if (!lpString || !*lpString) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  ATOM atom = AtomOf(registry, lpString);
  if (!atom) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return atom;
}

ATOM RegisterClass(const WNDCLASS* lpWndClass) {
  if (!lpWndClass || !lpWndClass->lpfnWndProc || IsIntAtom(lpWndClass->lpszClassName) ||
      !*lpWndClass->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto key = ClassKey(registry, lpWndClass->hInstance, lpWndClass->lpszClassName);
  if (registry.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ATOM atom = AtomOf(registry, lpWndClass->lpszClassName);
  if (!atom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto window_class = std::make_shared<WindowClass>();
  window_class->info = *lpWndClass;
  window_class->name = lpWndClass->lpszClassName;
  window_class->info.lpszClassName = window_class->name.c_str();
  if (!IsIntAtom(lpWndClass->lpszMenuName)) {  // a MAKEINTRESOURCE menu id stays as it is
    window_class->menu_name = lpWndClass->lpszMenuName;
    window_class->info.lpszMenuName = window_class->menu_name.c_str();
  }
  registry.classes.emplace(std::move(key), std::move(window_class));
  return atom;
}

BOOL GetClassInfo(HINSTANCE hInstance, LPCSTR lpClassName, WNDCLASS* lpWndClass) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.classes.find(ClassKey(registry, hInstance, lpClassName));
  if (it == registry.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *lpWndClass = it->second->info;
  lpWndClass->lpszClassName = lpClassName;
  return TRUE;
}

BOOL UnregisterClass(LPCSTR lpClassName, HINSTANCE hInstance) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.classes.find(ClassKey(registry, hInstance, lpClassName));
  if (it == registry.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  registry.classes.erase(it);
  return TRUE;
}

HWND CreateWindowEx(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                    int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                    HINSTANCE hInstance, void* lpParam) {
  auto window = std::make_shared<Window>();
  window->owner = CurrentQueue();
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.classes.find(ClassKey(registry, hInstance, lpClassName));
    if (it == registry.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    window->window_class = it->second;
    window->procedure = it->second->info.lpfnWndProc;
    window->handle = reinterpret_cast<HWND>(registry.next_window);
    registry.next_window += 2;
    ++it->second->windows;
    registry.windows.emplace(window->handle, window);
  }
  CREATESTRUCT create{};
  create.lpCreateParams = lpParam;
  create.hInstance = hInstance;
  create.hMenu = hMenu;
  create.hwndParent = hWndParent;
  create.cy = nHeight;
  create.cx = nWidth;
  create.y = Y;
  create.x = X;
  create.style = static_cast<LONG>(dwStyle);
  create.lpszName = lpWindowName;
  create.lpszClass = lpClassName;
  create.dwExStyle = dwExStyle;
  if (window->procedure(window->handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(window->handle);
    return nullptr;
  }
  return window->handle;
}

BOOL DestroyWindow(HWND hWnd) {
  auto window = LiveWindow(hWnd);
  if (!window) return FALSE;
  if (!OwnedByCaller(*window)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (window->destroying) return TRUE;  // again from inside its WM_DESTROY
  window->destroying = true;
  auto unlink = [&] {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (!window->destroyed) Unlink(registry, *window);
  };
  try {
    window->procedure(hWnd, WM_DESTROY, 0, 0);
  } catch (...) {
    unlink();
    throw;
  }
  unlink();
  return TRUE;
}

BOOL IsWindow(HWND hWnd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.windows.count(hWnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  auto window = LiveWindow(hWnd);
  if (!window) return 0;
  if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
  return window->owner->thread_id;
}

// The user data slot of a live window, with the registry locked by the caller; null (and the
// last error set) for a dead window or another index.
static LONG_PTR* UserDataSlot(Registry& registry, HWND hWnd, int nIndex) {
  auto it = registry.windows.find(hWnd);
  if (it == registry.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (nIndex != GWL_USERDATA) {
    SetLastError(ERROR_INVALID_INDEX);
    return nullptr;
  }
  return &it->second->user_data;
}

LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  LONG_PTR* slot = UserDataSlot(registry, hWnd, nIndex);
  return slot ? *slot : 0;
}

LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  LONG_PTR* slot = UserDataSlot(registry, hWnd, nIndex);
  return slot ? std::exchange(*slot, dwNewLong) : 0;
}

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!hWnd) {
    return PostToQueue(CurrentQueue(),
                       PostedMessage{NewMessage(nullptr, Msg, wParam, lParam), nullptr},
                       ERROR_INVALID_THREAD_ID);
  }
  auto window = LiveWindow(hWnd);
  if (!window) return FALSE;
  // A window destroyed from here on gets the message dropped when it is retrieved.
  return PostToQueue(window->owner, PostedMessage{NewMessage(hWnd, Msg, wParam, lParam), window},
                     ERROR_INVALID_WINDOW_HANDLE);
}

BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> queue;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.queues.find(idThread);
    if (it != registry.queues.end()) queue = it->second;
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostToQueue(queue, PostedMessage{NewMessage(nullptr, Msg, wParam, lParam), nullptr},
                     ERROR_INVALID_THREAD_ID);
}

void PostQuitMessage(int nExitCode) {
  Queue& queue = *CurrentQueue();
  std::lock_guard lock(queue.mutex);
  queue.quit = true;
  queue.quit_code = nExitCode;
}

LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto window = LiveWindow(hWnd);
  if (!window) return 0;
  const auto& own = CurrentQueue();
  if (window->owner == own) return window->procedure(hWnd, Msg, wParam, lParam);

  auto sent = std::make_shared<SentMessage>(SentMessage{hWnd, Msg, wParam, lParam, own});
  {
    Queue& target = *window->owner;
    std::lock_guard lock(target.mutex);
    if (target.closed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    target.sent.push_back(sent);
    target.new_status |= QS_SENDMESSAGE;
    target.wake.notify_all();
  }
  // Messages that other threads send to this one are handled while it waits: two threads that
  // send to each other would deadlock otherwise.
  std::unique_lock lock(own->mutex);
  while (!sent->replied) {
    if (!HandleOneSent(*own, lock)) own->wake.wait(lock);
  }
  if (sent->failed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return sent->result;
}

BOOL ReplyMessage(LRESULT lResult) {
  if (t_handling.empty()) return FALSE;
  return Reply(*t_handling.back(), lResult, false) ? TRUE : FALSE;
}

BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!ValidFilter(hWnd)) return -1;
  Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!ValidFilter(hWnd)) return FALSE;
  return Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false)
             ? TRUE
             : FALSE;
}

DWORD GetQueueStatus(UINT flags) {
  Queue& queue = *CurrentQueue();
  std::lock_guard lock(queue.mutex);
  DWORD waiting = 0;
  if (!queue.posted.empty()) waiting |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!queue.sent.empty()) waiting |= QS_SENDMESSAGE;
  DWORD arrived = queue.new_status & waiting;
  queue.new_status = 0;
  return ((waiting & flags) << 16) | (arrived & flags);
}

BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard, nothing to translate

LRESULT DispatchMessage(const MSG* lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) return 0;
  auto window = LiveWindow(lpMsg->hwnd);
  if (!window) return 0;
  if (!OwnedByCaller(*window)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return window->procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  if (Msg == WM_CLOSE) DestroyWindow(hWnd);
  return 0;
}

LONG GetMessageTime() { return static_cast<LONG>(t_message_time); }

DWORD GetMessagePos() { return 0; }  // no screen, no cursor

void SetDroppedMessageHandler(void (*handler)(const MSG&)) { g_dropped_handler = handler; }

void EndThreadIdentity() {
  // Closed while still the thread's queue: a dropped-message handler that posts to this thread
  // meets a closed queue instead of making a new one under the ending id.
  if (t_queue.queue) CloseQueue(t_queue.queue);
  t_queue.queue.reset();
  t_message_time = 0;
  detail::ForgetThreadId();
}

}  // namespace orva::win32
