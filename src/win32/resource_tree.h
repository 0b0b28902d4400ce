// A file's resource tree as the loader finds it, and the walk through its directories (the PE
// resource-directory layout). Internal to the resource functions of resource.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win32/resource.h"
#include "win32/types.h"

namespace orva::win32::resource_detail {

// An open file read at given offsets; every read is bounds-checked against its size.
struct FileReader {
  int fd = -1;
  std::uint64_t size = 0;
  // False when the range is outside the file or cannot be read.
  bool Read(std::uint64_t offset, void* into, std::size_t length) const;
};

// The bytes that hold a resource tree. The root directory starts at bytes[root]; a data entry's
// RVA is base plus an offset into bytes (ELF: base 0, the section's first byte; PE: the
// VirtualAddress of the section that holds the directory).
struct ResourceTree {
  std::vector<std::uint8_t> bytes;
  std::uint32_t root = 0;
  std::uint32_t base = 0;
};

// Reads the tree of an ELF program (its .rsrc section) or a PE file (its resource data
// directory). ERROR_SUCCESS, or the codes LoadLibraryEx documents.
DWORD ReadResourceTree(const std::string& path, ResourceTree& tree);

// The ELF and PE halves of ReadResourceTree, for a file whose first bytes named its format.
DWORD ReadElfResourceTree(const FileReader& file, ResourceTree& tree);
DWORD ReadPeResourceTree(const FileReader& file, ResourceTree& tree);

struct DirectoryEntry {
  bool named = false;
  WORD id = 0;          // when not named
  std::u16string name;  // when named
  bool is_directory = false;
  std::uint32_t target = 0;  // offset of the subdirectory or data entry, from the root
};

// The entries of the directory at offset (from the root); empty when the directory lies outside
// the tree.
std::vector<DirectoryEntry> ReadDirectory(const ResourceTree& tree, std::uint32_t offset);

// The data a data entry (offset from the root) describes; none when it lies outside the tree.
std::optional<std::span<const std::uint8_t>> EntryData(const ResourceTree& tree,
                                                       std::uint32_t entry_offset);

// The tree of a module handle: null or GetModuleHandle(NULL) is the running program. Null with
// error set (ERROR_INVALID_HANDLE, or the running program's loader code) when there is none.
const ResourceTree* ModuleTree(const void* module, DWORD& error);

// The tree of a file by name (null or empty: the running program), for the functions that take
// file names. Null with the loader's code in error.
struct LoadedTree {
  std::unique_ptr<ResourceTree> owned;  // a file's tree; the running program's is kept for ever
  const ResourceTree* tree = nullptr;
};
LoadedTree LoadTree(const char* file, DWORD& error);

// The data entry (offset from the root) of a resource. type and name as FindResource takes them;
// a null name is the type's first.
// Without a language: language-neutral, else US English, else the first. ERROR_SUCCESS or
// ERROR_RESOURCE_TYPE_NOT_FOUND, _NAME_NOT_FOUND, _LANG_NOT_FOUND.
DWORD FindEntry(const ResourceTree& tree, const char* type, const char* name,
                std::optional<WORD> language, std::uint32_t& entry);

// Little-endian fields of a byte buffer (the caller checks the bounds).
inline std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(Le16(p)) | static_cast<std::uint32_t>(Le16(p + 2)) << 16;
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

}  // namespace orva::win32::resource_detail
