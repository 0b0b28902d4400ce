#include "admin/reg_key_name.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/ascii_case.h"

namespace orva::admin {
namespace {

struct RootSpellings {
  std::string_view short_name;
  std::string_view long_name;
  win32::HKEY key;  // nullptr: Windows has the root, this machine does not
};

const RootSpellings kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", win32::HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", win32::HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", nullptr},
    {"HKU", "HKEY_USERS", nullptr},
    {"HKCC", "HKEY_CURRENT_CONFIG", nullptr},
};

// Longer than this the hive refuses a key name (ERROR_INVALID_PARAMETER); saying so here is
// clearer.
constexpr std::size_t kMaxKeyNameLength = 255;

// A name for a message: its NUL characters shown as \0.
std::string ShownName(std::string_view text) {
  std::string shown;
  for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

void CheckPath(std::string_view text, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty()) {
      throw std::invalid_argument(
          fmt::format("\"{}\" has an empty key name between backslashes", text));
    }
    // The hive's calls take names up to their NUL: "a<NUL>b" would name "a", and a name that
    // begins with one the key above it.
    if (part.find('\0') != std::string_view::npos) {
      throw std::invalid_argument(
          fmt::format("\"{}\" has a NUL character in a key name", ShownName(text)));
    }
    if (part.size() > kMaxKeyNameLength) {
      throw std::invalid_argument(
          fmt::format("\"{}\" has a key name longer than {} characters", text, kMaxKeyNameLength));
    }
    start = end + 1;
  }
}

}  // namespace

std::string KeyName::FullName() const { return path.empty() ? root_name : root_name + "\\" + path; }

KeyName KeyName::Child(std::string_view name) const {
  KeyName child = *this;
  child.path = path.empty() ? std::string(name) : path + "\\" + std::string(name);
  return child;
}

KeyName ParseKeyName(std::string_view text, RootSpelling spelling) {
  std::string_view root = text.substr(0, text.find('\\'));
  std::string_view path =
      root.size() < text.size() ? text.substr(root.size() + 1) : std::string_view{};
  // One trailing backslash is ignored ("HKLM\Software\"), as Windows does; "HKLM\\" stays wrong.
  if (path.size() > 1 && path.back() == '\\') path.remove_suffix(1);

  for (const auto& r : kRoots) {
    bool is_short = common::SameNoCase(root, r.short_name);
    if (!is_short && !common::SameNoCase(root, r.long_name)) continue;
    if (!r.key) {
      throw std::invalid_argument(
          fmt::format("the root {} is not on this machine; its roots are HKEY_LOCAL_MACHINE and "
                      "HKEY_CURRENT_USER",
                      root));
    }
    if (is_short && spelling == RootSpelling::kLongOnly) {
      throw std::invalid_argument(
          fmt::format("\"{}\": the root must be spelled out as {}", text, r.long_name));
    }
    if (!path.empty()) CheckPath(text, path);
    return KeyName{r.key, std::string(r.long_name), std::string(path)};
  }
  if (root.empty())
    throw std::invalid_argument(fmt::format("\"{}\" does not begin with a root key", text));
  throw std::invalid_argument(fmt::format(
      "\"{}\" does not begin with {}", text,
      spelling == RootSpelling::kLongOnly ? "HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER"
                                          : "HKLM, HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER"));
}

}  // namespace orva::admin
