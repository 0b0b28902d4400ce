#include "win32/event_message_file.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "common/win32_error_text.h"
#include "win32/registry.h"
#include "win32/resource.h"

namespace orva::win32::eventlog_detail {
namespace {

// FormatMessage reads as many inserts as the message names, up to %99.
constexpr std::size_t kMaxInserts = 99;

// Reasons for the loader's codes that the system message table has no text for.
struct LoadFailure {
  DWORD code;
  const char* reason;
};
constexpr LoadFailure kLoadFailures[] = {
    {ERROR_BAD_EXE_FORMAT, "It is neither an ELF nor a PE program file."},
};

std::string LoadFailureReason(DWORD code) {
  if (const char* text = common::SystemMessageText(code)) return text;
  for (const auto& f : kLoadFailures) {
    if (f.code == code) return f.reason;
  }
  return "Win32 error " + std::to_string(code) + ".";
}

// %NAME% from the environment; a name that is not set stays as it is, as on Windows.
std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto open = text.find('%');
    auto close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out += value;
      text.remove_prefix(close + 1);
    } else {
      // The closing "%" may open the next reference.
      out.append(text.substr(open, close - open));
      text.remove_prefix(close);
    }
  }
  out.append(text);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "%1" .. "%99": an insert the event lacks is shown as it stands in the message.
const std::array<std::string, kMaxInserts>& Placeholders() {
  static const auto placeholders = [] {
    std::array<std::string, kMaxInserts> p;
    for (std::size_t i = 0; i < kMaxInserts; ++i) p[i] = "%" + std::to_string(i + 1);
    return p;
  }();
  return placeholders;
}

// Frees a module at the end of a scope.
class ModuleScope {
 public:
  explicit ModuleScope(HMODULE module) : module_(module) {}
  ~ModuleScope() { FreeLibrary(module_); }
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;

 private:
  HMODULE module_;
};

// The message's text, or none with the last error of FormatMessage.
std::optional<std::string> FormatFromModule(HMODULE module, DWORD event_id,
                                            const std::vector<std::string>& strings) {
  std::array<const char*, kMaxInserts> arguments;
  for (std::size_t i = 0; i < kMaxInserts; ++i) {
    arguments[i] = i < strings.size() ? strings[i].c_str() : Placeholders()[i].c_str();
  }
  char* buffer = nullptr;
  DWORD length = FormatMessage(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      module, event_id, 0, reinterpret_cast<LPSTR>(&buffer), 0, arguments.data());
  if (length == 0) return std::nullopt;
  std::string text(buffer, length);
  LocalFree(buffer);
  return text;
}

}  // namespace

std::optional<std::string> RegisteredMessageFiles(const std::string& source) {
  HKEY key = nullptr;
  std::string path = std::string(kEventSourcesKey) + "\\" + source;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  std::string data;
  LONG rc = RegQueryValueEx(key, kEventMessageFileValue, nullptr, &type, nullptr, &size);
  // The value may grow between asking for its size and reading it.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) break;
    data.resize(size);
    rc = RegQueryValueEx(key, kEventMessageFileValue, nullptr, &type,
                         reinterpret_cast<LPBYTE>(data.data()), &size);
    if (rc == ERROR_SUCCESS) {
      data.resize(size);
      break;
    }
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  data = data.substr(0, data.find('\0'));
  if (type == REG_EXPAND_SZ) data = ExpandEnvironment(data);
  if (Trim(data).empty()) return std::nullopt;
  return data;
}

EventMessage FormatFromMessageFiles(const std::string& files, DWORD event_id,
                                    const std::vector<std::string>& strings) {
  EventMessage message;
  message.file = files;
  message.status = EventMessageStatus::kFileMissing;
  std::string_view rest = files;
  while (!rest.empty()) {
    auto semicolon = rest.find(';');
    std::string file(Trim(rest.substr(0, semicolon)));
    rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
    if (file.empty()) continue;  // an empty name would be the running program
    HMODULE module = LoadLibraryEx(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
      DWORD error = GetLastError();
      if (error == ERROR_RESOURCE_DATA_NOT_FOUND) {
        // A program without resources: read, and without the message.
        message.status = EventMessageStatus::kMessageMissing;
        message.reason.clear();
      } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
                 message.status == EventMessageStatus::kFileMissing) {
        message.status = EventMessageStatus::kFileUnreadable;
        message.reason = LoadFailureReason(error);
      }
      continue;
    }
    ModuleScope scope(module);
    if (auto text = FormatFromModule(module, event_id, strings)) {
      message.status = EventMessageStatus::kFormatted;
      message.text = std::move(*text);
      message.reason.clear();
      return message;
    }
    message.status = EventMessageStatus::kMessageMissing;
    message.reason.clear();
  }
  return message;
}

}  // namespace orva::win32::eventlog_detail
