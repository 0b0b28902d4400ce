// A file writer of whole lines whose folder is made sure of first.
//
// Lines that cannot be written are told to the event log, when there is one: a folder that is
// missing for good (event 140, when the owner asks), the first lost line of a streak (141) and
// the first line written after it (142).
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logging/service_counters.h"
#include "logging/threaded_file_writer.h"

namespace orva::logging {

// The folder part of a file name: up to and including the last "/", "\" or ":"; empty when there
// is none.
std::string FolderOf(const std::string& FileName);

class TLogWriter : public TThreadedFileWriter {
 public:
  // A missing folder is created, one level only; when that fails, or the name has no folder part,
  // the writer stays silent for its whole life.
  explicit TLogWriter(const std::string& FileName);
  // Everything but the start of the worker (see DeferStart).
  TLogWriter(const std::string& FileName, DeferStart);
  // The worker stops before this object's part of it is gone.
  ~TLogWriter() override { StopWorker(); }

  // Queues Text and CR LF, when Enabled.
  void WriteLine(const std::string& Text);
  // Queues the pieces and CR LF as one line, when Enabled.
  void WriteLine(std::initializer_list<std::string_view> Pieces);
  void WriteLine(std::span<const std::string_view> Pieces);

  bool Enabled() const { return Enabled_; }
  // Why the folder is not there (and the writer silent); empty when Enabled.
  const std::string& FolderError() const { return FolderError_; }
  // Event 140 naming the file and FolderError, when the writer is silent for that.
  void ReportMissingFolder() const;

 protected:
  void DoWriteFailed(const std::string& ErrorMessage) override;
  void DoWriteResumed() override;
  void DoTextsLost(std::size_t Texts) override;
  // The service's counters this writer keeps (service_counters.h): lost lines and whether it
  // fails now. Set by the writer of each log before its worker starts; a writer set to none
  // counts nothing.
  void CountAs(ServiceLog Log) { Counted_ = Log; }

 private:
  std::optional<ServiceLog> Counted_;
  std::string FolderError_;
  bool Enabled_ = true;
};

}  // namespace orva::logging
