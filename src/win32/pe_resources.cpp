// The resource directory of a Windows PE file (PE32 or PE32+), mapped through the section table.
#include <algorithm>
#include <cstring>

#include "win32/resource_tree.h"

namespace orva::win32::resource_detail {
namespace {

constexpr std::uint64_t kNewHeaderPointer = 0x3C;  // IMAGE_DOS_HEADER.e_lfanew
constexpr std::size_t kFileHeaderSize = 20;        // IMAGE_FILE_HEADER
constexpr std::size_t kSectionHeaderSize = 40;     // IMAGE_SECTION_HEADER
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;  // IMAGE_DIRECTORY_ENTRY_RESOURCE
// The optional header's NumberOfRvaAndSizes, with the data directories right after it.
constexpr std::size_t kPe32DirectoryCount = 92;
constexpr std::size_t kPe32PlusDirectoryCount = 108;

struct SectionHeader {
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_pointer;
};

}  // namespace

DWORD ReadPeResourceTree(const FileReader& file, ResourceTree& tree) {
  std::uint8_t bytes[4];
  if (!file.Read(kNewHeaderPointer, bytes, 4)) return ERROR_BAD_EXE_FORMAT;
  std::uint64_t pe = Le32(bytes);
  std::uint8_t file_header[4 + kFileHeaderSize];
  if (!file.Read(pe, file_header, sizeof file_header) || std::memcmp(file_header, "PE\0\0", 4) != 0)
    return ERROR_BAD_EXE_FORMAT;  // an MS-DOS program, or not one at all
  std::uint16_t section_count = Le16(file_header + 4 + 2);
  std::uint16_t optional_size = Le16(file_header + 4 + 16);

  std::uint64_t optional_at = pe + sizeof file_header;
  std::vector<std::uint8_t> optional(optional_size);
  if (optional_size < 2 || !file.Read(optional_at, optional.data(), optional.size()))
    return ERROR_BAD_EXE_FORMAT;
  std::uint16_t magic = Le16(optional.data());
  if (magic != kPe32Magic && magic != kPe32PlusMagic) return ERROR_BAD_EXE_FORMAT;
  std::size_t count_at = magic == kPe32Magic ? kPe32DirectoryCount : kPe32PlusDirectoryCount;
  if (optional.size() < count_at + 4) return ERROR_BAD_EXE_FORMAT;
  std::uint32_t directories = Le32(&optional[count_at]);
  std::size_t resource_at = count_at + 4 + 8 * kResourceDirectory;
  if (directories <= kResourceDirectory || optional.size() < resource_at + 8)
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  std::uint32_t resource_rva = Le32(&optional[resource_at]);
  if (resource_rva == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;

  std::uint64_t sections_at = optional_at + optional_size;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    std::uint8_t h[kSectionHeaderSize];
    if (!file.Read(sections_at + i * kSectionHeaderSize, h, sizeof h)) return ERROR_BAD_EXE_FORMAT;
    SectionHeader s{Le32(h + 8), Le32(h + 12), Le32(h + 16), Le32(h + 20)};
    // Old linkers leave VirtualSize 0; the raw data is the section then.
    std::uint64_t mapped = s.virtual_size ? s.virtual_size : s.raw_size;
    if (resource_rva < s.virtual_address || resource_rva - s.virtual_address >= mapped) continue;
    // Past its raw data a section reads as zeros, as the loader maps it.
    std::uint64_t raw = std::min<std::uint64_t>(s.raw_size, mapped);
    if (mapped > file.size + 0x100000) return ERROR_BAD_EXE_FORMAT;  // no real section is so large
    tree.bytes.assign(mapped, 0);
    if (raw > 0 && !file.Read(s.raw_pointer, tree.bytes.data(), raw)) return ERROR_BAD_EXE_FORMAT;
    tree.base = s.virtual_address;
    tree.root = resource_rva - s.virtual_address;
    return ERROR_SUCCESS;
  }
  return ERROR_BAD_EXE_FORMAT;  // the directory points outside every section
}

}  // namespace orva::win32::resource_detail
