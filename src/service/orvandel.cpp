/*
 * Carries the service through its life: handlers for start, stop, pause, continue, install and
 * uninstall, and helpers that ask the service manager about a service. The constructor hooks the
 * handlers up and makes the server without listening. A start then builds the pass-through, the
 * listener and the scheduler in that order; a stop begins with the scheduler. Pause and continue
 * touch the listener alone. The controller routine reaches the one object through g_service, and
 * the handlers share the global PassThrough and Config.
 */
#include "service/orvandel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "calendar/pass_through.h"
#include "calendar/wc_exchange.h"
#include "config/wc_config.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "logging/process_objects.h"
#include "logging/service_counters.h"
#include "logging/trace_writer.h"
#include "rtl/exceptions.h"
#include "rtl/sysutils.h"
#include "win32/accounts.h"
#include "win32/types.h"

namespace orva::service {

namespace {

constexpr const char* kStartNameSwitch = "/ServiceStartName=";
constexpr const char* kPasswordSwitch = "/Password=";

// The one service object, for the controller routine.
TOrvandel* g_service = nullptr;

// A plain function, because the controller routine carries no object; a control code that comes
// before the constructor or after the destructor finds g_service null and is dropped.
void ServiceController(win32::DWORD CtrlCode) {
  if (g_service) g_service->Controller(CtrlCode);
}

void Log(logging::EventLogType Type, std::uint32_t EventId, const std::string& Text) {
  if (logging::EventLog) logging::EventLog->Log(Type, 0, EventId, Text);
}

using logging::TraceLevel;
using logging::TraceLine;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// OpenSCManager takes a null name as the local machine, so an empty computer name still works. The
// pointer lives only as long as Machine does.
const char* MachineName(const std::string& Machine) {
  return Machine.empty() ? nullptr : Machine.c_str();
}

}  // namespace

// The parameter hides the member of the same name and has been moved from, so the body must not
// read Arguments. The handlers capture this; the object must stay where it is.
TOrvandel::TOrvandel(std::vector<std::string> Arguments)
    : TService(kServiceName), Arguments(std::move(Arguments)) {
  OnStart = [this](TService&, bool& Started) { ServiceStart(Started); };
  OnStop = [this](TService&, bool& Stopped) { ServiceStop(Stopped); };
  OnPause = [this](TService&, bool& Paused) { ServicePause(Paused); };
  OnContinue = [this](TService&, bool& Continued) { ServiceContinue(Continued); };
  BeforeInstall = [this](TService&) { ServiceBeforeInstall(); };
  AfterInstall = [this](TService&) { ServiceAfterInstall(); };
  BeforeUninstall = [this](TService&) { ServiceBeforeUninstall(); };
  g_service = this;
  ServiceCreate();
}

TOrvandel::~TOrvandel() {
  ServiceDestroy();
  if (g_service == this) g_service = nullptr;
}

rtl::TServiceController TOrvandel::GetServiceController() { return ServiceController; }

void TOrvandel::ServiceCreate() {
  AllowStop = true;
  AllowPause = true;
  DisplayName = kServiceName;
  Server = std::make_unique<http::TSocketSrv>();
}

// Also runs after a stop, when Scheduler and PassThrough are already empty and the steps for them
// do nothing. PassThrough is freed after the server, whose pages may still be waiting on it.
void TOrvandel::ServiceDestroy() {
  Scheduler.reset();
  if (calendar::PassThrough) calendar::PassThrough->Stop();
  Server.reset();
  calendar::PassThrough.reset();
}

// The version checks run in turn: when the first fails, the second is not made, and nothing has
// been built yet.
void TOrvandel::ServiceStart(bool& Started) {
  logging::ReportMissingLogFolders();
  // Each check has written its own event and trace line.
  if (!calendar::CheckCdoVersion() || !calendar::CheckExchangeVersion()) {
    Started = false;
    return;
  }
  try {
    // Made before the server listens, since a page can be asked for as soon as the listener is up.
    calendar::PassThrough = std::make_unique<calendar::TPassThrough>();
    Server->SetActive(true);
    Started = true;
    PublishCounters();
    Scheduler = std::make_unique<TSourceScheduler>();
    Log(logging::eltInformation, logging::kServiceStateEvent, "started");
    TraceLine("Orva started", TraceLevel::kService);
  } catch (const std::exception& e) {
    Started = false;
    calendar::PassThrough.reset();
    Log(logging::eltError, logging::kSocketErrorEvent, e.what());
    TraceLine(std::string("Socket error ") + e.what(), TraceLevel::kError);
  }
}

// Runs after SetActive(true), because address and port are read from the server itself. The texts
// are set even when publishing failed, and a log that is switched off gives an empty text.
void TOrvandel::PublishCounters() {
  try {
    logging::PublishServiceCounters();
  } catch (const std::exception& e) {
    // The counts go on in this process; only orva-admin status and metrics miss them.
    TraceLine(std::string("Counters not published: ") + e.what(), TraceLevel::kError);
  }
  using logging::ServiceText;
  logging::SetServiceText(ServiceText::kListenAddress, Server->LocalAddress());
  logging::SetServiceText(ServiceText::kListenPort, std::to_string(Server->LocalPort()));
  logging::SetServiceText(ServiceText::kRequestLog,
                          config::Config->logging ? config::Config->LogFile : std::string());
  logging::SetServiceText(ServiceText::kTraceFile, config::Config->TraceDetailness > 0
                                                       ? config::Config->TraceFile
                                                       : std::string());
}

void TOrvandel::Switch(bool Active, const char* Done, const char* TraceText, bool& Result) {
  try {
    Server->SetActive(Active);
    Result = true;
    Log(logging::eltInformation, logging::kServiceStateEvent, Done);
    TraceLine(TraceText, TraceLevel::kService);
  } catch (const std::exception& e) {
    Result = false;
    Log(logging::eltError, logging::kSocketErrorEvent, e.what());
    TraceLine(e.what(), TraceLevel::kError);
  }
}

void TOrvandel::ServiceStop(bool& Stopped) {
  Scheduler.reset();
  // Pages waiting for a sync answer at once, and the server's threads end with them.
  if (calendar::PassThrough) calendar::PassThrough->Stop();
  Switch(false, "stopped", "Orva stopped", Stopped);
  calendar::PassThrough.reset();
}

// Scheduler and PassThrough stay as they are, so background syncs go on while the listener is off,
// and ServiceContinue has only the listener to bring back.
void TOrvandel::ServicePause(bool& Paused) { Switch(false, "paused", "Orva paused", Paused); }

void TOrvandel::ServiceContinue(bool& Continued) {
  Switch(true, "continued", "Orva continued", Continued);
}

// Takes the account from the command line: "/ServiceStartName=abc" gives "abc". Matching is
// case-sensitive, and the last one wins when a switch is repeated.
void TOrvandel::ServiceBeforeInstall() {
  for (const std::string& argument : Arguments) {
    if (StartsWith(argument, kStartNameSwitch)) {
      ServiceStartName = argument.substr(std::char_traits<char>::length(kStartNameSwitch));
    } else if (StartsWith(argument, kPasswordSwitch)) {
      Password = argument.substr(std::char_traits<char>::length(kPasswordSwitch));
    }
  }
  // Windows lets a service interact with the desktop only under the LocalSystem account, so a
  // named account rules it out.
  if (!ServiceStartName.empty() || !Password.empty()) Interactive = false;
  // What a systemd unit must let the service do: write its request log and trace, and listen.
  WritableFolders.clear();
  // A file "/a/b/x.log" gives the folder "/a/b"; the root "/" keeps its slash, a name without a
  // folder adds nothing, and two files in one folder add it once.
  for (const std::string* file : {&config::Config->LogFile, &config::Config->TraceFile}) {
    std::string folder = rtl::ExtractFilePath(*file);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!folder.empty() &&
        std::find(WritableFolders.begin(), WritableFolders.end(), folder) == WritableFolders.end())
      WritableFolders.push_back(folder);
  }
  BindsPrivilegedPort = config::Config->Port > 0 && config::Config->Port < 1024;
}

void TOrvandel::ServiceAfterInstall() {
  config::Config->RegisterDescription();
  config::Config->RegisterEventSource();
  Log(logging::eltInformation, logging::kInstallEvent, "The Orvandel has installed.");
}

void TOrvandel::ServiceBeforeUninstall() {
  const std::string computer = GetComputerNameText();
  if (IsServiceRunning(computer, Name)) StopService(computer, Name);
  config::Config->UnregisterEventSource();
  config::Config->UnregisterDescription();
  Log(logging::eltInformation, logging::kInstallEvent, "The Orvandel has uninstalled.");
}

void RaiseWin32Error() {
  // Read before anything else, because a later system call could replace the thread's last error.
  const win32::DWORD code = win32::GetLastError();
  if (code == 0) throw rtl::EWin32Error(code, "A Win32 API function failed");
  throw rtl::EWin32Error(code, rtl::SysErrorMessage(code));
}

// A name of 249 characters is returned, one of 250 counts as unreadable.
std::string GetComputerNameText() {
  constexpr std::size_t kBufferSize = 250;
  std::string name = win32::ComputerName();
  return name.size() < kBufferSize ? name : std::string();
}

// The caller owns the handle and must close it; the functions below hand it to a ServiceHandle at
// once.
win32::SC_HANDLE OpenServiceManager(const std::string& Machine) {
  win32::SC_HANDLE manager =
      win32::OpenSCManager(MachineName(Machine), nullptr, win32::SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) RaiseWin32Error();
  return manager;
}

bool IsServiceRunning(const std::string& Machine, const std::string& ServiceName) {
  win32::ServiceHandle manager(OpenServiceManager(Machine));
  win32::ServiceHandle service(
      win32::OpenService(manager.get(), ServiceName.c_str(), win32::SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) RaiseWin32Error();
  win32::SERVICE_STATUS status{};
  return win32::QueryServiceStatus(service.get(), &status) &&
         status.dwCurrentState == win32::SERVICE_RUNNING;
}

bool StopService(const std::string& Machine, const std::string& ServiceName) {
  win32::ServiceHandle manager(OpenServiceManager(Machine));
  win32::ServiceHandle service(
      win32::OpenService(manager.get(), ServiceName.c_str(), win32::SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) RaiseWin32Error();
  win32::SERVICE_STATUS status{};
  if (!win32::QueryServiceStatus(service.get(), &status)) return false;
  if (status.dwCurrentState == win32::SERVICE_STOPPED) return true;
  if (!win32::ControlService(service.get(), win32::SERVICE_CONTROL_STOP, &status) ||
      !win32::QueryServiceStatus(service.get(), &status)) {
    return false;
  }
  // Wait while the service shows progress: a check point that does not go down. A service whose
  // check point stands still would keep the wait going for ever, so the whole wait is bounded.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitLimitMs);
  while (status.dwCurrentState != win32::SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < give_up) {
    const win32::DWORD check_point = status.dwCheckPoint;
    std::this_thread::sleep_for(std::chrono::milliseconds(status.dwWaitHint));
    if (!win32::QueryServiceStatus(service.get(), &status)) break;
    // A check point going from 3 to 3 or 4 keeps the wait going, from 3 to 0 ends it. Ending it is
    // no verdict: a stopped service may report 0, and the return looks at the state alone.
    if (status.dwCheckPoint < check_point) break;
  }
  return status.dwCurrentState == win32::SERVICE_STOPPED;
}

}  // namespace orva::service
