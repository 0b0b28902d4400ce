#include "rtl/service.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "rtl/exceptions.h"
#include "rtl/registry.h"
#include "rtl/sysutils.h"
#include "win32/errno_error.h"
#include "win32/machine.h"
#include "win32/service_systemd.h"

namespace orva::rtl {

TServiceApplication Application;

namespace {

using win32::DWORD;

// Why a program that no manager started ends at once, and how to start it instead.
constexpr const char* kNotStartedByManagerText =
    "Service \"{0}\" cannot run: {1} ({2}). Start it with \"orva-admin service start {0}\" (or "
    "\"orva-admin service run {0}\" in the foreground), or by systemd after \"INSTALL\".\n";
constexpr const char* kCannotRunText = "Service \"{}\" cannot run: {} ({}).\n";
constexpr const char* kNoServiceText = "The program has no service to install or run.\n";
// The Win32 error's own text, the unit's path, and what could not be done with it.
constexpr const char* kSystemdUnitFailedText = "{} The systemd unit {} cannot be {}.";

using win32::ServiceHandle;

// The value of the service's key that names the systemd unit its install wrote, so that
// uninstall removes that file wherever it was written.
constexpr const char* kSystemdUnitValue = "SystemdUnit";

std::string ServiceKey(const std::string& name) {
  return std::string("\\") + win32::kServicesKey + "\\" + name;
}

void RecordSystemdUnit(const std::string& name, const std::string& path) {
  TRegistry registry;
  registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
  if (!registry.OpenKey(ServiceKey(name), false))
    throw EWin32Error(win32::ERROR_FILE_NOT_FOUND, "The service's key is missing: " + name);
  registry.WriteString(kSystemdUnitValue, path);
}

// The unit file the install wrote; empty when it wrote none.
std::string RecordedSystemdUnit(const std::string& name) {
  TRegistry registry;
  registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
  if (!registry.OpenKeyReadOnly(ServiceKey(name)) || !registry.ValueExists(kSystemdUnitValue))
    return "";
  return registry.ReadString(kSystemdUnitValue);
}

// A handle that must be there: raises the last error when the call that gave it failed.
win32::SC_HANDLE Required(win32::SC_HANDLE handle) {
  if (!handle) RaiseLastWin32Error();
  return handle;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

bool IsSwitch(const char* argument, const char* name) {
  return (argument[0] == '/' || argument[0] == '-') && strcasecmp(argument + 1, name) == 0;
}

bool IsPending(DWORD state) {
  return state == win32::SERVICE_START_PENDING || state == win32::SERVICE_STOP_PENDING ||
         state == win32::SERVICE_PAUSE_PENDING || state == win32::SERVICE_CONTINUE_PENDING;
}

// The pending state that a control starts from state; 0 when it starts none.
DWORD PendingState(DWORD control, DWORD state) {
  switch (control) {
    case win32::SERVICE_CONTROL_STOP:
    case win32::SERVICE_CONTROL_SHUTDOWN:
      return win32::SERVICE_STOP_PENDING;
    case win32::SERVICE_CONTROL_PAUSE:
      return state == win32::SERVICE_RUNNING ? win32::SERVICE_PAUSE_PENDING : 0;
    case win32::SERVICE_CONTROL_CONTINUE:
      return state == win32::SERVICE_PAUSED ? win32::SERVICE_CONTINUE_PENDING : 0;
    default:
      return 0;
  }
}

// For a service whose GetServiceController gives no routine.
void DefaultController(DWORD code) {
  if (TService* service = Application.Service()) service->Controller(code);
}

}  // namespace

TService::TService(std::string Name) : Name(std::move(Name)), DisplayName(this->Name) {}

TService::~TService() { Wipe(Password); }

void TService::Controller(DWORD CtrlCode) {
  std::lock_guard<std::mutex> hold(lock_);
  Control control{CtrlCode, 0};
  // Report the pending state before the manager's caller reads the status, unless the service
  // thread is busy: then it reports it when it comes to this control.
  DWORD pending = busy_ ? 0 : PendingState(CtrlCode, state_);
  if (pending != 0) {
    control.previous_state = state_;
    state_ = pending;
    ++check_point_;
    Publish();
  }
  controls_.push_back(control);
  busy_ = true;
  queued_.notify_one();
}

DWORD TService::Status() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

void TService::ReportStatus() {
  std::lock_guard<std::mutex> hold(lock_);
  if (IsPending(state_)) ++check_point_;
  Publish();
}

void TService::SetState(DWORD state, DWORD exit_code) {
  std::lock_guard<std::mutex> hold(lock_);
  state_ = state;
  check_point_ = IsPending(state) ? check_point_ + 1 : 0;
  exit_code_ = exit_code;
  Publish();
}

void TService::Publish() {
  win32::SERVICE_STATUS status{};
  status.dwServiceType = ServiceType;
  status.dwCurrentState = state_;
  if (state_ != win32::SERVICE_START_PENDING && state_ != win32::SERVICE_STOP_PENDING &&
      state_ != win32::SERVICE_STOPPED) {
    status.dwControlsAccepted = win32::SERVICE_ACCEPT_SHUTDOWN;
    if (AllowStop) status.dwControlsAccepted |= win32::SERVICE_ACCEPT_STOP;
    if (AllowPause) status.dwControlsAccepted |= win32::SERVICE_ACCEPT_PAUSE_CONTINUE;
  }
  status.dwWin32ExitCode = exit_code_;
  status.dwServiceSpecificExitCode = exit_code_ == win32::ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  status.dwCheckPoint = IsPending(state_) ? check_point_ : 0;
  status.dwWaitHint = IsPending(state_) ? WaitHint : 0;
  // Outside a running service (no handle) there is nobody to tell.
  if (status_handle_) win32::SetServiceStatus(status_handle_, &status);
}

bool TService::RunHandler(const std::function<void(TService&, bool&)>& handler) {
  if (!handler) return true;
  try {
    bool result = true;
    handler(*this, result);
    return result;
  } catch (const std::exception& e) {
    // The manager learns only that the transition failed; the text goes to the log.
    ShowException(e);
  } catch (...) {
    std::fputs("Exception: an exception of unknown type\n", stderr);
  }
  return false;
}

bool TService::ProcessControl(const Control& control) {
  DWORD previous = control.previous_state;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (previous == 0) {
      previous = state_;
      DWORD pending = PendingState(control.code, state_);
      if (pending != 0) {
        state_ = pending;
        ++check_point_;
        Publish();
      }
    }
  }
  switch (control.code) {
    case win32::SERVICE_CONTROL_STOP:
      if (RunHandler(OnStop)) {
        SetState(win32::SERVICE_STOPPED);
        return true;
      }
      SetState(previous);
      return false;
    case win32::SERVICE_CONTROL_SHUTDOWN:
      // The system is going down: no stop handler, as the platform's services do.
      SetState(win32::SERVICE_STOPPED);
      return true;
    case win32::SERVICE_CONTROL_PAUSE:
      if (previous != win32::SERVICE_RUNNING) break;
      SetState(RunHandler(OnPause) ? win32::SERVICE_PAUSED : previous);
      return false;
    case win32::SERVICE_CONTROL_CONTINUE:
      if (previous != win32::SERVICE_PAUSED) break;
      SetState(RunHandler(OnContinue) ? win32::SERVICE_RUNNING : previous);
      return false;
    default:
      break;
  }
  // Interrogate, a redundant pause or continue, the service's own codes: report the state.
  SetState(previous);
  return false;
}

void TService::Main() {
  TServiceController routine = GetServiceController();
  win32::SERVICE_STATUS_HANDLE handle =
      win32::RegisterServiceCtrlHandler(Name.c_str(), routine ? routine : DefaultController);
  {
    std::lock_guard<std::mutex> hold(lock_);
    status_handle_ = handle;
    controls_.clear();
    busy_ = false;
    check_point_ = 0;
  }
  SetState(win32::SERVICE_START_PENDING);
  if (!RunHandler(OnStart)) {
    SetState(win32::SERVICE_STOPPED, win32::ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  SetState(win32::SERVICE_RUNNING);
  for (;;) {
    Control control;
    {
      std::unique_lock<std::mutex> hold(lock_);
      queued_.wait(hold, [this] { return !controls_.empty(); });
      control = controls_.front();
      controls_.pop_front();
    }
    bool stopped = ProcessControl(control);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (controls_.empty()) busy_ = false;
      if (stopped) status_handle_ = nullptr;
    }
    if (stopped) return;
  }
}

void TServiceApplication::Initialize() {}

void TServiceApplication::CreateForm(std::unique_ptr<TService> service) {
  service_ = std::move(service);
}

int TServiceApplication::Run(int argc, char** argv) {
  bool install = false, uninstall = false, silent = false;
  for (int i = 1; i < argc; ++i) {
    if (IsSwitch(argv[i], "INSTALL")) install = true;
    if (IsSwitch(argv[i], "UNINSTALL")) uninstall = true;
    if (IsSwitch(argv[i], "SILENT")) silent = true;
  }
  if (!service_) {
    std::fputs(kNoServiceText, stderr);
    return 1;
  }
  if (install) return Install(silent);
  if (uninstall) return Uninstall(silent);
  return Dispatch();
}

int TServiceApplication::Install(bool silent) {
  TService& s = *service_;
  try {
    ServiceHandle manager(
        Required(win32::OpenSCManager(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS)));
    if (s.BeforeInstall) s.BeforeInstall(s);
    // An account or a password makes the service non-interactive.
    bool interactive = s.Interactive && s.ServiceStartName.empty() && s.Password.empty();
    DWORD type = s.ServiceType | (interactive ? win32::SERVICE_INTERACTIVE_PROCESS : 0);
    std::string program = ProgramFileName();
    win32::SC_HANDLE created = win32::CreateService(
        manager.get(), s.Name.c_str(), s.DisplayName.c_str(), win32::SERVICE_ALL_ACCESS, type,
        s.StartType, s.ErrorSeverity, program.c_str(), nullptr, nullptr, nullptr,
        s.ServiceStartName.empty() ? nullptr : s.ServiceStartName.c_str(),
        s.Password.empty() ? nullptr : s.Password.c_str());
    Wipe(s.Password);
    ServiceHandle service(Required(created));
    if (win32::ShouldWriteSystemdUnit()) {
      win32::SystemdUnit unit;
      unit.service_name = s.Name;
      unit.display_name = s.DisplayName;
      unit.image_path = program;
      unit.machine_folder = win32::MachineFolder();
      unit.account = s.ServiceStartName.empty() ? win32::FolderOwnerName(unit.machine_folder)
                                                : s.ServiceStartName;
      unit.writable_folders = s.WritableFolders;
      unit.binds_privileged_port = s.BindsPrivilegedPort;
      std::string path = win32::SystemdUnitPath(s.Name);
      DWORD rc = win32::InstallSystemdUnit(unit);
      if (rc == win32::ERROR_SUCCESS) {
        try {
          RecordSystemdUnit(s.Name, path);
        } catch (const std::exception&) {
          win32::RemoveSystemdUnitFile(path);
          win32::DeleteService(service.get());
          throw;
        }
      } else {
        // All or nothing: an entry that systemd would not start is no installation.
        win32::DeleteService(service.get());
        throw EWin32Error(rc, fmt::format(kSystemdUnitFailedText, EWin32Error(rc).Message(), path,
                                          rc == win32::ERROR_GEN_FAILURE ? "enabled" : "written"));
      }
    }
    if (s.AfterInstall) s.AfterInstall(s);
  } catch (const std::exception& e) {
    Wipe(s.Password);
    std::fputs((fmt::sprintf(kServiceInstallFailedText, s.DisplayName, e.what()) + "\n").c_str(),
               stderr);
    return 1;
  }
  if (!silent) std::puts(kServiceInstalledText);
  return 0;
}

int TServiceApplication::Uninstall(bool silent) {
  TService& s = *service_;
  try {
    ServiceHandle manager(
        Required(win32::OpenSCManager(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS)));
    if (s.BeforeUninstall) s.BeforeUninstall(s);
    std::string unit;
    {
      ServiceHandle service(
          Required(win32::OpenService(manager.get(), s.Name.c_str(), win32::SERVICE_ALL_ACCESS)));
      // Read before the entry goes: the key may go with it.
      unit = RecordedSystemdUnit(s.Name);
      if (!win32::DeleteService(service.get())) RaiseLastWin32Error();
    }
    // The unit the install wrote, wherever that was; an entry from before units were recorded
    // has its unit where one would be written now.
    if (!unit.empty()) {
      DWORD rc = win32::RemoveSystemdUnitFile(unit);
      if (rc != win32::ERROR_SUCCESS)
        throw EWin32Error(
            rc, fmt::format(kSystemdUnitFailedText, EWin32Error(rc).Message(), unit, "removed"));
    } else if (win32::ShouldWriteSystemdUnit()) {
      CheckWin32(static_cast<win32::LONG>(win32::RemoveSystemdUnit(s.Name)));
    }
    if (s.AfterUninstall) s.AfterUninstall(s);
  } catch (const std::exception& e) {
    std::fputs((fmt::sprintf(kServiceUninstallFailedText, s.DisplayName, e.what()) + "\n").c_str(),
               stderr);
    return 1;
  }
  if (!silent) std::puts(kServiceUninstalledText);
  return 0;
}

void TServiceApplication::ServiceMain(DWORD, win32::LPSTR*) {
  if (TService* service = Application.Service()) service->Main();
}

int TServiceApplication::Dispatch() {
  TService& s = *service_;
  win32::SERVICE_TABLE_ENTRY table[] = {{s.Name.c_str(), &TServiceApplication::ServiceMain},
                                        {nullptr, nullptr}};
  if (!win32::StartServiceCtrlDispatcher(table)) {
    DWORD code = win32::GetLastError();
    const char* text = code == win32::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                           ? kNotStartedByManagerText
                           : kCannotRunText;
    std::fputs(fmt::format(fmt::runtime(text), s.Name, SysErrorMessage(code), code).c_str(),
               stderr);
    return 1;
  }
  std::lock_guard<std::mutex> hold(s.lock_);
  // A service that could not start (or failed) ends the process with a failure, which tells
  // systemd as well.
  return s.exit_code_ == win32::ERROR_SUCCESS ? 0 : 1;
}

}  // namespace orva::rtl
