// GetFileVersionInfoSize, GetFileVersionInfo and VerQueryValue.
//
// The block GetFileVersionInfo fills: the version resource (R bytes: its length rounded up to a
// DWORD), the signature "FE2X" (Windows marks its block so too), then the 8-bit copies of the
// texts that VerQueryValue hands out, as Windows' ANSI functions keep them in the block. The copy
// of a text whose UTF-16 value starts at byte o of the resource is at R + 4 + o / 2: one byte per
// UTF-16 unit always fits in half the room, and VerQueryValue finds it from the block alone.
#include "win32/version_block.h"

#include <algorithm>
#include <cstring>

#include "common/ascii_case.h"
#include "win32/resource.h"
#include "win32/resource_tree.h"
#include "win32/utf16_text.h"

namespace orva::win32 {
namespace {

using resource_detail::Le16;

constexpr char kAnsiSignature[4] = {'F', 'E', '2', 'X'};
constexpr std::size_t kNodeHeader = 6;  // wLength, wValueLength, wType
constexpr WORD kTextType = 1;

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One node of a version block: wLength, wValueLength, wType, the key, the value, the children.
struct Node {
  std::size_t start = 0;
  std::size_t end = 0;  // start + wLength, within the parent
  WORD type = 0;
  WORD value_length = 0;  // characters for text, bytes otherwise
  std::u16string key;
  std::size_t value_start = 0;
  std::size_t value_bytes = 0;  // as far as the node holds them
  std::size_t children_start = 0;
};

std::optional<Node> ParseNode(const std::uint8_t* block, std::size_t at, std::size_t limit) {
  if (at + kNodeHeader > limit) return std::nullopt;
  Node n;
  n.start = at;
  std::size_t length = Le16(block + at);
  if (length < kNodeHeader || length > limit - at) return std::nullopt;
  n.end = at + length;
  n.value_length = Le16(block + at + 2);
  n.type = Le16(block + at + 4);
  std::size_t p = at + kNodeHeader;
  for (;; p += 2) {
    if (p + 2 > n.end) return std::nullopt;  // a key without its NUL
    char16_t c = Le16(block + p);
    if (c == 0) break;
    n.key += c;
  }
  n.value_start = std::min(Align4(p + 2), n.end);
  std::size_t declared = n.type == kTextType ? 2 * std::size_t{n.value_length} : n.value_length;
  n.value_bytes = std::min(declared, n.end - n.value_start);
  n.children_start = std::min(Align4(n.value_start + n.value_bytes), n.end);
  return n;
}

std::vector<Node> Children(const std::uint8_t* block, const Node& parent) {
  std::vector<Node> children;
  for (std::size_t at = parent.children_start; at < parent.end;) {
    auto child = ParseNode(block, at, parent.end);
    if (!child) break;
    at = Align4(child->end);
    children.push_back(std::move(*child));
  }
  return children;
}

// The root, read within the length the block's first WORD gives.
std::optional<Node> Root(const void* block) {
  if (!block) return std::nullopt;
  const auto* b = static_cast<const std::uint8_t*>(block);
  return ParseNode(b, 0, Le16(b));
}

bool SameKey(const std::u16string& key, std::string_view name) {
  return key.size() == name.size() &&
         std::equal(key.begin(), key.end(), name.begin(), [](char16_t k, char n) {
           return common::AsciiUpper(k) ==
                  common::AsciiUpper(char16_t{static_cast<unsigned char>(n)});
         });
}

std::u16string TextValue(const std::uint8_t* block, const Node& n) {
  std::u16string text;
  for (std::size_t p = n.value_start; p + 2 <= n.value_start + n.value_bytes; p += 2) {
    char16_t c = Le16(block + p);
    if (c == 0) break;
    text += c;
  }
  return text;
}

// The 8-bit copies of every text of the tree below node.
void WriteAnsiCopies(std::uint8_t* block, const Node& node, std::uint8_t* ansi) {
  if (node.type == kTextType && node.value_bytes > 0) {
    std::string text = AnsiFromUtf16(TextValue(block, node));
    std::memcpy(ansi + node.value_start / 2, text.c_str(), text.size() + 1);
  }
  for (const auto& child : Children(block, node)) WriteAnsiCopies(block, child, ansi);
}

void SetRootLength(std::uint8_t* block, std::size_t length) {
  block[0] = static_cast<std::uint8_t>(length);
  block[1] = static_cast<std::uint8_t>(length >> 8);
}

// The file's version resource: its bytes, cut to the length its root declares. A root that
// declares more than the resource holds gets the length it has, because every walk of the block
// trusts the root's length; a root that is no node within it (a key without its NUL) makes the
// resource damaged.
DWORD VersionResource(LPCSTR file, std::vector<std::uint8_t>& resource) {
  DWORD error = ERROR_SUCCESS;
  auto loaded = resource_detail::LoadTree(file, error);
  if (!loaded.tree)
    return error == ERROR_RESOURCE_DATA_NOT_FOUND ? ERROR_RESOURCE_TYPE_NOT_FOUND : error;
  std::uint32_t entry = 0;
  // Version resources are numbered 1 (VS_VERSION_INFO), but some files number theirs otherwise
  // and Windows shows them all the same: then the first one counts.
  error = resource_detail::FindEntry(*loaded.tree, RT_VERSION, MAKEINTRESOURCE(VS_VERSION_INFO),
                                     std::nullopt, entry);
  if (error == ERROR_RESOURCE_NAME_NOT_FOUND)
    error = resource_detail::FindEntry(*loaded.tree, RT_VERSION, nullptr, std::nullopt, entry);
  auto data =
      error == ERROR_SUCCESS ? resource_detail::EntryData(*loaded.tree, entry) : std::nullopt;
  if (!data) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (data->size() < kNodeHeader || Le16(data->data()) < kNodeHeader) return ERROR_INVALID_DATA;
  std::size_t length = std::min<std::size_t>(Le16(data->data()), data->size());
  resource.assign(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(length));
  SetRootLength(resource.data(), length);
  if (!Root(resource.data())) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

std::size_t BlockSize(std::size_t resource_length) {
  std::size_t r = Align4(resource_length);
  return r + sizeof kAnsiSignature + r / 2 + 4;
}

}  // namespace

DWORD GetFileVersionInfoSize(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  std::vector<std::uint8_t> resource;
  DWORD error = VersionResource(lptstrFilename, resource);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return static_cast<DWORD>(BlockSize(resource.size()));
}

BOOL GetFileVersionInfo(LPCSTR lptstrFilename, DWORD, DWORD dwLen, void* lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::uint8_t> resource;
  DWORD error = VersionResource(lptstrFilename, resource);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  auto* block = static_cast<std::uint8_t*>(lpData);
  std::size_t r = Align4(resource.size());
  if (dwLen >= BlockSize(resource.size())) {
    std::memset(block, 0, BlockSize(resource.size()));
    std::memcpy(block, resource.data(), resource.size());
    std::memcpy(block + r, kAnsiSignature, sizeof kAnsiSignature);
    if (auto root = Root(block)) WriteAnsiCopies(block, *root, block + r + sizeof kAnsiSignature);
    return TRUE;
  }
  // A short buffer gets the resource cut to fit (its root's length says so) and no signature,
  // so that VerQueryValue reads nothing past the buffer.
  std::size_t keep = std::min(r, (dwLen >= 4 ? dwLen - 4 : 0) & ~std::size_t{3});
  if (keep < kNodeHeader) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(block, 0, keep + 4);
  std::memcpy(block, resource.data(), std::min(keep, resource.size()));
  if (keep < resource.size()) SetRootLength(block, keep);
  return TRUE;
}

BOOL VerQueryValue(const void* pBlock, LPCSTR lpSubBlock, void** lplpBuffer, UINT* puLen) {
  if (puLen) *puLen = 0;
  auto root = Root(pBlock);
  if (!root || !lpSubBlock || !lplpBuffer) return FALSE;
  const auto* block = static_cast<const std::uint8_t*>(pBlock);

  Node node = *root;
  std::string_view path = lpSubBlock;
  while (!path.empty()) {
    std::size_t slash = path.find('\\');
    std::string_view name = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (name.empty()) continue;
    auto children = Children(block, node);
    auto found = std::find_if(children.begin(), children.end(),
                              [&](const Node& c) { return SameKey(c.key, name); });
    if (found == children.end()) return FALSE;
    node = *found;
  }

  UINT length = 0;
  void* value = nullptr;
  if (node.start == 0) {
    // The root's value is the VS_FIXEDFILEINFO whatever its wType says: a caller reads that
    // many bytes from what "\\" hands out.
    if (node.value_bytes < sizeof(VS_FIXEDFILEINFO)) return FALSE;
    value = const_cast<std::uint8_t*>(block + node.value_start);
    length = sizeof(VS_FIXEDFILEINFO);
  } else if (node.type != kTextType) {
    value = const_cast<std::uint8_t*>(block + node.value_start);
    length = static_cast<UINT>(node.value_bytes);
  } else if (node.value_bytes == 0) {
    static char empty[] = "";  // a block's own path: nothing to hand out
    value = empty;
  } else {
    std::size_t r = Align4(root->end);
    if (std::memcmp(block + r, kAnsiSignature, sizeof kAnsiSignature) != 0) return FALSE;
    char* text = const_cast<char*>(
        reinterpret_cast<const char*>(block + r + sizeof kAnsiSignature + node.value_start / 2));
    value = text;
    length = static_cast<UINT>(std::strlen(text) + 1);
  }
  *lplpBuffer = value;
  if (puLen) *puLen = length;
  return TRUE;
}

std::vector<VersionString> VersionStrings(const void* block) {
  std::vector<VersionString> strings;
  auto root = Root(block);
  if (!root) return strings;
  const auto* b = static_cast<const std::uint8_t*>(block);
  for (const auto& info : Children(b, *root)) {
    if (!SameKey(info.key, "StringFileInfo")) continue;
    for (const auto& table : Children(b, info)) {
      for (const auto& value : Children(b, table))
        strings.push_back({table.key, value.key, TextValue(b, value)});
    }
  }
  return strings;
}

}  // namespace orva::win32
