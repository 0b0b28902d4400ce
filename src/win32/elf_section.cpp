// The .rsrc section of an ELF file (32 or 64 bits, little-endian, as our programs are).
#include <cstring>
#include <string_view>

#include "win32/resource_tree.h"

namespace orva::win32::resource_detail {
namespace {

constexpr std::string_view kSectionName = ".rsrc";
// Such a section takes up no bytes in the file, so its offset and size describe nothing that could
// be read.
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint16_t kShnXindex = 0xFFFF;

struct Section {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

// Field offsets of the two ELF classes.
struct Layout {
  std::size_t header_size;
  std::size_t shoff, shentsize, shnum, shstrndx;  // in the file header
  std::size_t section_size;
  std::size_t sh_offset, sh_size, sh_link;  // in a section header
  bool wide;                                // 64-bit addresses and sizes
};
constexpr Layout kElf32{52, 0x20, 0x2E, 0x30, 0x32, 40, 16, 20, 24, false};
constexpr Layout kElf64{64, 0x28, 0x3A, 0x3C, 0x3E, 64, 24, 32, 40, true};

// h must hold at least l.section_size bytes. Name and type sit at offsets 0 and 4 in both classes;
// the other fields move with the address width.
Section ParseSection(const Layout& l, const std::uint8_t* h) {
  Section s;
  s.name = Le32(h);
  s.type = Le32(h + 4);
  s.offset = l.wide ? Le64(h + l.sh_offset) : Le32(h + l.sh_offset);
  s.size = l.wide ? Le64(h + l.sh_size) : Le32(h + l.sh_size);
  s.link = Le32(h + l.sh_link);
  return s;
}

}  // namespace

// Goes from the file header to the section headers, then to the name table, and copies the first
// section with the wanted name. If the final read fails, tree.bytes has already been resized.
DWORD ReadElfResourceTree(const FileReader& file, ResourceTree& tree) {
  std::uint8_t header[64];
  // The 16 identification bytes come first because the class in them decides whether the whole
  // header is 52 or 64 bytes.
  if (!file.Read(0, header, 16)) return ERROR_BAD_EXE_FORMAT;
  const std::uint8_t elf_class = header[4], data = header[5];
  if ((elf_class != 1 && elf_class != 2) || data != 1) return ERROR_BAD_EXE_FORMAT;
  const Layout& l = elf_class == 2 ? kElf64 : kElf32;
  if (!file.Read(0, header, l.header_size)) return ERROR_BAD_EXE_FORMAT;
  std::uint64_t shoff = l.wide ? Le64(header + l.shoff) : Le32(header + l.shoff);
  std::uint16_t shentsize = Le16(header + l.shentsize);
  std::uint64_t shnum = Le16(header + l.shnum);
  std::uint32_t shstrndx = Le16(header + l.shstrndx);
  if (shoff == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;  // no section headers at all
  // Larger entries are accepted: shentsize is the stride, and only the known leading fields are
  // parsed.
  if (shentsize < l.section_size) return ERROR_BAD_EXE_FORMAT;

  std::vector<std::uint8_t> raw(shentsize);
  if (!file.Read(shoff, raw.data(), shentsize)) return ERROR_BAD_EXE_FORMAT;
  // Many sections: the real count and string-table index live in section 0.
  Section zero = ParseSection(l, raw.data());
  if (shnum == 0) shnum = zero.size;
  if (shstrndx == kShnXindex) shstrndx = zero.link;
  // Dividing avoids an overflow in shnum * shentsize and bounds the allocation below: a 6400-byte
  // file with 64-byte headers can have at most 100. The second test keeps section(shstrndx) inside
  // raw.
  if (shnum > file.size / shentsize || shstrndx >= shnum) return ERROR_BAD_EXE_FORMAT;

  raw.resize(shnum * shentsize);
  if (!file.Read(shoff, raw.data(), raw.size())) return ERROR_BAD_EXE_FORMAT;
  auto section = [&](std::uint64_t i) { return ParseSection(l, &raw[i * shentsize]); };
  Section names = section(shstrndx);
  // The size is compared with the file's before it is used to allocate the buffer.
  if (names.type == kShtNobits || names.size > file.size) return ERROR_BAD_EXE_FORMAT;
  std::vector<char> name_bytes(names.size);
  if (!file.Read(names.offset, name_bytes.data(), name_bytes.size())) return ERROR_BAD_EXE_FORMAT;

  // Entry 0 is the reserved null section, so the search starts at 1.
  for (std::uint64_t i = 1; i < shnum; ++i) {
    Section s = section(i);
    if (s.name >= name_bytes.size()) continue;
    // The length is capped at the table's end, since the last name may lack its NUL.
    std::string_view name(&name_bytes[s.name],
                          strnlen(&name_bytes[s.name], name_bytes.size() - s.name));
    if (name != kSectionName || s.type == kShtNobits) continue;
    if (s.size > file.size) return ERROR_BAD_EXE_FORMAT;
    tree.bytes.resize(s.size);
    if (!file.Read(s.offset, tree.bytes.data(), tree.bytes.size())) return ERROR_BAD_EXE_FORMAT;
    tree.root = 0;
    tree.base = 0;
    return ERROR_SUCCESS;
  }
  return ERROR_RESOURCE_DATA_NOT_FOUND;
}

}  // namespace orva::win32::resource_detail
