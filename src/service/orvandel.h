// The service module: the program's one service "Orvandel". It owns the listening server and
// switches it on at start and continue, off at stop and pause; it refuses to start unless the
// CDO library and the mail store are of the required versions; it registers and removes the
// service's description and event source when the service is installed or removed.
//
// Threads: made and freed on the main thread; the start, stop, pause and continue handlers run on
// the service application's service thread, one at a time; install and uninstall on the main
// thread of a program started for that purpose.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/socket_srv.h"
#include "rtl/service.h"
#include "service/source_scheduler.h"
#include "win32/service_manager.h"

namespace orva::service {

inline constexpr const char* kServiceName = "Orvandel";

class TOrvandel : public rtl::TService {
 public:
  // Arguments are the program's command line, read by the install handler for the account.
  explicit TOrvandel(std::vector<std::string> Arguments = {});
  ~TOrvandel() override;

  rtl::TServiceController GetServiceController() override;

  // The listening server: from creation to destruction, listening exactly while running.
  std::unique_ptr<http::TSocketSrv> Server;
  // The background sync of calendar sources: from start to stop, after the listener is up and
  // gone before the service's store and logs.
  std::unique_ptr<TSourceScheduler> Scheduler;

 private:
  void ServiceCreate();
  void ServiceDestroy();
  void ServiceStart(bool& Started);
  // Makes the counts and where the service listens and writes readable by orva-admin (status,
  // metrics); a file that cannot be made is traced, and the start goes on.
  void PublishCounters();
  void ServiceStop(bool& Stopped);
  void ServicePause(bool& Paused);
  void ServiceContinue(bool& Continued);
  void ServiceBeforeInstall();
  void ServiceAfterInstall();
  void ServiceBeforeUninstall();
  // Stop, pause and continue: switch the server, then event 1 and the trace line, or event 100.
  void Switch(bool Active, const char* Done, const char* TraceText, bool& Result);

  std::vector<std::string> Arguments;
};

// Raises EWin32Error for the calling thread's last error: the system's text for it, or "A Win32
// API function failed" for 0.
[[noreturn]] void RaiseWin32Error();
// The local computer's name, or empty when it cannot be read.
std::string GetComputerNameText();
// The service manager of Machine (empty: this one) with full access; raises on failure.
win32::SC_HANDLE OpenServiceManager(const std::string& Machine);
// Whether the service runs (its status could be read and says running); raises when the manager
// or the service cannot be opened.
bool IsServiceRunning(const std::string& Machine, const std::string& ServiceName);
// Sends the stop control and waits while the service reports progress; true when the last status
// read says stopped. The wait ends after kStopWaitLimitMs in all, whatever the service reports.
bool StopService(const std::string& Machine, const std::string& ServiceName);
inline constexpr win32::DWORD kStopWaitLimitMs = 60000;

}  // namespace orva::service
