// The resource and version reader over any file: the input is the file, ELF or PE. It is read as
// `orva-admin version FILE` and the service's check of the store program read it, and through
// the resource calls that FormatMessage and the event viewer use.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin/console.h"
#include "admin/version_command.h"
#include "calendar/version_info.h"
#include "fuzz_support.h"
#include "win32/resource.h"
#include "win32/version_block.h"

namespace {

using namespace orva;

void VersionBlock(const std::string& path) {
  win32::DWORD handle = 0;
  win32::DWORD size = win32::GetFileVersionInfoSize(path.c_str(), &handle);
  if (size == 0) return;
  // Every length up to the whole, so the cut of a short buffer is read back as well.
  for (win32::DWORD length : {size, size / 2, win32::DWORD{16}}) {
    auto block = std::make_unique<std::uint8_t[]>(length);
    if (!win32::GetFileVersionInfo(path.c_str(), handle, length, block.get())) continue;
    for (const char* sub :
         {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo",
          "\\StringFileInfo\\040904E4\\ProductVersion", "\\StringFileInfo\\040904B0\\Comments"}) {
      void* value = nullptr;
      win32::UINT value_length = 0;
      if (win32::VerQueryValue(block.get(), sub, &value, &value_length) && value_length > 0) {
        // Touch every byte handed out, so a value past the block shows.
        volatile std::uint8_t sum = 0;
        for (win32::UINT i = 0; i < value_length; ++i)
          sum = sum + static_cast<const std::uint8_t*>(value)[i];
      }
    }
    (void)win32::VersionStrings(block.get());
  }
}

void Messages(const std::string& path) {
  win32::HMODULE module =
      win32::LoadLibraryEx(path.c_str(), nullptr, win32::LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return;
  // Every insert a message may name (%1..%99), as the event viewer hands them over.
  static const std::vector<std::string> inserts = [] {
    std::vector<std::string> all;
    for (int i = 1; i <= 99; ++i) all.push_back("insert " + std::to_string(i));
    return all;
  }();
  std::vector<const char*> arguments;
  for (const auto& insert : inserts) arguments.push_back(insert.c_str());
  for (win32::DWORD id : {1u, 50u, 101u, 0x40000065u, 0xC0000032u}) {
    char text[512];
    (void)win32::FormatMessage(
        win32::FORMAT_MESSAGE_FROM_HMODULE | win32::FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id, 0,
        text, sizeof text, arguments.data());
  }
  if (win32::HRSRC found = win32::FindResource(
          module, win32::MAKEINTRESOURCE(win32::VS_VERSION_INFO), win32::RT_VERSION)) {
    if (void* bytes = win32::LockResource(win32::LoadResource(module, found))) {
      volatile std::uint8_t sum = 0;
      win32::DWORD n = win32::SizeofResource(module, found);
      for (win32::DWORD i = 0; i < n; ++i) sum = sum + static_cast<const std::uint8_t*>(bytes)[i];
    }
  }
  win32::FreeLibrary(module);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path = fuzz::WriteInputFile("program", data, size);
  VersionBlock(path);
  Messages(path);
  calendar::TVersionInfo info(nullptr, path);
  std::istringstream in;
  std::ostringstream out, err;
  admin::Console console{in, out, err, false};
  admin::ShowVersion(path, false, console);
  admin::ShowVersion(path, true, console);
  return 0;
}
