// A file writer of whole lines whose folder is made sure of first.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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

  bool Enabled() const { return Enabled_; }

 private:
  bool Enabled_ = true;
};

}  // namespace orva::logging
