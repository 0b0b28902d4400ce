// Program files with resources, made by a test: resource source compiled by the real orva-rc,
// wrapped in a minimal ELF file (a .rsrc section, as our build adds it) or a minimal Windows PE
// file (a .rsrc section named by the resource data directory, as Windows linkers write it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace orva::testing {

using FileBytes = std::vector<std::uint8_t>;

inline void WriteBytes(const std::string& path, const FileBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline FileBytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tree orva-rc makes of source, with data RVAs from base. An error fails the test.
inline FileBytes CompileResources(const std::string& folder, const std::string& source,
                                  std::uint32_t base = 0) {
  std::string rc = folder + "/test.rc", tree = folder + "/test.rsrc";
  { std::ofstream(rc, std::ios::binary | std::ios::trunc) << source; }
  ProgramResult compiled = RunProgram(
      {BuiltProgram("tools/orva-rc/orva-rc"), "--base", std::to_string(base), "-o", tree, rc});
  EXPECT_EQ(compiled.exit_code, 0) << compiled.err;
  return ReadBytes(tree);
}

inline void Put(FileBytes& b, std::size_t at, std::uint64_t value, int bytes) {
  if (b.size() < at + static_cast<std::size_t>(bytes))
    b.resize(at + static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An ELF relocatable file of the given class whose sections are: none, .rsrc (unless
// with_resources is false: .data then), .shstrtab.
inline FileBytes ElfWithResources(const FileBytes& tree, bool elf64, bool with_resources = true) {
  const std::size_t header = elf64 ? 64 : 52, section_header = elf64 ? 64 : 40;
  const std::string names = with_resources ? std::string("\0.rsrc\0.shstrtab\0", 17)
                                           : std::string("\0.data\0.shstrtab\0", 17);
  FileBytes b(header, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = elf64 ? 2 : 1;           // class
  b[5] = 1;                       // little-endian
  b[6] = 1;                       // version
  Put(b, 16, 1, 2);               // ET_REL
  Put(b, 18, elf64 ? 62 : 3, 2);  // x86-64 or i386
  Put(b, 20, 1, 4);
  std::size_t data_at = b.size();
  b.insert(b.end(), tree.begin(), tree.end());
  std::size_t names_at = b.size();
  b.insert(b.end(), names.begin(), names.end());
  while (b.size() % 8) b.push_back(0);
  std::size_t sections_at = b.size();
  b.resize(sections_at + 3 * section_header, 0);
  auto section = [&](int i, std::uint32_t name, std::uint32_t type, std::size_t offset,
                     std::size_t size) {
    std::size_t s = sections_at + static_cast<std::size_t>(i) * section_header;
    Put(b, s, name, 4);
    Put(b, s + 4, type, 4);
    Put(b, s + (elf64 ? 24 : 16), offset, elf64 ? 8 : 4);
    Put(b, s + (elf64 ? 32 : 20), size, elf64 ? 8 : 4);
    Put(b, s + (elf64 ? 48 : 32), 1, elf64 ? 8 : 4);  // alignment
  };
  section(1, 1, 1, data_at, tree.size());    // PROGBITS
  section(2, 7, 3, names_at, names.size());  // STRTAB
  if (elf64) {
    Put(b, 40, sections_at, 8);
    Put(b, 52, header, 2);
    Put(b, 58, section_header, 2);
    Put(b, 60, 3, 2);
    Put(b, 62, 2, 2);
  } else {
    Put(b, 32, sections_at, 4);
    Put(b, 40, header, 2);
    Put(b, 46, section_header, 2);
    Put(b, 48, 3, 2);
    Put(b, 50, 2, 2);
  }
  return b;
}

// A PE32 or PE32+ image with one section, .rsrc at rva, holding tree (compiled with base rva).
// A null rva writes no resource directory (the section is there, unnamed by the directory).
inline FileBytes PeWithResources(const FileBytes& tree, bool pe32plus, std::uint32_t rva) {
  constexpr std::size_t kPe = 0x80, kFileAlignment = 0x200, kSectionAlignment = 0x1000;
  const std::size_t optional_size = pe32plus ? 240 : 224;
  const std::uint32_t section_rva = rva ? rva : 0x1000;
  FileBytes b(kFileAlignment, 0);
  b[0] = 'M', b[1] = 'Z';
  Put(b, 0x3C, kPe, 4);  // e_lfanew
  b[kPe] = 'P', b[kPe + 1] = 'E';
  std::size_t coff = kPe + 4;
  Put(b, coff, pe32plus ? 0x8664 : 0x14C, 2);  // Machine
  Put(b, coff + 2, 1, 2);                      // NumberOfSections
  Put(b, coff + 16, optional_size, 2);
  Put(b, coff + 18, pe32plus ? 0x0022 : 0x0102, 2);  // executable, large-address-aware / 32-bit
  std::size_t opt = coff + 20;
  std::size_t raw_size = (tree.size() + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
  std::size_t image_size =
      (section_rva + tree.size() + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment;
  Put(b, opt, pe32plus ? 0x20B : 0x10B, 2);
  Put(b, opt + 8, raw_size, 4);  // SizeOfInitializedData
  if (pe32plus) {
    Put(b, opt + 24, 0x140000000ull, 8);  // ImageBase
  } else {
    Put(b, opt + 28, 0x400000, 4);
  }
  Put(b, opt + 32, kSectionAlignment, 4);
  Put(b, opt + 36, kFileAlignment, 4);
  Put(b, opt + 40, 6, 2);  // operating system version
  Put(b, opt + 48, 6, 2);  // subsystem version
  Put(b, opt + 56, image_size, 4);
  Put(b, opt + 60, kFileAlignment, 4);  // SizeOfHeaders
  Put(b, opt + 68, 3, 2);               // console subsystem
  std::size_t directories = opt + (pe32plus ? 108 : 92);
  Put(b, directories, 16, 4);
  if (rva) {
    Put(b, directories + 4 + 8 * 2, rva, 4);  // the resource directory
    Put(b, directories + 4 + 8 * 2 + 4, tree.size(), 4);
  }
  std::size_t section = opt + optional_size;
  for (int i = 0; i < 5; ++i)
    b[section + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(".rsrc"[i]);
  Put(b, section + 8, tree.size(), 4);  // VirtualSize
  Put(b, section + 12, section_rva, 4);
  Put(b, section + 16, raw_size, 4);
  Put(b, section + 20, kFileAlignment, 4);  // PointerToRawData
  Put(b, section + 36, 0x40000040, 4);      // initialized data, readable
  b.insert(b.end(), tree.begin(), tree.end());
  b.resize(kFileAlignment + raw_size, 0);
  return b;
}

}  // namespace orva::testing
