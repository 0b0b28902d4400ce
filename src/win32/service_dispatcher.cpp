// The service process's side of the service manager: StartServiceCtrlDispatcher, the handler
// registration and SetServiceStatus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/errno_error.h"
#include "win32/file_descriptor.h"
#include "win32/machine.h"
#include "win32/service_launch.h"
#include "win32/service_manager.h"
#include "win32/service_record.h"
#include "win32/service_systemd.h"
#include "win32/signal_handlers.h"

namespace orva::win32 {
namespace {

using service_detail::Call;

// The one status handle of the process's one service.
const SERVICE_STATUS_HANDLE kStatusHandle =
    reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{0x7D800004});
// How long one caller may take to send its control code.
constexpr int kControlReadSeconds = 5;
// A byte on the wake pipe that is no signal: the status changed.
constexpr char kStatusChanged = 0;

// The signals that are controls, for systemd and anybody else allowed to signal the process.
struct SignalControl {
  int signal;
  DWORD control;
};
constexpr SignalControl kSignalControls[] = {
    {SIGTERM, SERVICE_CONTROL_STOP},
    {SIGUSR1, SERVICE_CONTROL_PAUSE},
    {SIGUSR2, SERVICE_CONTROL_CONTINUE},
};

// The write end of the wake pipe, for the signal handler (which may use nothing else).
volatile sig_atomic_t g_wake_fd = -1;

void OnControlSignal(int signo) {
  int saved = errno;
  char byte = static_cast<char>(signo);
  if (g_wake_fd >= 0) {
    ssize_t ignored = write(g_wake_fd, &byte, 1);
    (void)ignored;  // a full pipe already wakes the loop
  }
  errno = saved;
}

const char* SystemdState(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
      return "STATUS=Starting";
    case SERVICE_RUNNING:
      return "READY=1\nSTATUS=Running";
    case SERVICE_STOP_PENDING:
      return "STOPPING=1\nSTATUS=Stopping";
    case SERVICE_PAUSE_PENDING:
      return "STATUS=Pausing";
    case SERVICE_PAUSED:
      return "STATUS=Paused";
    case SERVICE_CONTINUE_PENDING:
      return "STATUS=Continuing";
    default:
      return "STATUS=Stopped";
  }
}

// The process's connection to the manager while StartServiceCtrlDispatcher runs.
class Dispatcher {
 public:
  static Dispatcher& Instance() {
    static Dispatcher dispatcher;
    return dispatcher;
  }

  std::mutex mutex;  // guards every member below
  bool active = false;
  bool systemd = false;
  std::string name;
  SERVICE_STATUS status{};
  bool stopped = false;  // SERVICE_STOPPED was reported: the dispatcher ends
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  int wake_write = -1;
  std::string socket_path;  // removed as the service reports stopped

  void Wake() {
    char byte = kStatusChanged;
    ssize_t ignored = write(wake_write, &byte, 1);
    (void)ignored;  // non-blocking: a full pipe already wakes the loop
  }
};

// Whether a control may reach the handler in the current state; the handler's answer if so.
DWORD Deliver(DWORD control) {
  Dispatcher& d = Dispatcher::Instance();
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handler_ex;
  void* context;
  {
    std::lock_guard<std::mutex> hold(d.mutex);
    if (d.stopped) return ERROR_SERVICE_NOT_ACTIVE;
    DWORD state = d.status.dwCurrentState;
    if (control != SERVICE_CONTROL_INTERROGATE) {
      if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      }
      DWORD needed = 0;
      if (control == SERVICE_CONTROL_STOP) needed = SERVICE_ACCEPT_STOP;
      if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
        needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
      }
      if (control == SERVICE_CONTROL_SHUTDOWN) needed = SERVICE_ACCEPT_SHUTDOWN;
      if ((d.status.dwControlsAccepted & needed) != needed) return ERROR_INVALID_SERVICE_CONTROL;
    }
    handler = d.handler;
    handler_ex = d.handler_ex;
    context = d.context;
  }
  if (handler_ex) return handler_ex(control, 0, nullptr, context);
  if (handler) {
    handler(control);
    return ERROR_SUCCESS;
  }
  return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

bool ValidSocketControl(DWORD control) {
  return (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_INTERROGATE) ||
         (control >= 128 && control <= 255);
}

// One caller: its credentials, its control code, the answer.
void Serve(int client, uid_t owner) {
  ucred cred{};
  socklen_t size = sizeof cred;
  bool allowed = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 &&
                 (cred.uid == 0 || cred.uid == owner);
  timeval timeout{kControlReadSeconds, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  DWORD control = 0;
  if (recv(client, &control, sizeof control, MSG_WAITALL) != static_cast<ssize_t>(sizeof control)) {
    return;
  }
  DWORD answer = !allowed                       ? ERROR_ACCESS_DENIED
                 : !ValidSocketControl(control) ? ERROR_INVALID_PARAMETER
                                                : Deliver(control);
  send(client, &answer, sizeof answer, MSG_NOSIGNAL);
}

// The listening control socket, or Win32Failure.
int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw Win32Failure{ERROR_FILENAME_EXCED_RANGE};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw Win32Failure{service_detail::CodeOfErrno(errno)};
  unlink(path.c_str());  // a leftover of a process that is gone: this start holds the record
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 16) != 0) {
    throw Win32Failure{service_detail::CodeOfErrno(errno)};  // errno before fd's close
  }
  return fd.Release();
}

// Connects to the manager that started the process; returns the service's name.
std::string Connect(const SERVICE_TABLE_ENTRY* table, bool* systemd) {
  const char* token = std::getenv(service_detail::kServiceStartVariable);
  const char* started_name = std::getenv(service_detail::kServiceNameVariable);
  if (token && *token) {
    std::string name = started_name && *started_name ? started_name : table[0].lpServiceName;
    if (!service_detail::ConnectStart(name, token))
      throw Win32Failure{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
    *systemd = false;
    return name;
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (notify && *notify && table[0].lpServiceName && *table[0].lpServiceName) {
    std::string name = table[0].lpServiceName;
    service_detail::ConnectSystemdStart(name, SERVICE_WIN32_OWN_PROCESS);
    *systemd = true;
    return name;
  }
  throw Win32Failure{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
}

std::vector<int> ControlSignals() {
  std::vector<int> signals;
  for (const auto& s : kSignalControls) signals.push_back(s.signal);
  return signals;
}

DWORD ControlOfSignal(int signo) {
  for (const auto& s : kSignalControls) {
    if (s.signal == signo) return s.control;
  }
  return 0;
}

// Serves controls until the service has reported stopped.
void Loop(int listener, int wake_read, uid_t owner) {
  Dispatcher& d = Dispatcher::Instance();
  // A stop by signal that came while the service could not take it yet (start pending).
  bool stop_waiting = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(d.mutex);
      if (d.stopped) return;
    }
    if (stop_waiting) {
      stop_waiting = Deliver(SERVICE_CONTROL_STOP) == ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    pollfd p[2] = {{listener, POLLIN, 0}, {wake_read, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) {
      char bytes[64];
      ssize_t n = read(wake_read, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        DWORD control = ControlOfSignal(bytes[i]);
        if (control == 0) continue;
        DWORD answer = Deliver(control);
        if (control == SERVICE_CONTROL_STOP && answer == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
          stop_waiting = true;
        }
      }
    }
    if (p[0].revents & POLLIN) {
      FileDescriptor client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) Serve(client.get(), owner);
    }
  }
}

}  // namespace

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* lpServiceStartTable) {
  Dispatcher& d = Dispatcher::Instance();
  return Call([&] {
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc) {
      throw Win32Failure{ERROR_INVALID_PARAMETER};
    }
    {
      std::lock_guard<std::mutex> hold(d.mutex);
      if (d.active) throw Win32Failure{ERROR_SERVICE_ALREADY_RUNNING};
    }
    bool systemd = false;
    std::string name = Connect(lpServiceStartTable, &systemd);

    SERVICE_STATUS failed{};
    failed.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    failed.dwCurrentState = SERVICE_STOPPED;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      failed.dwWin32ExitCode = service_detail::CodeOfErrno(errno);
      service_detail::WriteStatus(name, failed);
      throw Win32Failure{failed.dwWin32ExitCode};
    }
    FileDescriptor wake_read(wake[0]), wake_write(wake[1]);
    FileDescriptor listener;
    std::string path = service_detail::ControlSocketPath(name);
    try {
      service_detail::MakeServiceFolder();
      listener.Reset(Listen(path));
    } catch (const Win32Failure& f) {
      failed.dwWin32ExitCode = f.code;
      service_detail::WriteStatus(name, failed);
      throw;
    }
    struct stat machine {};
    uid_t owner = stat(MachineFolder().c_str(), &machine) == 0 ? machine.st_uid : geteuid();

    {
      std::lock_guard<std::mutex> hold(d.mutex);
      d.active = true;
      d.systemd = systemd;
      d.name = name;
      d.status = {};
      d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      d.status.dwCurrentState = SERVICE_START_PENDING;
      d.stopped = false;
      d.handler = nullptr;
      d.handler_ex = nullptr;
      d.context = nullptr;
      d.wake_write = wake_write.get();
      d.socket_path = path;
    }
    g_wake_fd = wake_write.get();
    {
      SignalHandlers signals(ControlSignals(), OnControlSignal);
      LPSERVICE_MAIN_FUNCTION main = lpServiceStartTable[0].lpServiceProc;
      std::thread service_main([main, name] {
        std::string argument = name;
        LPSTR argv[] = {argument.data(), nullptr};
        main(1, argv);
      });
      Loop(listener.get(), wake_read.get(), owner);
      service_main.join();
      g_wake_fd = -1;
    }
    listener.Close();
    std::lock_guard<std::mutex> hold(d.mutex);
    // Still there only when the loop ended without a stop.
    if (!d.stopped) unlink(path.c_str());
    d.active = false;
    d.handler = nullptr;
    d.handler_ex = nullptr;
    d.wake_write = -1;
  })
             ? TRUE
             : FALSE;
}

namespace {

// One of handler and handler_ex is set. An own-process service's name is not checked, as on
// Windows.
SERVICE_STATUS_HANDLE RegisterHandler(LPCSTR name, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handler_ex, void* context) {
  Dispatcher& d = Dispatcher::Instance();
  std::lock_guard<std::mutex> hold(d.mutex);
  if (!d.active || !name) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler && !handler_ex) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  d.handler = handler;
  d.handler_ex = handler_ex;
  d.context = context;
  return kStatusHandle;
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(LPCSTR lpServiceName,
                                                   LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                   void* lpContext) {
  return RegisterHandler(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(LPCSTR lpServiceName,
                                                 LPHANDLER_FUNCTION lpHandlerProc) {
  return RegisterHandler(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, SERVICE_STATUS* lpServiceStatus) {
  Dispatcher& d = Dispatcher::Instance();
  return Call([&] {
    if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
        lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
      throw Win32Failure{ERROR_INVALID_DATA};
    }
    std::lock_guard<std::mutex> hold(d.mutex);
    if (!d.active || d.stopped || hServiceStatus != kStatusHandle)
      throw Win32Failure{ERROR_INVALID_HANDLE};
    d.status = *lpServiceStatus;
    // The type is the service's, whatever the caller says.
    d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    bool stopped = d.status.dwCurrentState == SERVICE_STOPPED;
    if (stopped) {
      d.stopped = true;
      // Gone before the stop is published: a new start of the service binds a socket of the
      // same name, which this process must not remove afterwards.
      unlink(d.socket_path.c_str());
    }
    // Tell the loop even when the store fails: a stopped service must end.
    struct WakeLoop {
      Dispatcher& d;
      ~WakeLoop() { d.Wake(); }
    } wake{d};
    // The record first, so whoever systemd tells of the state finds it published; systemd
    // learns of it even when the store fails.
    struct NotifySystemd {
      const Dispatcher& d;
      ~NotifySystemd() {
        if (d.systemd) SystemdNotify(SystemdState(d.status.dwCurrentState));
      }
    } notify{d};
    // A deleted service's entry goes with its stop, before anyone can read the stop and look
    // for the entry; without a record it reads as stopped.
    if (stopped && service_detail::MarkedForDeletion(d.name)) {
      service_detail::RemoveServiceEntry(d.name);
    } else {
      service_detail::WriteStatus(d.name, d.status);
    }
  })
             ? TRUE
             : FALSE;
}

}  // namespace orva::win32
