/*
 * Keeps named counters and short texts in one block of fixed layout: a header, the counters, then
 * the texts. The block is private memory at first; Publish copies it into a shared mapping of a
 * file, and what is then changed through the returned object shows in that file without a system
 * call. ReadCounterFile maps such a file in any process that may open it and copies it into a
 * CounterSnapshot. Writers and readers share no lock: counters are single atomics, and each text
 * has a sequence number that tells a reader when to read again.
 */
#include "win32/counter_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "win32/file_descriptor.h"
#include "win32/machine.h"
#include "win32/process_info.h"

namespace orva::win32 {
namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'A', 'C', 'T', 'R', '1'};
constexpr std::size_t kMostEntries = 4096;  // of each kind: more is no counter file of ours
constexpr int kTextReadAttempts = 10000;

// The start of the file as other processes read it. The padding fills it to 64 bytes, so the first
// counter begins at offset 64.
struct Header {
  char magic[8];
  std::uint32_t pid;
  std::uint32_t counters;
  std::uint32_t texts;
  std::uint32_t reserved;
  std::uint64_t started;
  unsigned char padding[32];
};
static_assert(sizeof(Header) == 64);

// The value lies in the last 8 of the 128 bytes, at offset 120, which gives it the alignment that
// atomic access needs.
struct CounterEntry {
  char name[kMaxCounterName + 1];
  std::uint64_t value;
};
static_assert(sizeof(CounterEntry) == 128);

// The sequence guards length and text only; the name is written once by Make, before a reader can
// find the file.
struct TextEntry {
  char name[kMaxCounterTextName + 1];
  std::uint32_t sequence;  // odd while the text changes
  std::uint32_t length;
  char text[kMaxCounterText];
};
static_assert(sizeof(TextEntry) == 1024);

// With 3 counters and 2 texts: 64 + 3 * 128 + 2 * 1024 = 2496 bytes.
std::size_t FileSize(std::size_t counters, std::size_t texts) {
  return sizeof(Header) + counters * sizeof(CounterEntry) + texts * sizeof(TextEntry);
}

Header& HeaderOf(unsigned char* memory) { return *reinterpret_cast<Header*>(memory); }
CounterEntry* CountersOf(unsigned char* memory) {
  return reinterpret_cast<CounterEntry*>(memory + sizeof(Header));
}
// The texts begin where the counters end, so the count must be the one the block was made with:
// with 3 counters they start at offset 448.
TextEntry* TextsOf(unsigned char* memory, std::size_t counters) {
  return reinterpret_cast<TextEntry*>(memory + sizeof(Header) + counters * sizeof(CounterEntry));
}

// A name longer than room - 1 bytes is cut, and is then found in a snapshot only under its cut
// form.
void CopyName(char* to, std::size_t room, std::string_view name) {
  std::size_t n = std::min(name.size(), room - 1);
  std::memcpy(to, name.data(), n);
  to[n] = '\0';
}

// Bounded by room, because a name read from a file need not end in a NUL.
std::string NameOf(const char* name, std::size_t room) {
  return std::string(name, strnlen(name, room));
}

// The text of entry, read again while it changes (a writer that stopped half-way leaves an odd
// sequence: after kTextReadAttempts tries, some milliseconds, the text is taken as it is). Every
// load acquires, so that the sequence's second load cannot come before the text's (a sequence lock
// without fences, which ThreadSanitizer does not follow).
std::string ReadText(const TextEntry& entry) {
  auto& writable = const_cast<TextEntry&>(entry);  // loads only: the mapping may be read-only
  std::string text;
  for (int attempt = 0; attempt < kTextReadAttempts; ++attempt) {
    std::uint32_t before = std::atomic_ref(writable.sequence).load(std::memory_order_acquire);
    // Capped, so that a bad length in the file cannot lead the loop past the entry's text.
    std::uint32_t length = std::min<std::uint32_t>(
        std::atomic_ref(writable.length).load(std::memory_order_acquire), kMaxCounterText);
    text.resize(length);
    for (std::uint32_t i = 0; i < length; ++i)
      text[i] = std::atomic_ref(writable.text[i]).load(std::memory_order_acquire);
    // The copy counts only if the sequence was even and has not moved. If it was 4 before and is 5
    // or 6 now, a writer came in between and the text is read again.
    if (before % 2 == 0 &&
        std::atomic_ref(writable.sequence).load(std::memory_order_relaxed) == before)
      break;
  }
  return text;
}

}  // namespace

CounterFile::CounterFile(void* memory, std::size_t size, bool mapped, std::size_t counters,
                         std::size_t texts)
    : memory_(static_cast<unsigned char*>(memory)),
      size_(size),
      mapped_(mapped),
      counters_(counters),
      texts_(texts) {}

CounterFile::~CounterFile() {
  // The block is owned here and goes back the way it came: a mapping to munmap, InMemory's
  // allocation to free.
  if (mapped_) {
    ::munmap(memory_, size_);
  } else {
    std::free(memory_);
  }
}

// Lays out an empty block over memory, which must hold FileSize of the two counts and be aligned
// for the entries. The returned object owns it, and the names are copied, so the caller's views
// need not outlive the call.
std::unique_ptr<CounterFile> CounterFile::Make(void* memory, std::size_t size, bool mapped,
                                               std::span<const std::string_view> counters,
                                               std::span<const std::string_view> texts) {
  auto* bytes = static_cast<unsigned char*>(memory);
  std::memset(bytes, 0, size);
  Header& header = HeaderOf(bytes);
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.pid = static_cast<std::uint32_t>(getpid());
  // Kept beside the id, since an id can pass to a later process; Live compares both.
  header.started = ProcessStartTime(getpid());
  header.counters = static_cast<std::uint32_t>(counters.size());
  header.texts = static_cast<std::uint32_t>(texts.size());
  for (std::size_t i = 0; i < counters.size(); ++i)
    CopyName(CountersOf(bytes)[i].name, sizeof CounterEntry::name, counters[i]);
  for (std::size_t i = 0; i < texts.size(); ++i)
    CopyName(TextsOf(bytes, counters.size())[i].name, sizeof TextEntry::name, texts[i]);
  return std::unique_ptr<CounterFile>(
      new CounterFile(memory, size, mapped, counters.size(), texts.size()));
}

std::unique_ptr<CounterFile> CounterFile::InMemory(std::span<const std::string_view> counters,
                                                   std::span<const std::string_view> texts) {
  // aligned_alloc wants a multiple of the alignment, so 2496 bytes are rounded up to 4096 below.
  std::size_t size = FileSize(counters.size(), texts.size());
  // Aligned like a page, as the mapping will be: every counter on a cache line of its own.
  void* memory = std::aligned_alloc(4096, (size + 4095) / 4096 * 4096);
  if (!memory) throw std::bad_alloc();
  return Make(memory, size, false, counters, texts);
}

// Copies from as it stands and leaves it unchanged. Later changes must go to the returned object:
// those still made to from do not reach the file.
std::unique_ptr<CounterFile> CounterFile::Publish(const std::string& file,
                                                  const CounterFile& from) {
  const std::string path = MachineFile(file);
  auto fail = [&](const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
  };
  // A folder of its own inside the machine folder (services/) is owner-only too.
  if (auto slash = file.rfind('/'); slash != std::string::npos) {
    // mkdir makes just the last folder of the path, so folders above it must exist. One that is
    // already there is fine.
    std::string folder = MachineFolder() + "/" + file.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the folder of");
  }
  // A fresh file under a temporary name, renamed over the old one: a reader never sees it half
  // made, and one that holds the old file keeps reading the old run's values.
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL makes the open fail if the name has come back since the unlink, instead of sharing
  // another's file.
  FileDescriptor fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) fail("cannot create");
  const std::size_t size = FileSize(from.counters_, from.texts_);
  // The file needs its full length before it is used through the mapping: touching a page beyond
  // its end raises SIGBUS.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fail("cannot size");
  // MAP_SHARED carries the stores into the file, and the mapping outlives the descriptor, which
  // closes on return.
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (memory == MAP_FAILED) fail("cannot map");
  // These views point into from's block, whose names CopyName ended with a NUL.
  std::vector<std::string_view> counters, texts;
  for (std::size_t i = 0; i < from.counters_; ++i)
    counters.emplace_back(CountersOf(from.memory_)[i].name);
  for (std::size_t i = 0; i < from.texts_; ++i)
    texts.emplace_back(TextsOf(from.memory_, from.counters_)[i].name);
  auto published = Make(memory, size, true, counters, texts);
  // Values and texts go in before the rename, so whoever opens the final name finds them filled.
  for (std::size_t i = 0; i < from.counters_; ++i) published->Set(i, from.Value(i));
  for (std::size_t i = 0; i < from.texts_; ++i)
    published->SetText(i, ReadText(TextsOf(from.memory_, from.counters_)[i]));
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot rename to");
  return published;
}

void CounterFile::Add(std::size_t counter, std::uint64_t amount) {
  if (counter >= counters_) return;
  // Threads that add at once lose nothing. Relaxed order is enough, as a counter says nothing
  // about other memory; past 2^64 - 1 it wraps to 0.
  std::atomic_ref(CountersOf(memory_)[counter].value).fetch_add(amount, std::memory_order_relaxed);
}

void CounterFile::Set(std::size_t counter, std::uint64_t value) {
  if (counter >= counters_) return;
  std::atomic_ref(CountersOf(memory_)[counter].value).store(value, std::memory_order_relaxed);
}

std::uint64_t CounterFile::Value(std::size_t counter) const {
  if (counter >= counters_) return 0;
  return std::atomic_ref(CountersOf(memory_)[counter].value).load(std::memory_order_relaxed);
}

// One writer at a time per text: two at once would bring the sequence to an even number while both
// still write. An index out of range is ignored, and a value longer than kMaxCounterText bytes is
// cut.
void CounterFile::SetText(std::size_t text, std::string_view value) {
  if (text >= texts_) return;
  TextEntry& entry = TextsOf(memory_, counters_)[text];
  std::atomic_ref sequence(entry.sequence);
  sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: changing; nothing below moves above
  std::size_t length = std::min(value.size(), kMaxCounterText);
  for (std::size_t i = 0; i < length; ++i)
    std::atomic_ref(entry.text[i]).store(value[i], std::memory_order_relaxed);
  // Bytes of a longer text before may remain behind the new length; readers stop at the length.
  std::atomic_ref(entry.length)
      .store(static_cast<std::uint32_t>(length), std::memory_order_relaxed);
  sequence.fetch_add(1, std::memory_order_release);  // even: whole again
}

// True while the process that made the file still runs. A start time of 0 never counts as live,
// even if the lookup gives 0 as well.
bool CounterSnapshot::Live() const {
  return pid > 0 && started != 0 && ProcessStartTime(pid) == started;
}

std::optional<std::uint64_t> CounterSnapshot::Counter(std::string_view name) const {
  // The first match wins if two entries bear the same name.
  for (const auto& [n, value] : counters)
    if (n == name) return value;
  return std::nullopt;
}

std::optional<std::string> CounterSnapshot::Text(std::string_view name) const {
  for (const auto& [n, value] : texts)
    if (n == name) return value;
  return std::nullopt;
}

std::optional<CounterSnapshot> ReadCounterFile(const std::string& file) {
  const std::string path = MachineFolder() + "/" + file;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("cannot read the counters " + path + ": " + why);
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // No file is an ordinary answer, not an error; every other failure throws.
    if (errno == ENOENT) return std::nullopt;
    fail(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(std::strerror(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // Checked before the header is touched, and before mmap, which refuses a length of 0.
  if (size < sizeof(Header)) fail("it is no counter file");
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (memory == MAP_FAILED) fail(std::strerror(errno));
  // fail throws, so the mapping is released by a destructor on every way out.
  struct Unmap {
    void* memory;
    std::size_t size;
    ~Unmap() { ::munmap(memory, size); }
  } unmap{memory, size};
  auto* bytes = static_cast<unsigned char*>(memory);
  const Header& header = HeaderOf(bytes);
  // The counts come from the file, so they are capped and their full size compared with the file's
  // before an entry is read. A longer file is accepted.
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.counters > kMostEntries ||
      header.texts > kMostEntries || FileSize(header.counters, header.texts) > size) {
    fail("it is no counter file");
  }
  CounterSnapshot snapshot;
  snapshot.pid = static_cast<pid_t>(header.pid);
  snapshot.started = header.started;
  // Each value is loaded by itself while the writer may go on, so the snapshot is not one single
  // moment across counters.
  for (std::size_t i = 0; i < header.counters; ++i) {
    auto& entry = CountersOf(bytes)[i];
    snapshot.counters.emplace_back(NameOf(entry.name, sizeof entry.name),
                                   std::atomic_ref(entry.value).load(std::memory_order_relaxed));
  }
  for (std::size_t i = 0; i < header.texts; ++i) {
    const TextEntry& entry = TextsOf(bytes, header.counters)[i];
    snapshot.texts.emplace_back(NameOf(entry.name, sizeof entry.name), ReadText(entry));
  }
  return snapshot;
}

}  // namespace orva::win32
