/*
 * Builds a snapshot of one service in steps that each need the one before: the service manager
 * says whether it is installed and in what state, the registry gives its program, and the process
 * id leads to the process and its counters. A failed step leaves its reason in the snapshot and
 * ends the walk early, so the later fields keep their defaults.
 */
#include "admin/service_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "common/win32_error_text.h"
#include "logging/service_counters.h"
#include "win32/process_info.h"
#include "win32/registry.h"

namespace orva::admin {
namespace {

std::string ImagePath(const std::string& name) {
  win32::KeyHandle key;
  std::string path = std::string(win32::kServicesKey) + "\\" + name;
  if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, path.c_str(), 0, win32::KEY_READ, key.Out()) !=
      win32::ERROR_SUCCESS)
    return "";
  char value[4096] = {};
  // One byte less than the zero-filled buffer, so the text is terminated even if the registry
  // value is not.
  win32::DWORD type = 0, size = sizeof value - 1;
  if (win32::RegQueryValueEx(key.get(), "ImagePath", nullptr, &type,
                             reinterpret_cast<win32::LPBYTE>(value),
                             &size) != win32::ERROR_SUCCESS ||
      (type != win32::REG_SZ && type != win32::REG_EXPAND_SZ))
    return "";
  // The program, quoted where its path has blanks; arguments may follow it.
  std::string image(value);
  // For "/a b/c" -d the closing quote is at index 7, so 6 characters from index 1 give /a b/c.
  if (image.starts_with('"')) return image.substr(1, image.find('"', 1) - 1);
  return image.substr(0, image.find(' '));
}

}  // namespace

ServiceState ObserveService(const std::string& name) {
  ServiceState state;
  state.name = name;
  win32::ServiceHandle manager(win32::OpenSCManager(nullptr, nullptr, win32::SC_MANAGER_CONNECT));
  if (!manager.get()) {
    state.error = "the service manager cannot be opened: " +
                  common::Win32ErrorWithCode(win32::GetLastError());
    return state;
  }
  win32::ServiceHandle service(
      win32::OpenService(manager.get(), name.c_str(), win32::SERVICE_QUERY_STATUS));
  if (!service.get()) {
    win32::DWORD code = win32::GetLastError();
    // A service that does not exist is an answer, not a failure: installed stays false and error
    // stays empty.
    if (code != win32::ERROR_SERVICE_DOES_NOT_EXIST)
      state.error = "the service cannot be opened: " + common::Win32ErrorWithCode(code);
    return state;
  }
  state.installed = true;
  state.program = ImagePath(name);
  win32::DWORD needed = 0;
  if (!win32::QueryServiceStatusEx(service.get(), win32::SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<win32::LPBYTE>(&state.status),
                                   sizeof state.status, &needed)) {
    state.error = "its status cannot be read: " + common::Win32ErrorWithCode(win32::GetLastError());
    return state;
  }
  if (!state.Running()) return state;
  auto pid = static_cast<pid_t>(state.status.dwProcessId);
  state.started_at = win32::ProcessStartedAt(pid);
  state.resident_bytes = win32::ProcessResidentBytes(pid);
  state.user = win32::ProcessUser(pid);
  try {
    auto counters = win32::ReadCounterFile(logging::kServiceCountersFile);
    // A file left by an earlier run fails the pid comparison, so its numbers are not shown as this
    // process's.
    if (counters && counters->pid == pid && counters->Live()) state.counters = std::move(counters);
  } catch (const std::exception& e) {
    state.counters_error = e.what();
  }
  return state;
}

}  // namespace orva::admin
