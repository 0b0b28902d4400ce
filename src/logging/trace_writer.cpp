#include "logging/trace_writer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "config/wc_config.h"
#include "rtl/format_settings.h"
#include "rtl/sysutils.h"
#include "win32/machine.h"

namespace orva::logging {

std::unique_ptr<TWCTraceWriter> TraceWriter;

bool Tracing(TraceLevel Level) {
  return TraceWriter && static_cast<std::uint8_t>(Level) <= TraceWriter->Detail();
}

void TraceLine(const std::string& Text, TraceLevel Level) {
  if (TraceWriter) TraceWriter->Trace(Text, Level);
}

void TraceLine(std::initializer_list<std::string_view> Pieces, TraceLevel Level) {
  if (TraceWriter) TraceWriter->Trace(Pieces, Level);
}

// A request traced in full writes a dozen lines within one second: each thread keeps the text of
// its last second and makes it again only when the second (or a format) changes. A format that
// shows milliseconds ("z") is made every time.
const std::string& LineTimeText() {
  struct Cached {
    std::int64_t second = -1;
    std::uint64_t machine = 0;
    std::string date_format;
    std::string time_format;
    std::string text;
  };
  thread_local Cached cached;
  // The second comes from the system clock as it is: the local time's conversion takes a lock and
  // looks at the time zone on every call, and the local second turns with the clock's (zones are
  // whole seconds apart). The text is made from the local time only when the second turns.
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // The process's formats change only with its machine folder; asking for them takes a lock that
  // every request thread would otherwise meet at every line.
  const std::uint64_t machine = win32::MachineGeneration();
  if (second == cached.second && machine == cached.machine) return cached.text;
  const common::FormatSettings& settings = rtl::DefaultFormatSettings();
  if (second == cached.second && settings.ShortDateFormat == cached.date_format &&
      settings.LongTimeFormat == cached.time_format) {
    cached.machine = machine;
    return cached.text;
  }
  auto shows_milliseconds = [](const std::string& format) {
    return format.find_first_of("zZ") != std::string::npos;
  };
  const bool keep =
      !shows_milliseconds(settings.ShortDateFormat) && !shows_milliseconds(settings.LongTimeFormat);
  cached = {keep ? second : -1, machine, settings.ShortDateFormat, settings.LongTimeFormat,
            rtl::FormatDateTime("c", rtl::Now())};
  return cached.text;
}

TWCTraceWriter::TWCTraceWriter(const std::string& FileName)
    : TLogWriter(FileName, DeferStart{}),
      Detail_(static_cast<std::uint8_t>(config::Config->TraceDetailness)) {
  CountAs(ServiceLog::kTrace);
  StartAndWait();
}

void TWCTraceWriter::Trace(const std::string& Text, TraceLevel Level) {
  if (static_cast<std::uint8_t>(Level) > Detail_) return;
  WriteLine({LineTimeText(), " ", Text});
}

void TWCTraceWriter::Trace(std::initializer_list<std::string_view> Pieces, TraceLevel Level) {
  if (static_cast<std::uint8_t>(Level) > Detail_) return;
  constexpr std::size_t kMostPieces = 6;
  if (Pieces.size() > kMostPieces) {
    std::string joined;
    for (std::string_view piece : Pieces) joined += piece;
    Trace(joined, Level);
    return;
  }
  std::array<std::string_view, kMostPieces + 2> line{LineTimeText(), " "};
  std::copy(Pieces.begin(), Pieces.end(), line.begin() + 2);
  WriteLine(std::span<const std::string_view>(line.data(), Pieces.size() + 2));
}

}  // namespace orva::logging
