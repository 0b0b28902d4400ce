/*
 * Walks a mailbox's occurrences through automation-style objects and turns store failures into
 * EOleException. Logon checks the server and keeps the mailbox it found; GetDefaultFolder hands
 * that mailbox's alias to a Folder, which makes Messages from it. The filter has to be filled
 * before the first walk, because At reads the window then and keeps it for the collection's life.
 * GetFirst, GetNext, GetPrevious and Item all go through At, which alone moves position_. The
 * appointments share the window and convert their texts to the code page when asked.
 */
#include "exchange/cdo.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/ascii_case.h"
#include "exchange/ansi_text.h"
#include "win32/accounts.h"

namespace orva::exchange::cdo {

namespace {

constexpr const char* kUnknownUser = "Unknown";

struct MapiName {
  HRESULT code;
  const char* name;
};
constexpr MapiName kMapiNames[] = {
    {MAPI_E_CALL_FAILED, "MAPI_E_CALL_FAILED"},         {MAPI_E_NOT_FOUND, "MAPI_E_NOT_FOUND"},
    {MAPI_E_LOGON_FAILED, "MAPI_E_LOGON_FAILED"},       {MAPI_E_TOO_BIG, "MAPI_E_TOO_BIG"},
    {MAPI_E_NOT_INITIALIZED, "MAPI_E_NOT_INITIALIZED"},
};

const char* NameOf(HRESULT code) {
  for (const auto& m : kMapiNames) {
    if (m.code == code) return m.name;
  }
  return "MAPI_E_UNKNOWN";
}

bool IsThisMachine(std::string_view server) {
  return server == "127.0.0.1" || common::SameNoCase(server, "localhost") ||
         common::SameNoCase(server, win32::ComputerName());
}

}  // namespace

// The cast to unsigned matters: an HRESULT failure is negative and would print with a minus sign.
// MAPI_E_NOT_FOUND gives "MAPI_E_NOT_FOUND (0x8004010F): ...".
EOleException::EOleException(HRESULT code, const std::string& what)
    : rtl::Exception(
          fmt::format("{} (0x{:08X}): {}", NameOf(code), static_cast<std::uint32_t>(code), what)),
      code_(code) {}

// Holds a share of the window, so an appointment stays usable after its Messages is gone. The
// index is not checked here; At passes only indexes below the window's size.
AppointmentItem::AppointmentItem(std::shared_ptr<const OccurrenceWindow> window, std::size_t index,
                                 AnsiCodePage code_page)
    : window_(std::move(window)), index_(index), code_page_(code_page) {}

common::TDateTime AppointmentItem::StartTime() const { return window_->start(index_); }
common::TDateTime AppointmentItem::EndTime() const { return window_->end(index_); }
bool AppointmentItem::AllDayEvent() const { return window_->all_day(index_); }
std::string AppointmentItem::Subject() const {
  return ToAnsiCodePage(window_->subject(index_), code_page_);
}
std::string AppointmentItem::Location() const {
  return ToAnsiCodePage(window_->location(index_), code_page_);
}
std::string AppointmentItem::Text() const {
  return ToAnsiCodePage(window_->text(index_), code_page_);
}

void MessageFilter::SetField(std::uint32_t tag, double value) {
  if (tag == CdoPR_START_DATE) {
    starts_before = value;
  } else if (tag == CdoPR_END_DATE) {
    ends_after = value;
  } else {
    throw EOleException(MAPI_E_NOT_FOUND, fmt::format("the filter has no field 0x{:08X}", tag));
  }
}

Messages::Messages(std::string alias) : alias_(std::move(alias)) {}

std::unique_ptr<AppointmentItem> Messages::At(std::int64_t index) {
  // Read once: a filter field set after this has no effect on the collection. If the read throws,
  // window_ stays null and the next walk tries again.
  if (!window_) {
    if (!filter_.starts_before || !filter_.ends_after) {
      throw EOleException(MAPI_E_TOO_BIG, "the messages of a calendar need a window of days");
    }
    try {
      window_ = InformationStore::Window(alias_, *filter_.ends_after, *filter_.starts_before);
      code_page_ = MachineAnsiCodePage();
    } catch (const StoreError& e) {
      throw EOleException(MAPI_E_NOT_FOUND, e.what());
    }
  }
  // Both ends park position_ one step outside the window, so that turning round works. With 3
  // appointments, running off the end leaves 3 and GetPrevious then reaches index 2; running off
  // the start leaves -1 and GetNext reaches index 0.
  if (index < 0) {
    position_ = -1;
    return nullptr;
  }
  if (index >= static_cast<std::int64_t>(window_->size())) {
    position_ = static_cast<std::int64_t>(window_->size());
    return nullptr;
  }
  position_ = index;
  return std::make_unique<AppointmentItem>(window_, static_cast<std::size_t>(index), code_page_);
}

std::vector<LeftOutEvent> Messages::LeftOutToReport() const {
  // The claim comes last, so that it is made only when there is something to report.
  if (!window_ || window_->left_out().empty() || !window_->ClaimLeftOutReport()) return {};
  return window_->left_out();
}

std::unique_ptr<AppointmentItem> Messages::GetFirst() { return At(0); }
std::unique_ptr<AppointmentItem> Messages::Item(std::int64_t index) {
  // Positions below 1 become -1 without a subtraction, which could overflow for the smallest
  // index.
  return At(index < 1 ? -1 : index - 1);
}
std::unique_ptr<AppointmentItem> Messages::GetNext() { return At(position_ + 1); }
std::unique_ptr<AppointmentItem> Messages::GetPrevious() { return At(position_ - 1); }

std::string AddressEntry::Field(std::uint32_t tag) const {
  if (tag != PR_EMS_AB_ASSOC_NT_ACCOUNT) {
    throw EOleException(MAPI_E_NOT_FOUND,
                        fmt::format("the address entry has no field 0x{:08X}", tag));
  }
  // Every page asks for it: two digits per byte, without a formatting call each.
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * sid_.size());
  // Unsigned bytes keep the shift from giving a negative index into kDigits. The byte 0x1F becomes
  // "1F".
  for (unsigned char byte : sid_) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

void Session::Logon(const std::optional<std::string>&, const std::optional<std::string>&, bool,
                    bool, std::intptr_t, bool, const std::string& ProfileInfo) {
  auto line_end = ProfileInfo.find("\r\n");
  std::string server = ProfileInfo.substr(0, line_end);
  // "localhost\r\nsales" splits into the server "localhost" and the mailbox "sales". Without a CR
  // LF the whole text is the server and the mailbox is empty.
  std::string mailbox = line_end == std::string::npos ? "" : ProfileInfo.substr(line_end + 2);
  if (!IsThisMachine(server)) {
    throw EOleException(MAPI_E_LOGON_FAILED, "the server " + server + " is not this machine's");
  }
  try {
    mailbox_ = InformationStore::FindMailbox(mailbox);
  } catch (const StoreError& e) {
    throw EOleException(MAPI_E_LOGON_FAILED, e.what());
  }
  // Set even when no mailbox was found: logged on with an empty mailbox_ is the state in which
  // CurrentUser answers "Unknown" and GetDefaultFolder raises MAPI_E_NOT_FOUND.
  logged_on_ = true;
}

void Session::Logoff() {
  logged_on_ = false;
  mailbox_.reset();
}

AddressEntry Session::CurrentUser() const {
  if (!logged_on_) throw EOleException(MAPI_E_NOT_INITIALIZED, "the session is not logged on");
  if (!mailbox_) return AddressEntry(kUnknownUser, "");
  return AddressEntry(mailbox_->display_name.empty() ? mailbox_->alias : mailbox_->display_name,
                      mailbox_->sid);
}

std::unique_ptr<Folder> Session::GetDefaultFolder(int FolderType) const {
  if (!logged_on_) throw EOleException(MAPI_E_NOT_INITIALIZED, "the session is not logged on");
  if (FolderType != CdoDefaultFolderCalendar || !mailbox_) {
    throw EOleException(MAPI_E_NOT_FOUND, fmt::format("no default folder {} here", FolderType));
  }
  return std::make_unique<Folder>(mailbox_->alias);
}

}  // namespace orva::exchange::cdo
