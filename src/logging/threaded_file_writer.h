// Appends texts to one file from a worker thread of its own: any thread calls Write, which adds
// the text to the writer's waiting texts and returns; only the worker touches the file, opening
// it for each batch of texts and closing it again, so the file may be read, moved or deleted
// between batches.
//
// The waiting texts are the writer's own, not one endpoint message each: a message queue holds
// at most 10,000 messages and refuses the next, and twenty threads tracing every step of their
// requests filled it. Write posts a message only to wake the worker when none is on its way;
// the worker takes every text that waits at once. So a Write never fails for a full queue. The
// texts are bounded by bytes (kMaxWaitingBytes): beyond that a Write waits until the worker has
// taken them, rather than drop its text.
//
// Failures never reach the caller of Write: the worker turns them into an error report that goes
// back to the thread that created the writer, which hands it to OnError while it pumps messages.
// A thread that never pumps (the service's main thread) never sees them, so the worker also
// tells a derived class itself, once per streak of lost texts and once when a text is written
// again (DoWriteFailed, DoWriteResumed).
//
// Thread-safety: Write from any thread; construction, destruction and OnError in the creating
// thread; everything else in the worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// The bytes of texts that may wait for the worker before a Write waits for it.
inline constexpr std::size_t kMaxWaitingBytes = 64 * 1024 * 1024;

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
  // not connected (the texts waiting with it are then dropped too: nobody would write them).
  void Write(const std::string& Text);
  // Queues the pieces as one text, as Write of them joined would, without joining them first.
  void Write(std::span<const std::string_view> Pieces);

  const std::string& FileName() const { return FileName_; }
  // Set by the owner; called in the creating thread.
  ErrorHandler OnError;

 protected:
  void DoMessage(const std::string& SenderName, const void* Data, std::uint32_t Size) override;
  void HandleException(const std::exception& E) override;
  // May change the file name just before each opening; here it does nothing.
  virtual void AdjustFileName(std::string& Name);
  // In the worker: the first text of a streak is lost, for ErrorMessage. Here they do nothing;
  // what they raise is dropped.
  virtual void DoWriteFailed(const std::string& ErrorMessage);
  // In the worker: a text is written again after a streak of lost ones.
  virtual void DoWriteResumed();
  // In the worker: Texts texts are lost (each failure, not once per streak). Here it does
  // nothing; it must not raise.
  virtual void DoTextsLost(std::size_t Texts);

 private:
  // Texts one after the other in one buffer, and where each ends.
  struct Texts {
    std::string bytes;
    std::vector<std::size_t> ends;
  };
  void OpenFile();
  // Swaps the waiting texts into texts (emptied first: its buffers serve the writers next).
  void TakeWaitingTexts(Texts& texts);
  void CloseFile();
  // DoWriteFailed with ErrorMessage, or DoWriteResumed for none; what they raise is dropped.
  void TellStreak(const char* ErrorMessage);
  void ReceiveReport(const void* Data, std::uint32_t Size);

  std::string FileName_;
  win32::KernelHandle Stream;  // the open file, only while one batch is written
  std::unique_ptr<itc::TTarrItc> ErrorEndpoint;

  std::mutex waiting_lock_;  // guards the three members below; taken by writers and the worker
  std::condition_variable waiting_taken_;  // the worker took the waiting texts
  Texts waiting_;                          // texts written and not yet taken, in order
  bool wake_queued_ = false;  // a message is on its way to the worker, which takes waiting_
  Texts taken_;               // the worker's: the texts being written
  bool failing_ = false;      // the worker's: the last text was lost
};

}  // namespace orva::logging
