#include "logging/threaded_file_writer.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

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
// How long a woken worker lets texts gather before it takes them (see DoMessage). Each batch
// costs the worker some 50 to 80 us of its own (a wake, a sleep, and opening, locking, seeking,
// writing and closing the file) whatever it holds; at 1 ms a busy service paid that about 500
// times a second for each file, as much as a twentieth of all its processor time. A line
// reaches the file at most this much later.
constexpr DWORD kGatherMs = 10;
// The most buffer that the worker keeps between batches for the writers to fill.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

// Opens path in the mode chosen for this text. Without sharing, two writers of ours (and tools
// that honour locks) exclude each other while a text is written. Empty with the last error set.
KernelHandle TryOpen(const std::string& path, bool existing) {
  SECURITY_ATTRIBUTES attributes;
  attributes.lpSecurityDescriptor = &kFileSecurity;
  return KernelHandle(CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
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
  const std::string_view piece(Text);
  Write(std::span(&piece, 1));
}

void TThreadedFileWriter::Write(std::span<const std::string_view> Pieces) {
  std::size_t size = 0;
  for (std::string_view piece : Pieces) size += piece.size();
  if (size == 0) return;
  bool wake;
  {
    std::unique_lock lock(waiting_lock_);
    waiting_taken_.wait(lock, [this] { return waiting_.bytes.size() < kMaxWaitingBytes; });
    for (std::string_view piece : Pieces) waiting_.bytes += piece;
    waiting_.ends.push_back(waiting_.bytes.size());
    wake = !std::exchange(wake_queued_, true);
  }
  if (!wake) return;
  try {
    SendToSelf(nullptr, 0);
  } catch (...) {
    // No worker will take them: the texts that counted on this message go with the failure.
    std::lock_guard lock(waiting_lock_);
    waiting_.bytes.clear();
    waiting_.ends.clear();
    wake_queued_ = false;
    waiting_taken_.notify_all();
    throw;
  }
}

void TThreadedFileWriter::AdjustFileName(std::string&) {}
void TThreadedFileWriter::DoWriteFailed(const std::string&) {}
void TThreadedFileWriter::DoWriteResumed() {}
void TThreadedFileWriter::DoTextsLost(std::size_t) {}

// Each opening of the file takes every text that waits, whole and in order: one open, lock and
// write for many lines instead of one each. A text whose opening fails is lost and the next one
// tries again from the start, as if each text had come alone.
void TThreadedFileWriter::DoMessage(const std::string&, const void* Data, std::uint32_t Size) {
  // Woken by a Write, the worker first lets the texts of the next moment gather: writers only
  // append while its wake is pending, and twenty threads tracing every step of their requests
  // would otherwise pay a wake and a thread switch, and the worker an opening, many times over.
  if (!Data) Sleep(kGatherMs);
  Texts& texts = taken_;
  TakeWaitingTexts(texts);
  if (Data && Size > 0) {  // a text sent to the endpoint by name, not through Write
    texts.bytes.insert(0, static_cast<const char*>(Data), Size);
    for (std::size_t& end : texts.ends) end += Size;
    texts.ends.insert(texts.ends.begin(), Size);
  }
  std::size_t done = 0;  // bytes written or lost
  std::size_t next = 0;  // the first text not yet written or lost
  while (next < texts.ends.size()) {
    bool opened = false;
    bool stored = false;
    const std::size_t first = next;
    try {
      struct CloseAtEnd {
        TThreadedFileWriter* writer;
        ~CloseAtEnd() { writer->CloseFile(); }
      } close_at_end{this};
      OpenFile();
      opened = true;
      const std::size_t from = done;
      done = texts.bytes.size();
      next = texts.ends.size();
      DWORD written = 0;
      if (!WriteFile(Stream.get(), texts.bytes.data() + from, static_cast<DWORD>(done - from),
                     &written, nullptr)) {
        throw rtl::EWin32Error(GetLastError());
      }
      stored = true;
    } catch (const std::exception& e) {
      if (!opened) done = texts.ends[next++];
      HandleException(e);  // the text (or the batch) is lost
      DoTextsLost(next - first);
      if (!std::exchange(failing_, true)) TellStreak(e.what());
    }
    if (stored && std::exchange(failing_, false)) TellStreak(nullptr);
  }
  // A burst's buffer is not kept for ever.
  if (texts.bytes.capacity() > kKeptBufferBytes) texts = Texts();
}

void TThreadedFileWriter::TellStreak(const char* ErrorMessage) {
  try {
    if (ErrorMessage)
      DoWriteFailed(ErrorMessage);
    else
      DoWriteResumed();
  } catch (const std::exception&) {
    // The worker goes on writing whatever a report of its streak met: the file matters more.
  }
}

void TThreadedFileWriter::TakeWaitingTexts(Texts& texts) {
  texts.bytes.clear();
  texts.ends.clear();
  {
    std::lock_guard lock(waiting_lock_);
    std::swap(texts, waiting_);
    wake_queued_ = false;
  }
  waiting_taken_.notify_all();
}

void TThreadedFileWriter::OpenFile() {
  CloseFile();
  std::string name = FileName_;
  AdjustFileName(name);
  bool existing = GetFileAttributes(name.c_str()) != INVALID_FILE_ATTRIBUTES;
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kOpenTimeoutMs) {
    Stream = TryOpen(name, existing);
    if (Stream.valid()) break;
    Sleep(kOpenRetryMs);
  }
  if (!Stream.valid()) {
    DWORD error = GetLastError();
    throw rtl::Exception(
        fmt::format(kCannotOpen, name, error, common::Win32ErrorText(static_cast<int>(error))));
  }
  LONG high = 0;  // log files may outgrow 4 GiB
  SetFilePointer(Stream.get(), 0, &high, FILE_END);
  SetLastError(ERROR_SUCCESS);
}

void TThreadedFileWriter::CloseFile() {
  Stream.Close();  // also drops the lock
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
