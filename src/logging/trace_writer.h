// The trace file: diagnostic lines with a detail level (TraceLevel), written when the level is at
// most the setting TraceDetailness.
//
// Thread-safety: Trace from any thread; it never waits for the disk.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_writer.h"

namespace orva::logging {

// The detail of a trace line; the setting TraceDetailness is the highest level written.
enum class TraceLevel : std::uint8_t {
  kError = 1,    // errors
  kService = 2,  // service and session events
  kDetail = 3,   // progress detail
};

class TWCTraceWriter : public TLogWriter {
 public:
  // Reads TraceDetailness from Config, keeping its low byte.
  explicit TWCTraceWriter(const std::string& FileName);
  // The worker stops before this object's part of it is gone.
  ~TWCTraceWriter() override { StopWorker(); }

  // Appends the date and time, a blank and Text as one line when Level is at most Detail.
  void Trace(const std::string& Text, TraceLevel Level);
  // The same for the text the pieces make together (at most six), without joining them first.
  void Trace(std::initializer_list<std::string_view> Pieces, TraceLevel Level);

  std::uint8_t Detail() const { return Detail_; }

 private:
  std::uint8_t Detail_ = 0;
};

// The process-wide trace writer: created after EventLog at program start, freed before it.
extern std::unique_ptr<TWCTraceWriter> TraceWriter;

// Whether the process-wide trace writer would write a line of Level: a caller builds a costly
// line only then.
bool Tracing(TraceLevel Level);
// Traces Text at Level through the process-wide trace writer, when there is one.
void TraceLine(const std::string& Text, TraceLevel Level);
void TraceLine(std::initializer_list<std::string_view> Pieces, TraceLevel Level);

// The date and time text that begins every trace and request log line: the short date and,
// unless the time is midnight to the second, a blank and the long time.
// Valid until the calling thread's next call.
const std::string& LineTimeText();

}  // namespace orva::logging
