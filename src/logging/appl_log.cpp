#include "logging/appl_log.h"

#include <fmt/format.h>

#include <iterator>

#include "common/win32_error_text.h"
#include "rtl/exceptions.h"
#include "rtl/registry.h"
#include "rtl/sysutils.h"
#include "win32/eventlog.h"

namespace orva::logging {
namespace {

// The Win32 event type written for each EventLogType, by its value.
constexpr win32::WORD kWin32EventTypes[] = {
    win32::EVENTLOG_ERROR_TYPE,        // eltError
    win32::EVENTLOG_WARNING_TYPE,      // eltWarning
    win32::EVENTLOG_INFORMATION_TYPE,  // eltInformation
    win32::EVENTLOG_AUDIT_SUCCESS,     // eltAuditSuccess
    win32::EVENTLOG_AUDIT_FAILURE,     // eltAuditFailure
};

// The program's file name without folder and without the text from its last ".".
std::string ProgramFileStem() {
  std::string name = rtl::ProgramFileName();
  name.erase(0, name.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// Gives the source a message file unless it has one; always on the local machine, as only the
// local registry can name a file this machine can read.
void RegisterSource(const std::string& SourceName) {
  rtl::TRegistry registry;
  registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
  try {
    if (registry.OpenKey(std::string(win32::kEventSourcesKey) + "\\" + SourceName, true)) {
      if (!registry.ValueExists(win32::kEventMessageFileValue)) {
        registry.WriteString(win32::kEventMessageFileValue, rtl::ProgramFileName());
      }
      registry.CloseKey();
    }
  } catch (const rtl::ERegistryException&) {
    // A source without its message file still logs; the viewer then shows the bare strings.
  } catch (const rtl::EWin32Error&) {
    // Likewise.
  }
}

}  // namespace

std::unique_ptr<TWCEventLog> EventLog;

TTarrApplLog::TTarrApplLog(const std::string& ServerName, const std::string& SourceName)
    : ServerName(ServerName), SourceName(SourceName.empty() ? ProgramFileStem() : SourceName) {
  RegisterSource(this->SourceName);
}

TTarrApplLogWriter::TTarrApplLogWriter(const std::string& ServerName, const std::string& SourceName)
    : TTarrApplLog(ServerName, SourceName) {
  Handle = win32::RegisterEventSource(this->ServerName.empty() ? nullptr : this->ServerName.c_str(),
                                      this->SourceName.c_str());
  if (!Handle) {
    auto error = static_cast<int>(win32::GetLastError());
    throw rtl::Exception(fmt::format(kCannotRegister, error, common::Win32ErrorText(error)));
  }
}

TTarrApplLogWriter::~TTarrApplLogWriter() {
  if (Handle) win32::DeregisterEventSource(Handle);
}

bool TTarrApplLogWriter::Write(EventLogType EventType, std::uint16_t Category,
                               std::uint32_t EventId, const std::vector<std::string>* Strings,
                               const void* RawData, std::uint32_t DataSize) {
  if (!Handle) throw rtl::Exception(kHandleIsZero);
  if (EventType >= std::size(kWin32EventTypes)) {
    throw rtl::Exception(fmt::format(kInvalidEventLogType, static_cast<int>(EventType)));
  }
  // Copies of the caller's strings, so the call never depends on what the caller does next;
  // both vectors are released when the scope ends, also when ReportEvent raised.
  std::vector<std::string> copies;
  std::vector<const char*> pointers;
  if (Strings) {
    copies = *Strings;
    for (const auto& s : copies) pointers.push_back(s.c_str());
  }
  auto count = static_cast<win32::WORD>(pointers.size());
  // ReportEvent only reads the raw data.
  return win32::ReportEvent(Handle, kWin32EventTypes[EventType], Category, EventId, nullptr, count,
                            DataSize, pointers.empty() ? nullptr : pointers.data(),
                            const_cast<void*>(RawData)) != win32::FALSE;
}

bool TTarrApplLogWriter::Write(EventLogType EventType, std::uint16_t Category,
                               std::uint32_t EventId) {
  return Write(EventType, Category, EventId, nullptr, nullptr, 0);
}

bool TTarrApplLogWriter::Write(EventLogType EventType, std::uint16_t Category,
                               std::uint32_t EventId, const std::vector<std::string>& Strings) {
  return Write(EventType, Category, EventId, &Strings, nullptr, 0);
}

bool TTarrApplLogWriter::Write(EventLogType EventType, std::uint16_t Category,
                               std::uint32_t EventId, const std::string& Text) {
  std::vector<std::string> strings{Text};
  return Write(EventType, Category, EventId, &strings, nullptr, 0);
}

bool TWCEventLog::Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId) {
  return Write(EventType, Category, EventId);
}

bool TWCEventLog::Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
                      const std::string& S1) {
  return Write(EventType, Category, EventId, std::vector<std::string>{S1});
}

bool TWCEventLog::Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
                      const std::string& S1, const std::string& S2) {
  return Write(EventType, Category, EventId, std::vector<std::string>{S1, S2});
}

bool TWCEventLog::Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
                      const std::string& S1, const std::string& S2, const std::string& S3) {
  return Write(EventType, Category, EventId, std::vector<std::string>{S1, S2, S3});
}

}  // namespace orva::logging
