#include "installer/directory_lookup.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/win32_error_text.h"
#include "installer/dapi_library.h"
#include "installer/kestrin_texts.h"
#include "installer/temp_file.h"

namespace orva::installer {
namespace {

constexpr std::uint32_t kExportFlags = 0x00030E20;

// An export file's text, read line by line as a stream of kTextBuffer-byte reads would: a line
// of at most kMaxText characters with its line feed (the last line may have none), the line end
// dropped. A longer line is refused and its first kTextBuffer characters are gone.
class ExportLines {
 public:
  // False when path cannot be opened or read; not through a link put where the file should be.
  bool Read(const std::string& path) {
    win32::KernelHandle file(win32::CreateFile(
        path.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE,
        nullptr, win32::OPEN_EXISTING, win32::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return false;
    char buffer[8192];
    for (;;) {
      win32::DWORD got = 0;
      if (!win32::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return false;
      if (got == 0) return true;
      text_.append(buffer, got);
    }
  }

  // False at the end of the text or for a longer line (*too_long).
  bool Next(std::string* line, bool* too_long) {
    *too_long = false;
    if (position_ >= text_.size()) return false;
    std::size_t start = position_;
    std::size_t feed = text_.find('\n', start);
    std::size_t length = 0;
    if (feed != std::string::npos && feed - start < kMaxText) {
      length = feed - start;
      position_ = feed + 1;
    } else {
      length = std::min(kMaxText, text_.size() - start);
      position_ += length;
      // Without a line feed the line ends here only when the text or the line does.
      if (position_ < text_.size() && text_[position_++] != '\n') {
        *too_long = true;
        return false;
      }
    }
    if (length > 0 && text_[start + length - 1] == '\r') --length;
    line->assign(text_, start, length);
    return true;
  }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

// Exports the objects of class_name into a new temporary file and reads its second line: the
// first object's Obj-Class and Obj-Dist-Name. On failure *code is the export's code, or 1.
bool FirstObject(const char* class_name, std::string* line, std::string* reason,
                 std::uint32_t* code) {
  *code = 1;
  TempFile file(kLookupFilePrefix);
  if (!file.ok()) {
    *reason = "a temporary file cannot be made in " + TempFolder() + ": " +
              common::Win32ErrorText(static_cast<int>(file.error())) + " (" +
              std::to_string(file.error()) + ")";
    return false;
  }
  if (std::uint32_t rc = ExportObjects(class_name, file.path().c_str()); rc != 0) {
    *reason = std::string("the export of the ") + class_name +
              " objects failed: " + common::Win32ErrorText(static_cast<int>(rc)) + " (" +
              std::to_string(rc) + ")";
    *code = rc;
    return false;
  }
  ExportLines in;
  if (!in.Read(file.path())) {
    *reason = "the export file " + file.path() + " cannot be opened";
    return false;
  }
  bool too_long = false;
  if (!in.Next(line, &too_long) || !in.Next(line, &too_long)) {
    *reason = too_long ? std::string("a line of the export is longer than ") +
                             std::to_string(kMaxText) + " characters"
                       : std::string("the directory has no ") + class_name + " object";
    return false;
  }
  return true;
}

}  // namespace

std::uint32_t ExportObjects(const char* class_name, const char* file_name) {
  const DapiFunctions* dapi = Dapi();
  if (!dapi) return 1;
  ATT_VALUE names[3] = {};
  names[0] = {DAPI_STRING8, {.pszA = "Obj-Class"}, 9, nullptr};
  names[1] = {DAPI_STRING8, {.pszA = "Obj-Dist-Name"}, 13, nullptr};
  DAPI_ENTRY attributes{2, DAPI_TEXT_NAMES, names};
  const char* classes[] = {class_name, nullptr};
  BEXPORT_PARMS parms{};
  parms.dwDAPISignature = DAPI_SIGNATURE;
  parms.dwFlags = kExportFlags;
  parms.pszExportFile = file_name;
  parms.pszDSAName = nullptr;  // the directory of this machine
  parms.pszBasePoint = "";
  parms.pAttributes = &attributes;
  parms.rgpszClasses = classes;
  return dapi->BatchExport(&parms);
}

std::uint32_t ReadSiteAndServer(KestrinState* state, std::string* reason) {
  std::string line;
  std::uint32_t code = 1;
  if (!FirstObject(kSiteClass, &line, reason, &code)) return code;
  std::size_t comma = line.rfind(',');
  if (comma == std::string::npos || comma + 1 == line.size()) {
    *reason = "the site's line of the export has no distinguished name: " + line;
    return 1;
  }
  state->SiteDN = line.substr(comma + 1);
  if (state->Verbose) std::printf(kOrganizationName, state->SiteDN.c_str());

  if (!FirstObject(kServerClass, &line, reason, &code)) return code;
  std::size_t equals = line.rfind('=');
  if (equals == std::string::npos || equals + 1 == line.size()) {
    *reason = "the server's line of the export has no name: " + line;
    return 1;
  }
  state->ExchangeServerName = line.substr(equals + 1);
  if (state->Verbose) std::printf(kServerName, state->ExchangeServerName.c_str());

  char gateway[kTextBuffer];
  int length = std::snprintf(gateway, sizeof gateway, kGatewayNameFormat, kProductName,
                             state->ExchangeServerName.c_str());
  if (length < 0 || static_cast<std::size_t>(length) > kMaxText) {
    *reason = "the server's name is too long for the gateway's name";
    return 1;
  }
  state->GatewayName = gateway;
  return 0;
}

bool ObjectExists(const char* class_name, const std::string& dn) {
  TempFile file(kLookupFilePrefix);
  if (!file.ok() || ExportObjects(class_name, file.path().c_str()) != 0) return false;
  ExportLines in;
  if (!in.Read(file.path())) return false;
  // Each line after the header is "CLASS,DN"; a line too long for the buffer holds no name we
  // look for.
  const std::string tail = "," + dn;
  std::string line;
  bool too_long = false;
  while (in.Next(&line, &too_long) || too_long) {
    if (line.size() >= tail.size() &&
        strncasecmp(line.c_str() + line.size() - tail.size(), tail.c_str(), tail.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace orva::installer
