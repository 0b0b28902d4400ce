#include "logging/threaded_file_writer.h"

#include <fmt/format.h>

#include <cstring>

#include "common/number_text.h"
#include "common/win32_error_text.h"
#include "rtl/exceptions.h"
#include "win32/file.h"
#include "win32/heap.h"

namespace orva::logging {

using namespace win32;

namespace {

constexpr const char* kCannotOpen = "Cannot open trace file \"{}\". LastError: {} ({})";
constexpr const char* kAssertSource = "ThreadedFileWriter";
constexpr DWORD kOpenTimeoutMs = 5000;
constexpr DWORD kOpenRetryMs = 10;
// Log files are for the administrator: the owner writes, the group may read.
constexpr SECURITY_DESCRIPTOR kFileSecurity{0640};
// The most that one opening of the file takes from the texts waiting behind the first.
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

// Opens path in the mode chosen for this text. Without sharing, two writers of ours (and tools
// that honour locks) exclude each other while a text is written. Empty with the last error set.
UniqueFile TryOpen(const std::string& path, bool existing) {
  SECURITY_ATTRIBUTES attributes;
  attributes.lpSecurityDescriptor = &kFileSecurity;
  return OwnFile(CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                            existing ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
}

}  // namespace

std::string UniqueName(const std::string& Prefix) {
  GUID guid{};
  CoCreateGuid(&guid);
  // The structure's bytes in memory order: its first three fields little-endian, as on Windows.
  BYTE bytes[16];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(guid.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<BYTE>(guid.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<BYTE>(guid.Data3 >> (8 * i));
  std::memcpy(bytes + 8, guid.Data4, 8);
  std::string digits;
  for (BYTE b : bytes) digits += common::IntToHex(b, 2);
  return Prefix.empty() ? digits : fmt::format("{}_{}", Prefix, digits);
}

TThreadedFileWriter::TThreadedFileWriter(const std::string& FileName)
    : TThreadedFileWriter(FileName, DeferStart{}) {
  StartAndWait();
}

TThreadedFileWriter::TThreadedFileWriter(const std::string& FileName, DeferStart)
    : itc::TTarrItcThread(UniqueName(""), true), FileName_(FileName) {
  ErrorEndpoint = std::make_unique<itc::TTarrItc>(UniqueName(""));
  ErrorEndpoint->Connect();  // in the creating thread: the reports arrive there
  ErrorEndpoint->OnMessage = [this](itc::TTarrItc*, const std::string&, const void* data,
                                    std::uint32_t size) { ReceiveReport(data, size); };
}

TThreadedFileWriter::~TThreadedFileWriter() {
  // The worker ends first: a report it sends on its way out must still find its endpoint.
  StopWorker();
  ErrorEndpoint.reset();
}

void TThreadedFileWriter::Write(const std::string& Text) {
  if (Text.empty()) return;
  SendToSelf(Text.data(), static_cast<std::uint32_t>(Text.size()));
}

void TThreadedFileWriter::AdjustFileName(std::string&) {}

void TThreadedFileWriter::DoMessage(const std::string&, const void* Data, std::uint32_t Size) {
  try {
    struct CloseAtEnd {
      TThreadedFileWriter* writer;
      ~CloseAtEnd() { writer->CloseFile(); }
    } close_at_end{this};
    OpenFile();
    std::string batch(static_cast<const char*>(Data), Size);
    TakeWaitingTexts(batch);
    DWORD written = 0;
    if (!WriteFile(Stream.get(), batch.data(), static_cast<DWORD>(batch.size()), &written,
                   nullptr)) {
      throw rtl::EWin32Error(GetLastError());
    }
  } catch (const std::exception& e) {
    HandleException(e);  // the text is lost; the next one tries again from the start
  }
}

// Texts that wait in the queue right behind the one being written go into the same opening of
// the file, whole and in order: one open, lock and write for many lines instead of one each.
// A stop request or any other message ends the batch and is left for the loop.
void TThreadedFileWriter::TakeWaitingTexts(std::string& batch) {
  HWND window = Endpoint()->Window();
  UINT id = itc::TTarrItc::ItcMessageId();
  MSG msg;
  while (batch.size() < kMaxBatchBytes && PeekMessage(&msg, window, id, id, PM_NOREMOVE)) {
    if (msg.wParam != itc::ieMessage || msg.lParam == 0) break;
    PeekMessage(&msg, window, id, id,
                PM_REMOVE);  // the same message: only this thread takes from its queue
    batch += itc::TTarrItc::RecordData(msg.lParam);
    itc::TTarrItc::FreeUndelivered(msg);
  }
}

void TThreadedFileWriter::OpenFile() {
  CloseFile();
  std::string name = FileName_;
  AdjustFileName(name);
  bool existing = GetFileAttributes(name.c_str()) != INVALID_FILE_ATTRIBUTES;
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kOpenTimeoutMs) {
    Stream = TryOpen(name, existing);
    if (Stream) break;
    Sleep(kOpenRetryMs);
  }
  if (!Stream) {
    DWORD error = GetLastError();
    throw rtl::Exception(
        fmt::format(kCannotOpen, name, error, common::Win32ErrorText(static_cast<int>(error))));
  }
  LONG high = 0;  // log files may outgrow 4 GiB
  SetFilePointer(Stream.get(), 0, &high, FILE_END);
  SetLastError(ERROR_SUCCESS);
}

void TThreadedFileWriter::CloseFile() {
  Stream.reset();  // also drops the lock
  SetLastError(ERROR_SUCCESS);
}

void TThreadedFileWriter::HandleException(const std::exception& E) {
  auto* platform = dynamic_cast<const rtl::Exception*>(&E);
  if (!platform) return;
  const std::string& message = platform->Message();
  std::string class_name = platform->ClassName();
  if (class_name.size() > 255) class_name.resize(255);
  std::string report(kReportHeaderSize + message.size(), '\0');
  report[0] = static_cast<char>(class_name.size());
  std::memcpy(report.data() + 1, class_name.data(), class_name.size());
  auto length = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) report[kReportClassSize + i] = static_cast<char>(length >> (8 * i));
  std::memcpy(report.data() + kReportHeaderSize, message.data(), message.size());
  try {
    ErrorEndpoint->SendToSelf(report.data(), static_cast<std::uint32_t>(report.size()));
  } catch (const std::exception&) {
    // A report that cannot be sent is dropped: there is nobody left to tell.
  }
}

void TThreadedFileWriter::ReceiveReport(const void* Data, std::uint32_t Size) {
  if (!OnError) return;
  const auto* bytes = static_cast<const unsigned char*>(Data);
  std::uint32_t length = 0;
  if (Size >= kReportHeaderSize) {
    for (int i = 0; i < 4; ++i)
      length |= static_cast<std::uint32_t>(bytes[kReportClassSize + i]) << (8 * i);
  }
  if (Size < kReportHeaderSize || Size != kReportHeaderSize + length) {
    throw rtl::EAssertionFailed(kAssertSource, __LINE__);
  }
  std::string message(reinterpret_cast<const char*>(bytes) + kReportHeaderSize, length);
  std::string class_name(reinterpret_cast<const char*>(bytes) + 1, bytes[0]);
  OnError(this, message, class_name);
}

}  // namespace orva::logging
