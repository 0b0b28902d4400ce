// Sessions: DAPIStart, DAPIWrite, DAPIEnd, and the error reports they return.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/ascii_case.h"
#include "exchange/dapi/dapi_common.h"

// What a DAPI_HANDLE points to; C callers see only an incomplete type. It keeps no connection or
// transaction: each write goes through Directory::Apply on its own.
struct DAPI_SESSION {
  std::string container;  // the distinguished name the session writes into
};

namespace orva::exchange::dapi {
namespace {

// A value chain longer than this is taken for a loop.
constexpr int kMaxValuesPerAttribute = 10000;

// Without memory for a report, this one still says that the call failed; it is never freed.
DAPI_EVENT out_of_memory_report{kNotEnoughMemory, nullptr, nullptr};

// An error report in memory that DAPIFreeMemory releases (malloc: the caller may be C).
DAPI_EVENT* Report(std::uint32_t code, const std::string& message) {
  // calloc leaves pNextEvent null, which ends the chain for DAPIFreeMemory.
  auto* event = static_cast<DAPI_EVENT*>(std::calloc(1, sizeof(DAPI_EVENT)));
  if (!event) return &out_of_memory_report;
  event->dwDAPIError = code;
  // If strdup finds no memory the message stays null, and the report still carries its code.
  event->pszMessage = strdup(message.c_str());
  return event;
}

// Runs f; null when it succeeded, else the report of what it threw.
template <typename F>
DAPI_EVENT* Reported(F&& f) noexcept {
  // The text has to outlive the exception. CodeOf hands back only a number, so the inner handler
  // copies what() out here and rethrows for CodeOf to choose the code.
  std::string message;
  std::uint32_t code = CodeOf([&]() -> std::uint32_t {
    try {
      f();
      return 0;
    } catch (const std::exception& e) {
      message = e.what();
      throw;
    }
  });
  if (code == 0) return nullptr;
  return Report(code, message);
}

// Runs before an element is read. A null array is accepted only with a count of 0.
void CheckEntry(const DAPI_ENTRY* entry, std::uint32_t form, const char* what) {
  if (!entry || entry->ulEvalTag != form || (entry->unAttributes > 0 && !entry->rgEntryValues))
    InvalidParameter(std::string("the ") + what + " entry is not valid");
}

DirectoryChange WriteChange(const DAPI_SESSION& session, std::uint32_t flags,
                            const DAPI_ENTRY* names, const DAPI_ENTRY* values) {
  CheckEntry(names, DAPI_TEXT_NAMES, "names");
  CheckEntry(values, DAPI_VALUE_LIST, "values");
  // Names and values are paired by index, so each name needs a value element; surplus values are
  // not read.
  if (values->unAttributes < names->unAttributes)
    InvalidParameter("there are fewer values than names");
  DirectoryChange change;
  change.container = session.container;
  // Only the top four bits choose the mode: 0x20000001 is still a create, while 0 falls to the
  // default and is refused.
  switch (flags & DAPI_WRITE_MODE_MASK) {
    case DAPI_WRITE_CREATE:
      change.mode = DirectoryWriteMode::kCreate;
      break;
    case DAPI_WRITE_UPDATE:
      change.mode = DirectoryWriteMode::kModifyOrCreate;
      break;
    case DAPI_WRITE_DELETE:
      change.mode = DirectoryWriteMode::kDelete;
      break;
    default:
      InvalidParameter("the write mode is not valid");
  }
  for (std::uint32_t i = 0; i < names->unAttributes; ++i) {
    std::string name = ValueText(names->rgEntryValues[i]);
    const ATT_VALUE& first = values->rgEntryValues[i];
    // Class and name go into their own fields because Directory::Apply refuses them as attributes.
    // Only the first value of their chain is read, and when both Directory Name and Common-Name
    // are listed the later one wins.
    if (common::SameNoCase(name, kObjClass)) {
      change.object_class = ValueText(first);
    } else if (common::SameNoCase(name, kDirectoryName) || common::SameNoCase(name, kCommonName)) {
      change.name = ValueText(first);
    } else {
      DirectoryAttribute attribute{name, {}};
      int count = 0;
      for (const ATT_VALUE* v = &first; v; v = v->pNextValue) {
        // 10000 values pass and the next one throws; a chain linked back to itself would otherwise
        // never end.
        if (++count > kMaxValuesPerAttribute) InvalidParameter("the values of " + name + " loop");
        DirectoryValue value = ToDirectoryValue(*v);
        // The marker is skipped, not stored. A lone "~del" therefore leaves an attribute with no
        // values, which Directory::Apply takes as a removal. The match is exact in case and
        // applies to text only.
        if (value.type == DirectoryValueType::kText && value.data == DAPI_CLEAR_VALUE) continue;
        attribute.values.push_back(std::move(value));
      }
      change.attributes.push_back(std::move(attribute));
    }
  }
  // Tested after the loop because the naming attributes may stand anywhere in the list.
  if (change.name.empty()) InvalidParameter("the object has no Directory Name");
  if (change.object_class.empty()) InvalidParameter("the object has no Obj-Class");
  return change;
}

}  // namespace
}  // namespace orva::exchange::dapi

using namespace orva::exchange;
using namespace orva::exchange::dapi;

extern "C" DAPI_EVENT* DAPIStart(DAPI_HANDLE* session, const DAPI_PARMS* parms) {
  return Reported([&] {
    if (!session) InvalidParameter("no place for the session handle");
    *session = nullptr;
    if (!parms || parms->dwDAPISignature != DAPI_SIGNATURE || !parms->pszBasePoint)
      InvalidParameter("the session block is not valid");
    RequireServer(parms->pszDSAName);
    // The two parts are joined with nothing between them, so pszContainer brings its own slash:
    // "/o=ORG/ou=SITE" and "/cn=Configuration".
    std::string container =
        std::string(parms->pszBasePoint) + (parms->pszContainer ? parms->pszContainer : "");
    if (!Directory::Find(container))
      throw DirectoryError(kDirectoryNoSuchObject, "there is no container " + container);
    // The handle owns the session until DAPIEnd takes it back.
    *session = std::make_unique<DAPI_SESSION>(DAPI_SESSION{container}).release();
  });
}

extern "C" DAPI_EVENT* DAPIWrite(DAPI_HANDLE session, uint32_t flags, const DAPI_ENTRY* pAttributes,
                                 const DAPI_ENTRY* pValues, uint32_t* change_number, void** account,
                                 char** password) {
  // The outputs are cleared before anything can fail, so a failed write leaves 0 and nulls behind.
  if (change_number) *change_number = 0;
  if (account) *account = nullptr;
  if (password) *password = nullptr;
  return Reported([&] {
    if (!session) InvalidParameter("no session");
    // WriteChange reads the whole block before Apply starts, so a malformed entry is refused
    // without opening a transaction.
    std::int64_t usn = Directory::Apply(WriteChange(*session, flags, pAttributes, pValues));
    // The directory counts in 64 bits; the caller gets the low 32.
    if (change_number) *change_number = static_cast<std::uint32_t>(usn);
  });
}

extern "C" void DAPIEnd(DAPI_HANDLE* session) {
  if (!session) return;
  // Deletes the session when the function returns, after the caller's handle is null. A handle
  // that is already null is accepted.
  std::unique_ptr<DAPI_SESSION> owned(*session);
  *session = nullptr;
}

extern "C" void DAPIFreeMemory(void* memory) {
  auto* event = static_cast<DAPI_EVENT*>(memory);
  // Stops at the static report, which did not come from malloc. The next pointer is read before
  // its event is freed.
  while (event && event != &out_of_memory_report) {
    DAPI_EVENT* next = event->pNextEvent;
    std::free(event->pszMessage);
    std::free(event);
    event = next;
  }
}
