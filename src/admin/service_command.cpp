/*
 * Carries out the service subcommands: opens a service through the service manager, starts,
 * controls or queries it, and turns the outcome into console text and exit code 0 or 1.
 * AddServiceCommand only declares the syntax; its callbacks store the selected action in chosen.
 * Each operation begins with Open, which has already printed the reason when it returns null.
 * Starts note the time first, so that error events written since then can be shown. A foreground
 * run also waits for the process and passes the user's interrupts on to it.
 */
#include "admin/service_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "admin/events_command.h"
#include "common/ascii_case.h"
#include "common/json_text.h"
#include "common/win32_error_text.h"
#include "rtl/exceptions.h"
#include "rtl/registry.h"
#include "win32/child_process.h"
#include "win32/eventlog.h"
#include "win32/machine.h"
#include "win32/service_manager.h"
#include "win32/stop_signals.h"

namespace orva::admin {
namespace {

using win32::DWORD;
using Clock = std::chrono::steady_clock;

// The longest a stop, pause or continue is waited for, however the service reports progress.
constexpr auto kTransitionLimit = std::chrono::seconds(120);
// In milliseconds. A service that gives a hint of 0 would otherwise be out of time almost at once.
constexpr DWORD kMinimumWaitHint = 1000;

struct StateName {
  DWORD state;
  const char* name;
};
constexpr StateName kStateNames[] = {
    {win32::SERVICE_STOPPED, "STOPPED"},
    {win32::SERVICE_START_PENDING, "START_PENDING"},
    {win32::SERVICE_STOP_PENDING, "STOP_PENDING"},
    {win32::SERVICE_RUNNING, "RUNNING"},
    {win32::SERVICE_CONTINUE_PENDING, "CONTINUE_PENDING"},
    {win32::SERVICE_PAUSE_PENDING, "PAUSE_PENDING"},
    {win32::SERVICE_PAUSED, "PAUSED"},
};

// What each control does, for the messages and the wait.
struct ControlInfo {
  // The code that is sent, and the key by which ControlServiceWith finds its row.
  DWORD control;
  DWORD pending;  // the state while it runs
  DWORD target;   // the state it ends in
  // Both the subcommand's name and the verb in "did not stop", so a change here also changes the
  // command line.
  const char* verb;
  // Completes "The service is ...", which is why continue has "running" here.
  const char* done;
};
// Each row also becomes a subcommand in AddServiceCommand. ControlServiceWith asks for the pause
// and continue right for every control but stop, so a new row may need another access right there.
constexpr ControlInfo kControls[] = {
    {win32::SERVICE_CONTROL_STOP, win32::SERVICE_STOP_PENDING, win32::SERVICE_STOPPED, "stop",
     "stopped"},
    {win32::SERVICE_CONTROL_PAUSE, win32::SERVICE_PAUSE_PENDING, win32::SERVICE_PAUSED, "pause",
     "paused"},
    {win32::SERVICE_CONTROL_CONTINUE, win32::SERVICE_CONTINUE_PENDING, win32::SERVICE_RUNNING,
     "continue", "running"},
};

using Handle = win32::ServiceHandle;

// Opens the service; reports and returns null on failure.
std::unique_ptr<Handle> Open(const std::string& name, DWORD access, Handle& manager,
                             Console& console) {
  // The manager's handle belongs to the caller, so it stays open after this function returns,
  // alongside the service's own handle.
  manager.Reset(win32::OpenSCManager(nullptr, nullptr, win32::SC_MANAGER_CONNECT));
  if (!manager.get()) {
    console.err << fmt::format("ERROR: the service manager of {} cannot be opened: {}.\n",
                               win32::MachineFolder(),
                               common::Win32ErrorWithCode(win32::GetLastError()));
    return nullptr;
  }
  auto service = std::make_unique<Handle>(win32::OpenService(manager.get(), name.c_str(), access));
  if (!service->get()) {
    // Saved at once, because later calls may replace the thread's last error before it is printed.
    DWORD code = win32::GetLastError();
    if (code == win32::ERROR_SERVICE_DOES_NOT_EXIST) {
      console.err << fmt::format("ERROR: there is no service \"{}\" (install it first).\n", name);
    } else {
      console.err << fmt::format("ERROR: the service \"{}\" cannot be opened: {}.\n", name,
                                 common::Win32ErrorWithCode(code));
    }
    return nullptr;
  }
  return service;
}

// Waits while the service is in pending, as long as it shows progress: a check point that
// advances within the wait hint, and kTransitionLimit in all.
bool WaitWhilePending(win32::SC_HANDLE service, DWORD pending, win32::SERVICE_STATUS& status) {
  // Two bounds apply: limit is fixed for the whole wait, while deadline is moved forward whenever
  // the check point changes. A service that keeps reporting progress can thus outlast its first
  // hint, but not limit.
  auto limit = Clock::now() + kTransitionLimit;
  auto deadline =
      Clock::now() + std::chrono::milliseconds(std::max(status.dwWaitHint, kMinimumWaitHint));
  // The check point that came with the control's reply is the baseline; only a different one
  // counts as progress.
  DWORD check_point = status.dwCheckPoint;
  while (status.dwCurrentState == pending) {
    // Polls at a tenth of the hint, within bounds: a hint of 1000 waits 100 ms, a hint of 0 waits
    // 20 ms and one of 30000 waits 250 ms.
    auto pause = std::chrono::milliseconds(std::clamp<DWORD>(status.dwWaitHint / 10, 20, 250));
    std::this_thread::sleep_for(pause);
    if (!win32::QueryServiceStatus(service, &status)) return false;
    auto now = Clock::now();
    if (status.dwCheckPoint != check_point) {
      check_point = status.dwCheckPoint;
      // The service may give a new hint with each step, so the deadline follows the latest one.
      deadline = now + std::chrono::milliseconds(std::max(status.dwWaitHint, kMinimumWaitHint));
    }
    // The status was read just before this test, so a service that left the pending state during
    // the last pause still counts as done, even past the deadline.
    if (now > deadline || now > limit) return status.dwCurrentState != pending;
  }
  return true;
}

constexpr const char* kOutputHint = "Its output is in {}.\n";
// This and kEventAtStart are both filled by ErrorEvents, so they must keep the same three slots in
// the same order: source, event number, text.
constexpr const char* kEventCause = "Its last error event ({}, event {}): {}\n";
constexpr const char* kEventAtStart = "It wrote an error event ({}, event {}): {}\n";
constexpr const char* kOutputCause = "It wrote (in {}): {}\n";

std::string LogHint(const std::string& name) {
  return fmt::format(kOutputHint, win32::ServiceLogFile(name));
}

// The event sources (in lower case) whose registered message file is the service's program:
// the ones its events come from. Empty when the registry does not say.
std::set<std::string> ServiceEventSources(const std::string& name) {
  std::set<std::string> sources;
  try {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    if (!registry.OpenKeyReadOnly(std::string("\\") + win32::kServicesKey + "\\" + name))
      return sources;
    // ImagePath has to be read now, because the same registry object is moved to the event
    // sources' key just below.
    std::string image = registry.ValueExists("ImagePath") ? registry.ReadString("ImagePath") : "";
    // An image path is often quoted because of spaces, while the message file's path may not be;
    // without quotes the two can be compared.
    std::erase(image, '"');
    if (image.empty() || !registry.OpenKeyReadOnly(std::string("\\") + win32::kEventSourcesKey))
      return sources;
    for (const auto& source : registry.GetKeyNames()) {
      rtl::TRegistry entry;
      entry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
      // A source that cannot be opened or names no message file is passed over, and the search
      // goes on with the next one.
      if (!entry.OpenKeyReadOnly(std::string("\\") + win32::kEventSourcesKey + "\\" + source) ||
          !entry.ValueExists(win32::kEventMessageFileValue)) {
        continue;
      }
      // The program matches only when the image path equals it or continues with a space, so a
      // program "svc" is not taken for "svcd". Names are stored in lower case because ErrorEvents
      // looks them up that way.
      std::string file = entry.ReadString(win32::kEventMessageFileValue);
      // The image path may carry arguments after the program.
      if (!file.empty() && (image == file || image.starts_with(file + " ")))
        sources.insert(common::AsciiLowercase(source));
    }
  } catch (const rtl::Exception&) {
    // A registry that cannot say which sources are the service's gives no event as the cause;
    // the start's own error is reported all the same.
  }
  return sources;
}

// The error events that the service's sources wrote since since, newest first, each as one line
// in format.
std::vector<std::string> ErrorEvents(const std::string& name, std::int64_t since,
                                     const char* format) {
  std::vector<std::string> lines;
  std::set<std::string> sources = ServiceEventSources(name);
  // Without known sources no event could pass the filter below, so the log is not read at all.
  if (sources.empty()) return lines;
  // The query narrows the log by type and time; the choice by source is made in the loop, ignoring
  // case.
  win32::EventLogQuery query;
  query.type = win32::EVENTLOG_ERROR_TYPE;
  query.since = since;
  std::vector<win32::EventRecord> events;
  try {
    events = win32::ReadEventLog(query);
  } catch (const win32::EventLogError&) {
    return lines;  // an unreadable log has no cause to show; the output may still have one
  }
  for (const auto& event : events) {
    if (!sources.count(common::AsciiLowercase(event.source))) continue;
    std::string text = EventDescription(event);
    // Descriptions may span several lines; joining them keeps each event on one line, and the
    // format adds the final newline.
    std::replace(text.begin(), text.end(), '\n', ' ');
    // The format arrives as a parameter, so fmt cannot check it at compile time; a string with
    // other slots would fail only when an event is printed.
    lines.push_back(fmt::format(fmt::runtime(format), event.source, event.event_id, text));
  }
  return lines;
}

// The newest error event that the service's sources wrote since since, as one line.
std::optional<std::string> LastErrorEvent(const std::string& name, std::int64_t since) {
  std::vector<std::string> lines = ErrorEvents(name, since, kEventCause);
  if (lines.empty()) return std::nullopt;
  // Relies on ErrorEvents keeping the newest event first.
  return lines.front();
}

// The last line that is not empty of the service's output file.
std::optional<std::string> LastOutputLine(const std::string& name) {
  // A file that cannot be opened needs no test of its own: the first getline fails, last stays
  // empty and nullopt is returned.
  std::ifstream in(win32::ServiceLogFile(name), std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) {
    // Lines may end in CR LF, and getline removes only the LF. Dropping the CR also lets a line
    // that held nothing else count as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) last = line;
  }
  if (last.empty()) return std::nullopt;
  return fmt::format(kOutputCause, win32::ServiceLogFile(name), last);
}

// Why a start failed, as the service told it: its last error event since the start began, else
// the last line it wrote, else where its (empty) output is.
std::string StartFailureCause(const std::string& name, std::int64_t since) {
  // An event is preferred because its type and source mark it as an error of this service, whereas
  // the last output line may be about anything.
  if (auto event = LastErrorEvent(name, since)) return *event;
  if (auto line = LastOutputLine(name)) return *line;
  return LogHint(name);
}

}  // namespace

// Returns a text for any number, never null, so callers can pass a state straight to a message.
const char* ServiceStateText(unsigned state) {
  for (const auto& s : kStateNames) {
    if (s.state == state) return s.name;
  }
  return "UNKNOWN";
}

int StartServiceWith(const std::string& name, Console& console) {
  // Declared before the service's handle and therefore destroyed after it; the other operations
  // keep this order too.
  Handle manager;
  auto service = Open(name, win32::SERVICE_START | win32::SERVICE_QUERY_STATUS, manager, console);
  if (!service) return 1;
  // Taken before the call: a time taken after it would leave out the events written while the
  // service was starting.
  const auto since = static_cast<std::int64_t>(std::time(nullptr));
  if (!win32::StartService(service->get(), 0, nullptr)) {
    DWORD code = win32::GetLastError();
    // Here no start took place, so looking for a cause in events or output would show something
    // unrelated.
    if (code == win32::ERROR_SERVICE_ALREADY_RUNNING) {
      console.err << fmt::format("ERROR: the service \"{}\" is already running.\n", name);
    } else {
      console.err << fmt::format("ERROR: the service \"{}\" did not start: {}.\n", name,
                                 common::Win32ErrorWithCode(code))
                  << StartFailureCause(name, since);
    }
    return 1;
  }
  console.out << fmt::format("The service \"{}\" is running.\n", name);
  // A service may start with a fault that it reported (a log that cannot be written).
  std::vector<std::string> errors = ErrorEvents(name, since, kEventAtStart);
  // The list is newest first, so walking it backwards prints the events in the order they
  // happened. They do not change the exit code, since the service is running.
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) console.err << *it;
  return 0;
}

int ControlServiceWith(const std::string& name, unsigned control, Console& console) {
  const ControlInfo* info = nullptr;
  for (const auto& c : kControls) {
    if (c.control == control) info = &c;
  }
  // The subcommands pass only controls from kControls; any other number ends here, before the
  // service is opened.
  if (!info) return 1;
  Handle manager;
  // Asks just for the right that this control needs, so a user allowed to pause a service but not
  // to stop it can still pause it.
  DWORD access = win32::SERVICE_QUERY_STATUS |
                 (control == win32::SERVICE_CONTROL_STOP ? win32::SERVICE_STOP
                                                         : win32::SERVICE_PAUSE_CONTINUE);
  auto service = Open(name, access, manager, console);
  if (!service) return 1;
  // Zeroed because the message for a refused control prints its state: if the call leaves it
  // unfilled, the state reads UNKNOWN.
  win32::SERVICE_STATUS status{};
  if (!win32::ControlService(service->get(), control, &status)) {
    DWORD code = win32::GetLastError();
    console.err << fmt::format("ERROR: the service \"{}\" cannot {} now: {}; it is {}.\n", name,
                               info->verb, common::Win32ErrorWithCode(code),
                               ServiceStateText(status.dwCurrentState));
    return 1;
  }
  // The returned bool is not needed, since status holds the last state read and the test below
  // decides by it.
  WaitWhilePending(service->get(), info->pending, status);
  // Comparing with the target covers a wait that ran out, a query that failed and a service that
  // went elsewhere, such as one that stopped when asked to pause.
  if (status.dwCurrentState != info->target) {
    console.err << fmt::format("ERROR: the service \"{}\" did not {}; it is {}.\n", name,
                               info->verb, ServiceStateText(status.dwCurrentState));
    return 1;
  }
  console.out << fmt::format("The service \"{}\" is {}.\n", name, info->done);
  return 0;
}

int QueryServiceWith(const std::string& name, bool json, Console& console) {
  Handle manager;
  auto service = Open(name, win32::SERVICE_QUERY_STATUS, manager, console);
  if (!service) return 1;
  win32::SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!win32::QueryServiceStatusEx(service->get(), win32::SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<win32::LPBYTE>(&s), sizeof s, &needed)) {
    console.err << fmt::format("ERROR: the status of \"{}\" cannot be read: {}.\n", name,
                               common::Win32ErrorWithCode(win32::GetLastError()));
    return 1;
  }
  if (json) {
    // Doubled braces print as single ones. The slots for name and state have no quotes around them
    // because the JSON helpers supply the quotes with the escaped text.
    console.out << fmt::format(
        "{{\"name\": {}, \"state\": {}, \"state_code\": {}, \"pid\": {}, \"controls_accepted\": "
        "{}, "
        "\"win32_exit_code\": {}, \"service_exit_code\": {}, \"check_point\": {}, \"wait_hint\": "
        "{}}}\n",
        common::JsonStringFromLatin1(name), common::JsonString(ServiceStateText(s.dwCurrentState)),
        s.dwCurrentState, s.dwProcessId, s.dwControlsAccepted, s.dwWin32ExitCode,
        s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
    return 0;
  }
  // Each word brings its own leading space, which is why the ACCEPTS line has none after its colon
  // and the dash for no controls is written " -".
  std::string accepts;
  if (s.dwControlsAccepted & win32::SERVICE_ACCEPT_STOP) accepts += " STOPPABLE";
  if (s.dwControlsAccepted & win32::SERVICE_ACCEPT_PAUSE_CONTINUE) accepts += " PAUSABLE";
  if (s.dwControlsAccepted & win32::SERVICE_ACCEPT_SHUTDOWN) accepts += " ACCEPTS_SHUTDOWN";
  console.out << fmt::format("SERVICE_NAME: {}\n", name)
              << fmt::format("        STATE              : {}  {}\n", s.dwCurrentState,
                             ServiceStateText(s.dwCurrentState))
              << fmt::format("        ACCEPTS            :{}\n", accepts.empty() ? " -" : accepts)
              << fmt::format("        PID                : {}\n", s.dwProcessId)
              << fmt::format("        WIN32_EXIT_CODE    : {}  (0x{:x})\n", s.dwWin32ExitCode,
                             s.dwWin32ExitCode)
              << fmt::format("        SERVICE_EXIT_CODE  : {}  (0x{:x})\n",
                             s.dwServiceSpecificExitCode, s.dwServiceSpecificExitCode)
              << fmt::format("        CHECKPOINT         : 0x{:x}\n", s.dwCheckPoint)
              << fmt::format("        WAIT_HINT          : 0x{:x}\n", s.dwWaitHint);
  return 0;
}

int RunServiceWith(const std::string& name, Console& console) {
  Handle manager;
  // One handle serves the start and the later stop control, so both rights are requested now; a
  // user who may start but not stop the service is refused before anything runs.
  auto service =
      Open(name, win32::SERVICE_START | win32::SERVICE_STOP | win32::SERVICE_QUERY_STATUS, manager,
           console);
  if (!service) return 1;
  // Set up before the start, so that a failure here leaves no service running. The optional lets
  // construction happen inside the try while the object lives on for the wait loop.
  std::optional<win32::StopSignals> signals;
  try {
    signals.emplace();
  } catch (const std::system_error&) {
    console.err << "ERROR: no pipe for the signals.\n";
    return 1;
  }

  DWORD pid = 0;
  int result = 0;
  const auto since = static_cast<std::int64_t>(std::time(nullptr));
  if (!win32::StartServiceAttached(service->get(), &pid)) {
    DWORD code = win32::GetLastError();
    console.err << fmt::format("ERROR: the service \"{}\" did not start: {}.\n", name,
                               common::Win32ErrorWithCode(code));
    // Its output came to this terminal; an event may say what the output did not.
    if (auto event = LastErrorEvent(name, since)) console.err << *event;
    result = 1;
  } else {
    console.err << fmt::format("The service \"{}\" is running (process {}); Ctrl-C stops it.\n",
                               name, pid);
  }
  // Decided by pid, not by the start's success: if a failed start still gave a process, its end is
  // awaited, with result already 1.
  if (pid != 0) {
    win32::ChildProcess child(pid);
    // The first Ctrl-C sends the stop control; when the service cannot take it, or at the next
    // Ctrl-C, SIGTERM (which the service takes as a stop as soon as it can), then SIGKILL.
    int interrupts = 0;
    for (;;) {
      // Waits without a time limit and returns either because the process ended or because a stop
      // signal arrived.
      win32::ChildWait waited = child.Wait(win32::INFINITE, &*signals);
      if (waited == win32::ChildWait::kEnded) {
        // A bad exit code can only turn success into failure; an exit code of 0 does not undo a
        // failed start.
        if (child.exit_code() != 0) result = 1;
        if (result == 0) console.err << fmt::format("The service \"{}\" has stopped.\n", name);
        break;
      }
      if (waited != win32::ChildWait::kStopSignal) break;
      ++interrupts;
      win32::SERVICE_STATUS status{};
      // A service that is no longer active has not refused the stop: its process is about to end,
      // so the loop just waits again. GetLastError is consulted only after ControlService has
      // failed.
      if (interrupts == 1 &&
          !win32::ControlService(service->get(), win32::SERVICE_CONTROL_STOP, &status) &&
          win32::GetLastError() != win32::ERROR_SERVICE_NOT_ACTIVE) {
        console.err << fmt::format("The stop control was refused: {}; sending SIGTERM.\n",
                                   common::Win32ErrorWithCode(win32::GetLastError()));
        // Counts the refused control as a step of its own, so SIGTERM goes out at once. After a
        // refusal the second Ctrl-C is therefore step 3 and kills; after an accepted control it is
        // step 2 and sends SIGTERM.
        ++interrupts;
      }
      if (interrupts == 2) child.Signal(win32::ChildSignal::kTerminate);
      if (interrupts >= 3) child.Signal(win32::ChildSignal::kKill);
    }
  }
  return result;
}

void AddServiceCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* service =
      app.add_subcommand("service", "Start, stop, pause, continue, query or run a service");
  service->require_subcommand(1);
  // Shared pointers, because parsing writes to these and the actions read them after this function
  // has returned. One name can serve all subcommands, since exactly one of them is chosen per run.
  auto name = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);

  auto* start =
      service->add_subcommand("start", "Start a service and wait until it runs or has failed");
  start->add_option("NAME", *name, "The service's name")->required();
  // The callback runs during parsing and only records the action, so a later parse error can still
  // prevent it. As chosen is captured by reference, it must outlive the parsing.
  start->callback([&chosen, name] {
    chosen = [name] {
      Console console = StandardConsole();
      return StartServiceWith(*name, console);
    };
  });

  for (const auto& c : kControls) {
    auto* sub = service->add_subcommand(
        c.verb,
        fmt::format("Send the {} control and wait until the service is {}", c.verb, c.done));
    sub->add_option("NAME", *name, "The service's name")->required();
    // Copied so that the nested lambdas hold the number itself and no reference to the loop's
    // variable.
    DWORD control = c.control;
    sub->callback([&chosen, name, control] {
      chosen = [name, control] {
        Console console = StandardConsole();
        return ControlServiceWith(*name, control, console);
      };
    });
  }

  auto* query = service->add_subcommand(
      "query", "Show a service's state, process, check point and wait hint");
  query->add_option("NAME", *name, "The service's name")->required();
  query->add_flag("--json", *json, "Print the status as a JSON object");
  query->callback([&chosen, name, json] {
    // Query is the one action here that leaves the service as it is, and the only one wrapped in
    // ReadingOnly.
    chosen = ReadingOnly([name, json] {
      Console console = StandardConsole();
      return QueryServiceWith(*name, *json, console);
    });
  });

  auto* run = service->add_subcommand(
      "run",
      "Run a service in the foreground, its output on this terminal; Ctrl-C or SIGTERM stops it");
  run->add_option("NAME", *name, "The service's name")->required();
  run->callback([&chosen, name] {
    chosen = [name] {
      Console console = StandardConsole();
      return RunServiceWith(*name, console);
    };
  });
}

}  // namespace orva::admin
