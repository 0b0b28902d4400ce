// CDO, the automation library through which the service reads a mailbox's calendar, as the
// service uses it: a session that logs on to a mailbox of the information store, its current
// user, the default calendar folder and its messages, filtered to a window of days and walked
// in order.
//
// The collection is the window's occurrences (recurrences expanded in the machine's local time
// zone), ascending by start, then end, then a stable id; it is read once when it is first walked,
// so reaching item N costs nothing per item. Texts reach the caller as 8-bit text in the machine's
// ANSI code page. Failures are automation errors (EOleException) naming the MAPI code.
//
// Thread-safety: each object belongs to the thread that made it; sessions of different threads
// run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/date_time_text.h"
#include "exchange/ansi_text.h"
#include "exchange/information_store.h"
#include "rtl/exceptions.h"

namespace orva::exchange::cdo {

using HRESULT = std::int32_t;

inline constexpr HRESULT MAPI_E_CALL_FAILED = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010F);
inline constexpr HRESULT MAPI_E_LOGON_FAILED = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT MAPI_E_TOO_BIG = static_cast<HRESULT>(0x80040305);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605);

// MAPI property tags the service uses.
inline constexpr std::uint32_t CdoPR_START_DATE = 0x00600040;
inline constexpr std::uint32_t CdoPR_END_DATE = 0x00610040;
inline constexpr std::uint32_t PR_EMS_AB_ASSOC_NT_ACCOUNT = 0x80270102;
inline constexpr int CdoDefaultFolderCalendar = 0;

// The version this library reports: the interface level the service checks for.
inline constexpr const char* kCdoVersion = "1.21";

// An automation error: "MAPI_E_NAME (0xXXXXXXXX): what failed".
class EOleException : public rtl::Exception {
 public:
  EOleException(HRESULT code, const std::string& what);
  HRESULT ErrorCode() const { return code_; }
  const char* ClassName() const override { return "EOleException"; }

 private:
  HRESULT code_;
};

class AppointmentItem {
 public:
  AppointmentItem(std::shared_ptr<const OccurrenceWindow> window, std::size_t index,
                  AnsiCodePage code_page);
  common::TDateTime StartTime() const;  // local OLE date
  common::TDateTime EndTime() const;
  bool AllDayEvent() const;
  std::string Subject() const;  // ANSI code page
  std::string Location() const;
  std::string Text() const;

 private:
  std::shared_ptr<const OccurrenceWindow> window_;
  std::size_t index_;
  AnsiCodePage code_page_;
};

class MessageFilter {
 public:
  // Fields(tag) = value: CdoPR_START_DATE is the window's end (appointments that start before
  // it), CdoPR_END_DATE its start (appointments that end after it), both local OLE dates.
  // Any other tag raises MAPI_E_NOT_FOUND.
  void SetField(std::uint32_t tag, double value);

  std::optional<double> starts_before;
  std::optional<double> ends_after;
};

class Messages {
 public:
  explicit Messages(std::string alias);
  MessageFilter& Filter() { return filter_; }
  // The first, next or previous appointment; none at either end. Walking a collection whose
  // filter lacks either field raises MAPI_E_TOO_BIG: a recurring calendar has no end.
  std::unique_ptr<AppointmentItem> GetFirst();
  std::unique_ptr<AppointmentItem> GetNext();
  std::unique_ptr<AppointmentItem> GetPrevious();
  // The appointment at a position counted from 1, as CDO's collections count, reached at once;
  // none past either end. GetNext and GetPrevious go on from it.
  std::unique_ptr<AppointmentItem> Item(std::int64_t index);
  // The events the collection's window left out, to the first collection that asks of all that
  // share the window (so that they are reported once per window); none before the first walk.
  std::vector<LeftOutEvent> LeftOutToReport() const;

 private:
  std::unique_ptr<AppointmentItem> At(std::int64_t index);
  std::string alias_;
  MessageFilter filter_;
  std::shared_ptr<const OccurrenceWindow> window_;
  AnsiCodePage code_page_ = AnsiCodePage::kIso8859_1;  // the machine's, read with the window
  std::int64_t position_ = -1;
};

class Folder {
 public:
  explicit Folder(std::string alias) : alias_(std::move(alias)) {}
  std::unique_ptr<cdo::Messages> Messages() const {
    return std::make_unique<cdo::Messages>(alias_);
  }

 private:
  std::string alias_;
};

class AddressEntry {
 public:
  AddressEntry(std::string name, std::string sid) : name_(std::move(name)), sid_(std::move(sid)) {}
  // The mailbox's display name (its alias when it has none), or "Unknown" when the logon
  // reached no mailbox.
  const std::string& Name() const { return name_; }
  // Fields(tag).Value: PR_EMS_AB_ASSOC_NT_ACCOUNT gives the associated account's identifier,
  // two upper-case hexadecimal digits per byte. Any other tag raises MAPI_E_NOT_FOUND.
  std::string Field(std::uint32_t tag) const;

 private:
  std::string name_;
  std::string sid_;  // binary
};

class Session {
 public:
  Session() = default;
  // ProfileInfo is the server, CR LF and the mailbox. The server must be this machine
  // ("127.0.0.1", "localhost" or its name), else MAPI_E_LOGON_FAILED; a store that cannot be
  // opened raises MAPI_E_LOGON_FAILED too. An unknown mailbox logs on to nothing: CurrentUser is
  // then "Unknown". The profile arguments, the dialog and the parent window are not used here.
  void Logon(const std::optional<std::string>& ProfileName,
             const std::optional<std::string>& ProfilePassword, bool ShowDialog, bool NewSession,
             std::intptr_t ParentWindow, bool NoMail, const std::string& ProfileInfo);
  void Logoff();
  // Raises MAPI_E_NOT_INITIALIZED before Logon.
  AddressEntry CurrentUser() const;
  // CdoDefaultFolderCalendar only; raises MAPI_E_NOT_FOUND for an unknown mailbox.
  std::unique_ptr<Folder> GetDefaultFolder(int FolderType) const;
  std::string Version() const { return kCdoVersion; }

 private:
  bool logged_on_ = false;
  std::optional<exchange::Mailbox> mailbox_;
};

}  // namespace orva::exchange::cdo
