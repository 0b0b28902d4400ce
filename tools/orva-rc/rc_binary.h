// The binary forms orva-rc writes: version resources (VS_VERSIONINFO), message tables
// (MESSAGE_RESOURCE_DATA) and the resource tree that holds them (the PE resource directory).
// Everything is little-endian; texts are UTF-16LE except in ANSI message entries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orva::rc {

using Bytes = std::vector<std::uint8_t>;

// Every failure of the compiler; the message names the file and line where there is one.
class RcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A resource type or name: a number, or (when text is not empty) an upper-case string.
struct ResourceName {
  std::uint16_t id = 0;
  std::u16string text;
  bool IsText() const { return !text.empty(); }
  bool operator==(const ResourceName&) const = default;
};

struct Resource {
  ResourceName type;
  ResourceName name;
  std::uint16_t language = 0;
  Bytes data;
  std::string origin;  // "file:line", for the duplicate's message
};

// ---- Version resources ----

struct FixedFileInfo {
  std::uint16_t file_version[4] = {0, 0, 0, 0};
  std::uint16_t product_version[4] = {0, 0, 0, 0};
  std::uint32_t file_flags_mask = 0x3F;
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0x00040004;  // VOS_NT_WINDOWS32
  std::uint32_t file_type = 1;         // VFT_APP
  std::uint32_t file_subtype = 0;
};

// A BLOCK (no value) or VALUE of a VERSIONINFO. A text value is stored with its NUL and its
// length counted in characters; a binary value (numbers) by bytes.
struct VersionNode {
  std::u16string key;
  bool has_value = false;
  bool is_text = true;
  std::u16string text;
  Bytes binary;
  std::vector<VersionNode> children;
};

// The VS_VERSIONINFO block: the fixed info as the root's value, children DWORD-aligned.
Bytes VersionResource(const FixedFileInfo& fixed, const std::vector<VersionNode>& children);

// ---- Message tables ----

struct Message {
  std::uint32_t id = 0;
  std::u16string text;  // UTF-16; ANSI tables keep only characters up to U+00FF
  std::string origin;
};

// The MESSAGE_RESOURCE_DATA of one language: runs of consecutive ids as blocks, entries padded
// to DWORDs with their NUL. Entries are ANSI (flags 0, ISO-8859-1) unless unicode.
// Raises RcError for a duplicate id or, in ANSI, a character above U+00FF.
Bytes MessageTableResource(std::vector<Message> messages, bool unicode);

// ---- The tree ----

// The resource directory with every resource: named entries before numbered ones, each group
// sorted; data RVAs are base plus the data's offset from the tree's first byte. Raises RcError
// for two resources with the same type, name and language.
Bytes ResourceTree(const std::vector<Resource>& resources, std::uint32_t base);

}  // namespace orva::rc
