/*
 * Opens a file, tells ELF from PE by its first bytes and passes it to the reader for that format,
 * which fills a ResourceTree. The rest works on those bytes alone: ReadDirectory decodes one
 * directory, and the target of each entry goes back into ReadDirectory for a subdirectory or into
 * EntryData for a data entry. Offsets come from the file, so they are widened to 64 bits and
 * checked against the buffer before anything is read through them.
 */
#include "win32/resource_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/file_descriptor.h"

namespace orva::win32::resource_detail {
namespace {

// In an entry's first field it marks the offset of a name rather than an id, in the second a
// subdirectory rather than a data entry.
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::size_t kDirectorySize = 16;
constexpr std::size_t kEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;

DWORD OpenError(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_BAD_PATHNAME;
    default:
      return ERROR_READ_FAULT;
  }
}

// The name of a named entry: a WORD count and that many UTF-16 characters.
std::optional<std::u16string> DirectoryString(const ResourceTree& tree, std::uint64_t at) {
  const auto& b = tree.bytes;
  if (at + 2 > b.size()) return std::nullopt;
  std::uint64_t length = Le16(&b[at]);
  // The count is in characters of two bytes: a name of 3 at offset 100 needs a buffer of at least
  // 108 bytes.
  if (at + 2 + 2 * length > b.size()) return std::nullopt;
  std::u16string name;
  for (std::uint64_t i = 0; i < length; ++i)
    name += static_cast<char16_t>(Le16(&b[at + 2 + 2 * i]));
  return name;
}

}  // namespace

bool FileReader::Read(std::uint64_t offset, void* into, std::size_t length) const {
  // Compared by subtraction, since offset + length could wrap round and pass.
  if (offset > size || length > size - offset) return false;
  auto* out = static_cast<char*>(into);
  while (length > 0) {
    // May return less than asked, hence the loop. A result of 0 means the file has shrunk since
    // its size was taken, and counts as a failure.
    ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

DWORD ReadResourceTree(const std::string& path, ResourceTree& tree) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OpenError(errno);
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return ERROR_READ_FAULT;
  // Windows refuses a folder as a module with "access denied"; devices and pipes have no
  // headers to read at offsets.
  if (S_ISDIR(info.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(info.st_mode)) return ERROR_BAD_EXE_FORMAT;
  FileReader file{fd.get(), static_cast<std::uint64_t>(info.st_size)};
  unsigned char magic[4];
  if (!file.Read(0, magic, sizeof magic)) return ERROR_BAD_EXE_FORMAT;
  // The literal is split because a hex escape takes in every hex digit after it, and the "E" would
  // become part of it.
  if (std::memcmp(magic,
                  "\x7f"
                  "ELF",
                  4) == 0)
    return ReadElfResourceTree(file, tree);
  if (magic[0] == 'M' && magic[1] == 'Z') return ReadPeResourceTree(file, tree);
  return ERROR_BAD_EXE_FORMAT;
}

std::vector<DirectoryEntry> ReadDirectory(const ResourceTree& tree, std::uint32_t offset) {
  const auto& b = tree.bytes;
  std::uint64_t at = std::uint64_t{tree.root} + offset;
  if (at + kDirectorySize > b.size()) return {};
  // Two WORD counts, of named entries and of ids, added as 64-bit numbers. With 2 and 3 the
  // entries take 40 bytes after the 16-byte header. A directory cut short gives no entries rather
  // than some, and the check comes before reserve, so a false count cannot ask for memory the
  // buffer does not back.
  std::uint64_t count = std::uint64_t{Le16(&b[at + 12])} + Le16(&b[at + 14]);
  std::uint64_t first = at + kDirectorySize;
  if (first + count * kEntrySize > b.size()) return {};
  std::vector<DirectoryEntry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[first + i * kEntrySize];
    DirectoryEntry entry;
    std::uint32_t name = Le32(e);
    std::uint32_t target = Le32(e + 4);
    if (name & kHighBit) {
      auto text = DirectoryString(tree, std::uint64_t{tree.root} + (name & ~kHighBit));
      if (!text) continue;  // a damaged name: the entry cannot be asked for
      entry.named = true;
      entry.name = std::move(*text);
    } else {
      entry.id = static_cast<WORD>(name);
    }
    entry.is_directory = (target & kHighBit) != 0;
    // 0x80000030 is the subdirectory at 0x30, 0x30 the data entry there. The offset is not checked
    // here but by whichever function follows it.
    entry.target = target & ~kHighBit;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::span<const std::uint8_t>> EntryData(const ResourceTree& tree,
                                                       std::uint32_t entry_offset) {
  const auto& b = tree.bytes;
  std::uint64_t at = std::uint64_t{tree.root} + entry_offset;
  if (at + kDataEntrySize > b.size()) return std::nullopt;
  std::uint32_t rva = Le32(&b[at]);
  std::uint32_t size = Le32(&b[at + 4]);
  // Keeps the subtraction below from wrapping. With base 0x3000, an RVA of 0x3120 is offset 0x120
  // from the start of bytes, not from the root.
  if (rva < tree.base) return std::nullopt;
  std::uint64_t offset = rva - tree.base;
  if (offset > b.size() || size > b.size() - offset) return std::nullopt;
  return std::span<const std::uint8_t>(b.data() + offset, size);
}

}  // namespace orva::win32::resource_detail
