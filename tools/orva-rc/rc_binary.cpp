/*
 * Encodes version data and messages as the bytes of single resources, then lays finished resources
 * out as one PE resource directory. VersionResource and MessageTableResource each return the data
 * of one resource; ResourceTree takes the list of resources and returns the final bytes, with
 * their data copied in at the end. The Put helpers append little-endian values to a growing
 * buffer, and the Set helpers fill in fields reserved earlier, once a length or offset is known.
 * Duplicate messages or resources end in an RcError that names both places.
 */
#include "rc_binary.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace orva::rc {
namespace {

// The low byte goes first and bits above 15 are dropped, so 0x0409 is appended as 09 04.
void Put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// Overwrites bytes that must already be in out; the buffer is not grown here.
void Set16(Bytes& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Set32(Bytes& out, std::size_t at, std::uint32_t value) {
  Set16(out, at, value & 0xFFFF);
  Set16(out, at + 2, value >> 16);
}

void PutText(Bytes& out, const std::u16string& text) {
  for (char16_t c : text) Put16(out, c);
}

// Alignment is counted from the first byte of out, so it holds in the finished resource only if
// out itself starts at an aligned place. A size that is already a multiple adds nothing.
void PadTo(Bytes& out, std::size_t alignment) {
  while (out.size() % alignment) out.push_back(0);
}

// Serves the error messages only. U+00E9, for example, becomes C3 A9.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string NameText(const ResourceName& name) {
  return name.IsText() ? Utf8(name.text) : std::to_string(name.id);
}

// Writes one node at a DWORD boundary of out (which starts at the resource's first byte).
void PutVersionNode(Bytes& out, const std::u16string& key, bool is_text, const Bytes& value,
                    std::size_t value_length, const std::vector<VersionNode>& children) {
  // Children are written into the same buffer as their parent, so each node's length is measured
  // from its own start.
  std::size_t start = out.size();
  if (value_length > 0xFFFF) throw RcError("the version value \"" + Utf8(key) + "\" is too long");
  Put16(out, 0);  // wLength, set below
  // The caller passes this count because it is not always value.size(): texts count in characters,
  // binary values in bytes.
  Put16(out, static_cast<std::uint32_t>(value_length));
  Put16(out, is_text ? 1 : 0);
  PutText(out, key);
  Put16(out, 0);
  // The value must start on a DWORD boundary. This padding is part of the node's length even when
  // no value follows.
  PadTo(out, 4);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    PadTo(out, 4);
    Bytes child_value;
    std::size_t child_length = 0;
    // The text "1.0" gives 8 bytes with its NUL, but a length of 4.
    if (child.has_value && child.is_text) {
      PutText(child_value, child.text);
      Put16(child_value, 0);
      child_length = child.text.size() + 1;
    } else if (child.has_value) {
      child_value = child.binary;
      child_length = child.binary.size();
    }
    // A BLOCK arrives here with an empty value and length 0, and its is_text default marks it as
    // text.
    PutVersionNode(out, child.key, child.is_text, child_value, child_length, child.children);
  }
  // Covers all children and the padding between them, but not the padding after this node. The
  // parent adds that before the next child, so it counts towards the parent's length alone.
  std::size_t length = out.size() - start;
  if (length > 0xFFFF) throw RcError("the version block \"" + Utf8(key) + "\" is too long");
  Set16(out, start, static_cast<std::uint32_t>(length));
}

}  // namespace

Bytes VersionResource(const FixedFileInfo& fixed, const std::vector<VersionNode>& children) {
  // Joins two version parts with the first in the high half: 1 and 2 give 0x00010002.
  auto pair = [](const std::uint16_t* v, int i) {
    return static_cast<std::uint32_t>(v[i]) << 16 | v[i + 1];
  };
  Bytes info;
  // The order is the layout of VS_FIXEDFILEINFO: 13 DWORDs, 52 bytes. The two zeros at the end are
  // the file date.
  for (std::uint32_t value :
       {0xFEEF04BDu, 0x00010000u, pair(fixed.file_version, 0), pair(fixed.file_version, 2),
        pair(fixed.product_version, 0), pair(fixed.product_version, 2), fixed.file_flags_mask,
        fixed.file_flags, fixed.file_os, fixed.file_type, fixed.file_subtype, 0u, 0u})
    Put32(info, value);
  Bytes out;
  PutVersionNode(out, u"VS_VERSION_INFO", false, info, info.size(), children);
  return out;
}

Bytes MessageTableResource(std::vector<Message> messages, bool unicode) {
  // Runs can only be found in sorted ids. The sort is stable so that two messages with one id keep
  // their given order and the error blames the later one.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Message& a, const Message& b) { return a.id < b.id; });
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (messages[i].id == messages[i - 1].id)
      throw RcError(messages[i].origin + ": message " + std::to_string(messages[i].id) +
                    " is defined twice (first at " + messages[i - 1].origin + ")");
  }
  // Runs of consecutive ids, as [first, last) indexes into messages.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // For the first message runs is empty, so messages[i - 1] is not read. Ids 1, 2 and 5 give the
    // runs [0, 2) and [2, 3).
    if (runs.empty() || messages[i].id != messages[i - 1].id + 1) runs.push_back({i, i});
    runs.back().second = i + 1;
  }

  Bytes out;
  Put32(out, static_cast<std::uint32_t>(runs.size()));
  std::size_t blocks_at = out.size();
  // Room for one block of three DWORDs (low id, high id, offset) per run. The entries follow
  // directly: with two runs the first one starts at 4 + 24 = 28.
  out.resize(out.size() + 12 * runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    Set32(out, blocks_at + 12 * r, messages[runs[r].first].id);
    Set32(out, blocks_at + 12 * r + 4, messages[runs[r].second - 1].id);
    // The offset counts from the start of the table, so it must be taken before the run's first
    // entry is appended.
    Set32(out, blocks_at + 12 * r + 8, static_cast<std::uint32_t>(out.size()));
    for (std::size_t i = runs[r].first; i < runs[r].second; ++i) {
      const Message& m = messages[i];
      Bytes text;
      if (unicode) {
        PutText(text, m.text);
        Put16(text, 0);
      } else {
        for (char16_t c : m.text) {
          if (c > 0xFF)
            throw RcError(m.origin + ": message " + std::to_string(m.id) +
                          " has a character outside ISO-8859-1 (use MESSAGETABLE UNICODE)");
          text.push_back(static_cast<std::uint8_t>(c));
        }
        text.push_back(0);
      }
      // The entry header is 4 bytes and the block table a multiple of 4, so padding the text alone
      // keeps every entry aligned. "OK" in ANSI takes 3 bytes with its NUL, is padded to 4, and
      // gives an entry length of 8.
      PadTo(text, 4);
      if (text.size() + 4 > 0xFFFF)
        throw RcError(m.origin + ": message " + std::to_string(m.id) + " is too long");
      Put16(out, static_cast<std::uint32_t>(text.size() + 4));
      Put16(out, unicode ? 1 : 0);
      out.insert(out.end(), text.begin(), text.end());
    }
  }
  return out;
}

namespace {

// Named entries first, by their text, then numbered ones by number: the order a reader's binary
// search expects.
struct NameOrder {
  bool operator()(const ResourceName& a, const ResourceName& b) const {
    if (a.IsText() != b.IsText()) return a.IsText();
    // Numbers have empty texts, so among them the id decides. Texts compare by UTF-16 code unit.
    return std::tie(a.text, a.id) < std::tie(b.text, b.id);
  }
};

using LanguageMap = std::map<std::uint16_t, const Resource*>;
using NameMap = std::map<ResourceName, LanguageMap, NameOrder>;
using TypeMap = std::map<ResourceName, NameMap, NameOrder>;

// The high bit of an entry's second field says that the offset leads to another directory; without
// it the offset leads to a data entry. In the first field the same bit marks an offset to a name
// string.
constexpr std::uint32_t kSubdirectory = 0x80000000;
constexpr std::uint32_t kNamed = 0x80000000;

void PutDirectoryHeader(Bytes& out, std::size_t named, std::size_t numbered) {
  Put32(out, 0);  // Characteristics
  Put32(out, 0);  // TimeDateStamp: 0 keeps builds reproducible
  Put16(out, 0);  // MajorVersion
  Put16(out, 0);  // MinorVersion
  Put16(out, static_cast<std::uint32_t>(named));
  Put16(out, static_cast<std::uint32_t>(numbered));
}

template <typename Map>
std::size_t CountNamed(const Map& map) {
  return static_cast<std::size_t>(
      std::count_if(map.begin(), map.end(), [](const auto& e) { return e.first.IsText(); }));
}

}  // namespace

Bytes ResourceTree(const std::vector<Resource>& resources, std::uint32_t base) {
  // Groups the resources by type, name and language in the order the directories need. The maps
  // point into resources, which stays unchanged during the call.
  TypeMap types;
  for (const auto& r : resources) {
    // emplace leaves an existing entry alone, so on a duplicate where still leads to the first
    // definition.
    auto [where, added] = types[r.type][r.name].emplace(r.language, &r);
    if (!added)
      throw RcError(r.origin + ": the resource " + NameText(r.type) + "/" + NameText(r.name) +
                    " of language " + std::to_string(r.language) + " is defined twice (first at " +
                    where->second->origin + ")");
  }

  // Sizes first, so that every offset is known when the directories are written:
  // root, name directories, language directories, data entries, name strings, data.
  auto directory_size = [](std::size_t entries) { return 16 + 8 * entries; };
  // One resource with numbered type and name gives a root of 24 bytes, then the name directory at
  // 24, the language directory at 48, the data entry at 72 and the strings at 88.
  std::size_t names_at = directory_size(types.size());
  std::size_t languages_at = names_at;
  std::size_t data_entries = 0;
  for (const auto& [type, names] : types) {
    languages_at += directory_size(names.size());
    for (const auto& [name, languages] : names) data_entries += languages.size();
  }
  std::size_t entries_at = languages_at;
  for (const auto& [type, names] : types)
    for (const auto& [name, languages] : names) entries_at += directory_size(languages.size());
  std::size_t strings_at = entries_at + 16 * data_entries;

  Bytes strings;
  std::map<std::u16string, std::uint32_t> string_offsets;
  // Gives the first field of a directory entry. A text is stored once, as a length and its
  // characters without a NUL, and later uses share its offset.
  auto name_field = [&](const ResourceName& n) -> std::uint32_t {
    if (!n.IsText()) return n.id;
    auto [where, added] = string_offsets.emplace(n.text, 0);
    if (added) {
      where->second = static_cast<std::uint32_t>(strings_at + strings.size());
      Put16(strings, static_cast<std::uint32_t>(n.text.size()));
      PutText(strings, n.text);
    }
    return kNamed | where->second;
  };

  Bytes root, name_dirs, language_dirs, entries, data;
  // These two run ahead of the buffers by the same sizes as were summed above, so both passes must
  // walk the maps alike.
  std::size_t next_language_dir = languages_at;
  std::size_t next_entry = entries_at;
  std::vector<std::pair<std::size_t, const Resource*>> data_fixups;  // entry offset, resource

  PutDirectoryHeader(root, CountNamed(types), types.size() - CountNamed(types));
  for (const auto& [type, names] : types) {
    Put32(root, name_field(type));
    Put32(root, kSubdirectory | static_cast<std::uint32_t>(names_at + name_dirs.size()));
    PutDirectoryHeader(name_dirs, CountNamed(names), names.size() - CountNamed(names));
    for (const auto& [name, languages] : names) {
      Put32(name_dirs, name_field(name));
      Put32(name_dirs, kSubdirectory | static_cast<std::uint32_t>(next_language_dir));
      PutDirectoryHeader(language_dirs, 0, languages.size());
      next_language_dir += directory_size(languages.size());
      for (const auto& [language, resource] : languages) {
        Put32(language_dirs, language);
        Put32(language_dirs, static_cast<std::uint32_t>(next_entry));
        data_fixups.push_back({next_entry, resource});
        next_entry += 16;
      }
    }
  }

  Bytes out;
  for (const Bytes* part : {&root, &name_dirs, &language_dirs})
    out.insert(out.end(), part->begin(), part->end());
  out.resize(strings_at);  // the data entries, filled below
  out.insert(out.end(), strings.begin(), strings.end());
  for (const auto& [entry_at, resource] : data_fixups) {
    // The data starts at a multiple of 8 from the tree's first byte; the base is not looked at.
    PadTo(out, 8);
    // Computed in 64 bits, so that a high base cannot wrap around before the check.
    std::uint64_t rva = std::uint64_t{base} + out.size();
    if (rva + resource->data.size() > 0xFFFFFFFFu)
      throw RcError("the resource tree does not fit below 4 GiB with base " + std::to_string(base));
    Set32(out, entry_at, static_cast<std::uint32_t>(rva));
    Set32(out, entry_at + 4, static_cast<std::uint32_t>(resource->data.size()));
    Set32(out, entry_at + 8, 0);   // CodePage
    Set32(out, entry_at + 12, 0);  // Reserved
    out.insert(out.end(), resource->data.begin(), resource->data.end());
  }
  PadTo(out, 4);
  return out;
}

}  // namespace orva::rc
