// Counters that a running program publishes for other processes, as Windows performance counters
// do: a small owner-only file in the machine folder that the program maps shared and adds to with
// relaxed atomic operations (no system call, no lock: cheap enough for every request), and that
// any process allowed to read the file reads as it stands (orva-admin status and metrics). Beside
// the counters, a few texts the program sets now and then (where it listens, its log files).
//
// The file: a header (magic "ORVACTR1", the publisher's process id and start time in clock ticks
// after boot, the numbers of counters and texts), then each counter as 128 bytes (its name,
// NUL-terminated, then its value as a 64-bit integer in the machine's byte order: a counter per
// cache line, so that threads counting different things never share one), then each text as
// 1 KiB (its name, a sequence number that is odd while the text changes, its length, the text).
// A reader takes the publisher's id and start time to tell whether the values are still live:
// the file stays when the program ends, and a later start replaces it.
//
// Thread-safety: Add and Set from any thread; SetText from one thread at a time; a reader in any
// process at any time (a text being changed is read again).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva::win32 {

// The longest name of a counter or text, and the longest text (longer ones are cut).
inline constexpr std::size_t kMaxCounterName = 119;
inline constexpr std::size_t kMaxCounterTextName = 55;
inline constexpr std::size_t kMaxCounterText = 960;

class CounterFile {
 public:
  // Counters in this process's memory alone, until they are published.
  static std::unique_ptr<CounterFile> InMemory(std::span<const std::string_view> counters,
                                               std::span<const std::string_view> texts);
  // Creates MACHINE/file anew (one an earlier run left is replaced), owner-only (its folder too,
  // when file names one inside the machine folder that is missing), with the names
  // of from and its values and texts as they are now. Throws std::system_error naming the file.
  static std::unique_ptr<CounterFile> Publish(const std::string& file, const CounterFile& from);
  ~CounterFile();  // unmaps; a published file stays
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;

  std::size_t counters() const { return counters_; }
  std::size_t texts() const { return texts_; }
  // Out-of-range indexes are ignored.
  void Add(std::size_t counter, std::uint64_t amount = 1);
  void Set(std::size_t counter, std::uint64_t value);
  std::uint64_t Value(std::size_t counter) const;
  void SetText(std::size_t text, std::string_view value);

 private:
  CounterFile(void* memory, std::size_t size, bool mapped, std::size_t counters, std::size_t texts);
  static std::unique_ptr<CounterFile> Make(void* memory, std::size_t size, bool mapped,
                                           std::span<const std::string_view> counters,
                                           std::span<const std::string_view> texts);

  unsigned char* memory_;
  std::size_t size_;
  bool mapped_;  // a mapping of the file, else heap memory
  std::size_t counters_;
  std::size_t texts_;
};

// A counter file as a reader finds it.
struct CounterSnapshot {
  pid_t pid = 0;              // the publisher
  std::uint64_t started = 0;  // its start time, as ProcessStartTime gives it
  std::vector<std::pair<std::string, std::uint64_t>> counters;
  std::vector<std::pair<std::string, std::string>> texts;

  // Whether the publisher still runs: the values are then live.
  bool Live() const;
  std::optional<std::uint64_t> Counter(std::string_view name) const;
  std::optional<std::string> Text(std::string_view name) const;
};

// MACHINE/file as it stands; none when there is no such file. Throws std::runtime_error naming
// the file when it cannot be read or is no counter file.
std::optional<CounterSnapshot> ReadCounterFile(const std::string& file);

}  // namespace orva::win32
