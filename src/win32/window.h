// Window messages and thread message queues.
//
// Each thread gets a message queue on first use. A window belongs to the thread that created it;
// PostMessage queues for that thread, SendMessage calls the window procedure directly on the
// owner thread or, from another thread, waits until the owner handles it inside GetMessage or
// PeekMessage (sent messages before posted ones). At most 10,000 posted messages wait in one
// queue (ERROR_NOT_ENOUGH_QUOTA beyond). There is no screen: windows are never shown, and
// positions and sizes are stored only. All functions are thread-safe.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace orva::win32 {

struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HMENU__;
using HMENU = HMENU__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
using ATOM = WORD;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// What WM_CREATE's lParam points to; lpCreateParams is CreateWindowEx's lpParam.
struct CREATESTRUCT {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

struct WNDCLASS {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

// GetQueueStatus: the high word says what waits in the queue, the low word what came since the
// last GetQueueStatus, GetMessage or PeekMessage.
inline constexpr UINT QS_POSTMESSAGE = 0x0008;
inline constexpr UINT QS_SENDMESSAGE = 0x0040;
inline constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;

inline constexpr int GWL_USERDATA = -21;
inline constexpr int GWLP_USERDATA = -21;

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// The instance handle of the program itself (GetModuleHandle(NULL)); there are no other modules
// (ERROR_MOD_NOT_FOUND for any name).
HINSTANCE GetModuleHandle(LPCSTR lpModuleName);

// Ids from 0xC000 on, one per name whatever its letter case.
UINT RegisterWindowMessage(LPCSTR lpString);

// Class names are case-insensitive and belong to an instance (a null hInstance is the
// program's). A class name may also be given as MAKEINTATOM of the atom RegisterClass returned.
// Errors: ERROR_CLASS_ALREADY_EXISTS (RegisterClass), ERROR_CLASS_DOES_NOT_EXIST (GetClassInfo,
// UnregisterClass), ERROR_CLASS_HAS_WINDOWS (UnregisterClass while windows of it exist).
inline LPCSTR MAKEINTATOM(ATOM atom) {
  return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(atom));
}
ATOM RegisterClass(const WNDCLASS* lpWndClass);
BOOL GetClassInfo(HINSTANCE hInstance, LPCSTR lpClassName, WNDCLASS* lpWndClass);
BOOL UnregisterClass(LPCSTR lpClassName, HINSTANCE hInstance);

// The window belongs to the calling thread. Its procedure gets WM_CREATE (lParam: CREATESTRUCT*)
// before CreateWindowEx returns; -1 from it destroys the window and gives NULL. An unknown
// class fails with ERROR_CANNOT_FIND_WND_CLASS. Window handles are never reused in the process.
HWND CreateWindowEx(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                    int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                    HINSTANCE hInstance, void* lpParam);
// Only the owner thread may destroy a window (ERROR_ACCESS_DENIED otherwise). The procedure gets
// WM_DESTROY, then the handle is invalid; messages posted to it and not yet retrieved are dropped
// (see SetDroppedMessageHandler). A thread's windows are destroyed when the thread ends.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
// Only GWL_USERDATA (ERROR_INVALID_INDEX for others). SetWindowLongPtr returns the previous value
// and, as on Windows, leaves the last error alone on success.
LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

// A null hWnd posts a thread message to the calling thread.
BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// From another thread the caller waits, and meanwhile handles the messages other threads send to
// its own windows, so two threads sending to each other do not deadlock. 0 with
// ERROR_INVALID_WINDOW_HANDLE when the window is gone, also when it goes (or its thread ends)
// before the message is handled.
LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Releases the thread waiting in SendMessage for the message being handled now.
BOOL ReplyMessage(LRESULT lResult);
// As on Windows the thread must have its queue already (any call of this header's message
// functions, PeekMessage for one, makes it); ERROR_INVALID_THREAD_ID otherwise.
BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// WM_QUIT comes once no posted message is left for the caller's filter, whatever the filter.
void PostQuitMessage(int nExitCode);

// Waits for a message; returns 0 for WM_QUIT, -1 on an invalid window filter. Messages sent from
// other threads are handled inside, before posted ones, and never returned. hWnd null takes
// window and thread messages, (HWND)-1 thread messages only; a range of 0, 0 takes every message.
BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// What waits in the calling thread's queue (QS_* flags, see above).
DWORD GetQueueStatus(UINT flags);
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the procedure of the message's window (the caller's own windows only, ERROR_ACCESS_DENIED
// otherwise); 0 for thread messages and destroyed windows.
LRESULT DispatchMessage(const MSG* lpMsg);
// WM_CLOSE destroys the window; everything else gives 0.
LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// The time and the cursor position of the last message GetMessage or PeekMessage returned.
LONG GetMessageTime();
DWORD GetMessagePos();

// Process-wide: called with each posted message that will never be delivered because its window
// was destroyed before the message was retrieved, or because its thread ended with it still
// queued (thread messages too), so that whoever posted a heap payload can free it. It runs on the
// thread that retrieves or ends, without locks held; it may post and send. Null for none.
void SetDroppedMessageHandler(void (*handler)(const MSG&));

}  // namespace orva::win32
