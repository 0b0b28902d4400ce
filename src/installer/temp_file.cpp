#include "installer/temp_file.h"

#include <cstdlib>

#include "win32/heap.h"

namespace orva::installer {
namespace {

constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kRandomCharacters = 6;
// A name taken by another file is drawn again; so many taken names in a row mean that something
// else is wrong.
constexpr int kMaxAttempts = 100;

std::string RandomCharacters() {
  win32::GUID guid{};
  win32::CoCreateGuid(&guid);
  std::string text;
  for (int i = 0; i < kRandomCharacters; ++i) {
    // Data4's first two bytes carry the GUID's variant; the six after them are random.
    text += kNameCharacters[guid.Data4[2 + i] % kNameCharacters.size()];
  }
  return text;
}

}  // namespace

std::string TempFolder() {
  const char* tmp = std::getenv("TMP");
  if (tmp && *tmp) {
    win32::DWORD attributes = win32::GetFileAttributes(tmp);
    if (attributes != win32::INVALID_FILE_ATTRIBUTES &&
        (attributes & win32::FILE_ATTRIBUTE_DIRECTORY)) {
      return tmp;
    }
  }
  return "/tmp";
}

TempFile::TempFile(std::string_view prefix) {
  const std::string folder = TempFolder() + "/" + std::string(prefix);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string path = folder + RandomCharacters();
    // Shared, so that the directory library may open it by name while it is ours; owner-only
    // by default.
    file_.Reset(win32::CreateFile(path.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                                  win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                  win32::CREATE_NEW, win32::FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_.valid()) {
      path_ = path;
      return;
    }
    error_ = win32::GetLastError();
    if (error_ != win32::ERROR_FILE_EXISTS) return;
  }
}

TempFile::~TempFile() {
  if (!file_.valid()) return;
  file_.Close();
  win32::DeleteFile(path_.c_str());
}

bool TempFile::Write(std::string_view text) {
  win32::DWORD written = 0;
  if (!win32::WriteFile(file_.get(), text.data(), static_cast<win32::DWORD>(text.size()), &written,
                        nullptr)) {
    error_ = win32::GetLastError();
    return false;
  }
  return true;
}

}  // namespace orva::installer
