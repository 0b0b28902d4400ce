// The class library's service application: the service module class TService and the global
// Application object that installs, removes or runs the program's one service.
//
// Run with "INSTALL" or "UNINSTALL" (a switch starts with "/" or "-" and is compared without
// regard to case; "SILENT" with either keeps the success message off stdout) the application
// creates or deletes the service's entry in the service manager and ends. Otherwise it runs the
// service under the manager that started it (win32/service_manager.h); a program started in any
// other way prints why on stderr and ends at once with a non-zero exit code.
//
// While the service runs, its service thread calls the start handler, then the stop, pause and
// continue handlers one at a time as controls arrive; the controller routine (GetServiceController)
// only queues them. Each transition is reported with its pending state, an advancing check point
// and WaitHint; a handler that sets its result false (or raises: the exception's text goes to
// stderr) leaves the service in the state it had, except at start, where the service stops.
// SERVICE_CONTROL_SHUTDOWN ends the service without the stop handler. A pause of a paused
// service and a continue of a running one only report the state.
//
// Thread-safety: the settings and handlers are set on the main thread before Run; Controller,
// Status and ReportStatus may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/service_manager.h"
#include "win32/types.h"

namespace orva::rtl {

// The routine the service manager calls with each control; it passes the code to the one
// service object's Controller.
using TServiceController = void (*)(win32::DWORD CtrlCode);

class TService {
 public:
  // The component name is the service name; DisplayName starts as the same text.
  explicit TService(std::string Name);
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  std::string Name;
  std::string DisplayName;
  bool AllowStop = true;
  bool AllowPause = true;
  bool Interactive = false;
  // The account the service runs as (empty: the local system account) and its password, which
  // is never stored, shown or logged: install forgets it as soon as the entry is created.
  std::string ServiceStartName;
  std::string Password;
  // For the systemd unit that install writes where systemd runs the machine: the folders the
  // service writes into besides the machine folder, and whether it listens on a port below
  // 1024. The unit runs the service as ServiceStartName, or else as the owner of the machine
  // folder.
  std::vector<std::string> WritableFolders;
  bool BindsPrivilegedPort = false;
  win32::DWORD StartType = win32::SERVICE_AUTO_START;
  win32::DWORD ServiceType = win32::SERVICE_WIN32_OWN_PROCESS;
  win32::DWORD ErrorSeverity = win32::SERVICE_ERROR_NORMAL;
  win32::DWORD WaitHint = 5000;  // milliseconds, reported with every pending state

  // Transition handlers: the result is preset to true; false (or an exception) means the
  // transition failed.
  std::function<void(TService&, bool&)> OnStart;
  std::function<void(TService&, bool&)> OnStop;
  std::function<void(TService&, bool&)> OnPause;
  std::function<void(TService&, bool&)> OnContinue;
  // Install and uninstall steps; an exception aborts the operation and is reported.
  std::function<void(TService&)> BeforeInstall;
  std::function<void(TService&)> AfterInstall;
  std::function<void(TService&)> BeforeUninstall;
  std::function<void(TService&)> AfterUninstall;

  // The routine that receives the manager's controls.
  virtual TServiceController GetServiceController() = 0;

  // Queues a control for the service thread (any thread; returns at once). The pending state of
  // stop, pause and continue is reported before it returns when the service thread is idle.
  void Controller(win32::DWORD CtrlCode);
  // The current state (SERVICE_STOPPED ... SERVICE_PAUSED).
  win32::DWORD Status() const;
  // Reports the current state again with the next check point: a long handler calls it to show
  // progress within WaitHint.
  void ReportStatus();

 private:
  friend class TServiceApplication;
  struct Control {
    win32::DWORD code;
    win32::DWORD previous_state;  // the state before Controller reported the pending one; 0: none
  };

  void Main();  // the service thread's work, from start pending to stopped
  bool RunHandler(const std::function<void(TService&, bool&)>& handler);
  // Runs one control's transition; true when the service has stopped.
  bool ProcessControl(const Control& control);
  void SetState(win32::DWORD state, win32::DWORD exit_code = 0);
  void Publish();  // with lock_ held

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable queued_;
  std::deque<Control> controls_;
  bool busy_ = false;  // the service thread is running a handler or has controls to run
  win32::DWORD state_ = win32::SERVICE_STOPPED;
  win32::DWORD check_point_ = 0;
  win32::DWORD exit_code_ = 0;
  win32::SERVICE_STATUS_HANDLE status_handle_ = nullptr;
};

class TServiceApplication {
 public:
  TServiceApplication() = default;
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  // Nothing to prepare on Linux; kept so the program's entry reads as the platform's.
  void Initialize();
  // Makes service the one service of the program (a second call replaces the first).
  void CreateForm(std::unique_ptr<TService> service);
  TService* Service() const { return service_.get(); }
  // Handles "INSTALL" and "UNINSTALL" or runs the service; returns the process's exit code: 0
  // for a successful install or uninstall and for a service that stopped normally, 1 for a
  // failure, a program no manager started, and a service whose start failed (so that systemd
  // sees the failure too).
  int Run(int argc, char** argv);
  // Deletes the service object (the program's end, in the reverse order of creation).
  void Free() { service_.reset(); }

 private:
  int Install(bool silent);
  int Uninstall(bool silent);
  int Dispatch();
  static void ServiceMain(win32::DWORD argc, win32::LPSTR* argv);

  std::unique_ptr<TService> service_;
};

// The program's service application.
extern TServiceApplication Application;

// The message texts of the service application.
inline constexpr const char* kServiceInstalledText = "Service installed successfully";
inline constexpr const char* kServiceUninstalledText = "Service uninstalled successfully";
inline constexpr const char* kServiceInstallFailedText =
    "Service \"%s\" failed to install with error: \"%s\"";
inline constexpr const char* kServiceUninstallFailedText =
    "Service \"%s\" failed to uninstall with error: \"%s\"";

}  // namespace orva::rtl
