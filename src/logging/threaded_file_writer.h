// Appends texts to one file from a worker thread of its own: any thread calls Write, which copies
// the text into a message for the worker and returns; only the worker touches the file, opening
// it for each text and closing it again, so the file may be read, moved or deleted between texts.
//
// Failures never reach the caller of Write: the worker turns them into an error report that goes
// back to the thread that created the writer, which hands it to OnError while it pumps messages.
//
// Thread-safety: Write from any thread; construction, destruction and OnError in the creating
// thread; everything else in the worker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "itc/tarr_itc_thread.h"
#include "win32/file.h"

namespace orva::logging {

// A fresh name from a new GUID: its 16 bytes in memory order as 32 upper-case hexadecimal digits,
// behind Prefix and "_" when Prefix is not empty.
std::string UniqueName(const std::string& Prefix);

// The error report's layout: the class name as a length-prefixed string in 256 bytes, the
// message length (32-bit little-endian), the message.
inline constexpr std::size_t kReportClassSize = 256;
inline constexpr std::size_t kReportHeaderSize = 260;

// Passed by a derived class's constructor to the one it builds on: the worker may only start
// once the whole object is built (its virtual operations run in the worker), so the most-derived
// constructor starts it, with StartAndWait, as its last step.
struct DeferStart {};

class TThreadedFileWriter : public itc::TTarrItcThread {
 public:
  using ErrorHandler =
      std::function<void(TThreadedFileWriter* Sender, const std::string& ErrorMessage,
                         const std::string& ExceptionClass)>;

  // Returns once the worker has connected, has failed to, or 5000 ms have passed.
  explicit TThreadedFileWriter(const std::string& FileName);
  // Everything but the start of the worker.
  TThreadedFileWriter(const std::string& FileName, DeferStart);
  ~TThreadedFileWriter() override;

  // Queues Text for the file; an empty text is ignored. Raises eItcException when the worker is
  // not connected.
  void Write(const std::string& Text);

  const std::string& FileName() const { return FileName_; }
  // Set by the owner; called in the creating thread.
  ErrorHandler OnError;

 protected:
  void DoMessage(const std::string& SenderName, const void* Data, std::uint32_t Size) override;
  void HandleException(const std::exception& E) override;
  // May change the file name just before each opening; here it does nothing.
  virtual void AdjustFileName(std::string& Name);

 private:
  void OpenFile();
  void TakeWaitingTexts(std::string& batch);
  void CloseFile();
  void ReceiveReport(const void* Data, std::uint32_t Size);

  std::string FileName_;
  win32::UniqueFile Stream;  // the open file, only while one text is written
  std::unique_ptr<itc::TTarrItc> ErrorEndpoint;
};

}  // namespace orva::logging
