// The Application event log: event sources write records with RegisterEventSource, ReportEvent
// and DeregisterEventSource; the viewer reads them back with ReadEventLog and renders their text
// from the source's message file with FormatEventMessage.
//
// The log is one SQLite database in the machine folder (eventlog.db, owner-only, WAL), so the
// running service and orva-admin share it; each record is one transaction. A log file that this
// process may not write, or whose write permission bits are all cleared (chmod a-w), is read-only:
// ReportEvent then fails with ERROR_ACCESS_DENIED. This is checked at every write, so an
// administrator's chmod takes effect at once, also for a process that has the log open.
//
// What differs from Windows, and why:
// - There is only the Application log, and no remote event log service: a server name must be
//   null, empty, ".", "localhost" or this computer's name (each also with a leading "\\"); any
//   other name fails with RPC_S_SERVER_UNAVAILABLE, as an unreachable server does on Windows.
// - Any non-empty source name may write, registered in the registry or not, as on Windows.
//   Opening a source never touches the log file, so a damaged or read-only log does not keep a
//   program from starting: ReportEvent reports it, and syslog still gets the event.
// - ReportEvent accepts only the six event types below, at most 31839 characters per insertion
//   string, and a user SID only in the standard binary layout (revision 1); anything else is
//   ERROR_INVALID_PARAMETER.
// - The log keeps Windows' size limit and retention, read from the registry at every write
//   (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application, REG_DWORD "MaxSize" in bytes,
//   default 20 MB, rounded up to whole 64 KB; "Retention" in seconds, default 0). An event that
//   would take the log's pages in use past MaxSize first overwrites the oldest events: with
//   Retention 0 as many as needed, with N only those written N seconds ago or earlier, with
//   0xFFFFFFFF none. Where the events that are needed may not be overwritten, ReportEvent fails
//   with ERROR_LOG_FILE_FULL (and syslog still gets the event). Room is made and the event written
//   in one transaction, so writers in several processes keep the limit together. The file grows
//   only while it stays within the limit (a file that grew under a larger limit keeps its size);
//   its write-ahead file comes on top (a writer checkpoints it every 64 pages and cuts it back to
//   256 KB). ReadEventLogInformation says how many events were overwritten, and when last.
// - Failures of the database map to Win32 codes: ERROR_ACCESS_DENIED (read-only or not readable),
//   ERROR_DISK_FULL, ERROR_WRITE_FAULT (other I/O errors), ERROR_BUSY (another process held the
//   log for longer than the busy time-out), ERROR_EVENTLOG_FILE_CORRUPT (not a database).
// - Each accepted event is also sent to syslog (facility LOG_DAEMON, the source as the ident;
//   errors at LOG_ERR, warnings at LOG_WARNING, the rest at LOG_INFO) with its text formatted
//   from the source's message file on one line, or "SOURCE: event id N: "a", "b"" when that
//   fails; also when the log itself refused the event. A worker thread of this layer loads the
//   message file and sends, so a slow or stuck syslog daemon never holds up a caller; while 1000
//   events wait, newer ones are not sent to syslog (they are still in the log). At exit the
//   process waits up to two seconds for the queue to drain. The worker calls openlog with each
//   source name, which then is the ident of the whole process's syslog lines. Nothing is queued
//   while no syslog daemon listens on /dev/log.
// - Handles belong to the machine folder they were opened on: after SetMachineFolder they are
//   invalid (ERROR_INVALID_HANDLE).
//
// Every function is thread-safe; one handle may be used by many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win32/errno_error.h"
#include "win32/sync.h"
#include "win32/types.h"

namespace orva::win32 {

// Event types.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// The codes this layer returns beyond those of types.h and errno_error.h.
inline constexpr DWORD ERROR_EVENTLOG_FILE_CORRUPT = 1500;
inline constexpr DWORD ERROR_LOG_FILE_FULL = 1502;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// The log's limits, values of its own key kEventSourcesKey (see above).
inline constexpr const char* kMaxSizeValue = "MaxSize";
inline constexpr const char* kRetentionValue = "Retention";
inline constexpr std::uint64_t kEventLogSizeUnit = 64 * 1024;
inline constexpr std::uint64_t kDefaultEventLogMaxSize = 20 * 1024 * 1024;
inline constexpr DWORD kEventLogNeverOverwrite = 0xFFFFFFFF;

// The longest insertion string ReportEvent accepts, in characters.
inline constexpr std::size_t kMaxEventStringLength = 31839;

// Where event sources register their message files: one key per source below this one, with the
// value "EventMessageFile" (REG_SZ or REG_EXPAND_SZ; several files separated by ";").
inline constexpr const char* kEventSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr const char* kEventMessageFileValue = "EventMessageFile";
// The log's file in the machine folder.
inline constexpr const char* kEventLogFile = "eventlog.db";

// Null with the last error set when the server is not this machine or the source has no name.
HANDLE RegisterEventSource(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL DeregisterEventSource(HANDLE hEventLog);
// Writes one record. lpStrings holds wNumStrings zero-terminated 8-bit strings (may be null when
// there are none); lpRawData dwDataSize bytes; lpUserSid a binary SID or null.
BOOL ReportEvent(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, void* lpUserSid,
                 WORD wNumStrings, DWORD dwDataSize, const char** lpStrings, void* lpRawData);

// The viewer's side (not Win32 calls).

// One record of the log.
struct EventRecord {
  std::int64_t record_number = 0;   // 1 for the first record ever written, never reused
  std::int64_t time_generated = 0;  // UTC seconds since 1970, when ReportEvent was called
  std::int64_t time_written = 0;    // UTC seconds since 1970, when the record was stored
  std::string source;
  std::string computer;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;  // the insertion strings, 8-bit
  std::string user_sid;              // binary, empty when none was given
  std::string data;                  // the raw data
};

// Which records to read; every filter that is set must match.
struct EventLogQuery {
  std::optional<std::string> source{};  // without regard to case
  std::optional<DWORD> event_id{};
  std::optional<WORD> type{};
  std::optional<std::int64_t> since{};  // time generated at or after, UTC seconds since 1970
  std::optional<std::size_t> limit{};   // at most this many
};

// A log that cannot be read; what() names the file and the reason.
class EventLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The matching records, newest first. A machine without a log has no records (and gets no file).
// Throws EventLogError.
std::vector<EventRecord> ReadEventLog(const EventLogQuery& query);

// The limits in force: MaxSize rounded up to whole 64 KB, Retention in seconds.
struct EventLogLimits {
  std::uint64_t max_size = kDefaultEventLogMaxSize;
  DWORD retention = 0;
};

struct EventLogInformation {
  EventLogLimits limits;
  std::uint64_t file_size = 0;      // the log file's size in bytes; 0 without a log
  std::int64_t overwritten = 0;     // events overwritten to keep the limit, since the log was made
  std::int64_t last_overwrite = 0;  // UTC seconds since 1970 of the last overwrite; 0 when none
};

// The log's limits and what they cost so far. A machine without a log gets no file. Throws
// EventLogError.
EventLogInformation ReadEventLogInformation();

enum class EventMessageStatus {
  kFormatted,       // text holds the formatted message
  kNotRegistered,   // the source has no message file in the registry
  kFileMissing,     // no message file named in the registry exists
  kFileUnreadable,  // a message file exists but cannot be loaded (reason says why)
  kMessageMissing,  // the message files were read but none has the event id
};

struct EventMessage {
  EventMessageStatus status = EventMessageStatus::kNotRegistered;
  std::string text;    // kFormatted: the message with its own CR LF line breaks
  std::string file;    // the message file(s) as registered, expanded
  std::string reason;  // kFileUnreadable: why, e.g. "The file could not be found."
};

// The text of an event as the source's message file words it, the insertion strings in place of
// %1, %2, ...; an insertion the event lacks stays as it is ("%3"). Reads the registry and the
// message file at each call.
EventMessage FormatEventMessage(const std::string& source, DWORD event_id,
                                const std::vector<std::string>& strings);

// The display name of an event type ("Error", "Warning", "Information", "Audit Success",
// "Audit Failure", "Success"), or empty for another value.
const char* EventTypeName(WORD type);

}  // namespace orva::win32
