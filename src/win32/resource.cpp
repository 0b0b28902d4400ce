// Modules (files' resource trees in memory) and the lookup of resources in them.
#include "win32/resource.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "win32/module.h"
#include "win32/resource_tree.h"

namespace orva::win32 {
namespace resource_detail {
namespace {

// A file's resources (LoadLibraryEx), or a loaded library's code (LoadLibrary).
struct Module {
  // Stays empty when code is set. ModuleTree refuses such a module before it would hand out this
  // tree.
  ResourceTree tree;
  void* code = nullptr;  // the dynamic linker's handle, only for LoadLibrary's modules
  ~Module() {
    if (code) dlclose(code);
  }
};

// Held only around the set, not while a file is read or a library is opened or closed, so a slow
// load does not hold up lookups in other modules.
std::mutex g_modules_mutex;
// Owns its modules through raw pointers: LoadLibrary and LoadLibraryEx release them into the set,
// and FreeLibrary takes them out and deletes them. A handle is looked up by its address and
// dereferenced only once found, so a freed or made-up one is simply missing.
std::unordered_set<const Module*> g_modules;  // guarded by g_modules_mutex

// Keeps the failure as well as the tree, so a program without resources gives the same error on
// every call and its file is not read again.
struct RunningProgram {
  DWORD error = ERROR_SUCCESS;
  ResourceTree tree;
};

// Read once: the program's file does not change while it runs.
const RunningProgram& Program() {
  // The language runs this initializer once, and other threads wait for it. Later readers need no
  // lock as the object is const, and its address is fixed, so tree pointers and HRSRCs into it
  // stay good.
  static const RunningProgram program = [] {
    RunningProgram p;
    char path[PATH_MAX];
    if (GetModuleFileName(nullptr, path, sizeof path) == 0) {
      p.error = GetLastError();
    } else {
      p.error = ReadResourceTree(path, p.tree);
    }
    return p;
  }();
  return program;
}

bool IsProgram(const void* module) {
  return module == nullptr || module == GetModuleHandle(nullptr);
}

// The small letters of ISO-8859-1 lie 0x20 above their capitals: 0xE9 becomes 0xC9. 0xF7 in that
// range is the division sign, and 0xFF has no capital in the set, so both stay as they are.
// Characters above 0xFF also pass unchanged and so equal no 8-bit one.
char16_t UpperLatin1(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  return c;
}

bool SameName(const std::u16string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast keeps the byte's value where char is signed: 0xE9 would otherwise widen to 0xFFE9
    // and match nothing.
    if (UpperLatin1(a[i]) != UpperLatin1(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A type or name as FindResource takes it: a number, "#number", or a name.
bool Matches(const DirectoryEntry& entry, const char* wanted) {
  if (!wanted) return false;
  if (IS_INTRESOURCE(wanted)) {
    return !entry.named && entry.id == static_cast<WORD>(reinterpret_cast<std::uintptr_t>(wanted));
  }
  if (wanted[0] == '#') {
    char* end = nullptr;
    // "#16" matches id 16. The checks on end turn down "#" alone and "#16x". The number is
    // compared at full width, so "#65537" does not wrap round to id 1. A string that starts with
    // "#" is not tried as a name.
    unsigned long id = std::strtoul(wanted + 1, &end, 10);
    return !entry.named && *end == '\0' && end != wanted + 1 && id == entry.id;
  }
  return entry.named && SameName(entry.name, wanted);
}

// Used for the type and name levels, where an entry must lead to a further directory; a data entry
// there is passed over. The result is a copy because the caller's vector may be a temporary, as
// FindEntry's first one is.
std::optional<DirectoryEntry> FindIn(const std::vector<DirectoryEntry>& entries,
                                     const char* wanted) {
  for (const auto& e : entries) {
    if (e.is_directory && Matches(e, wanted)) return e;
  }
  return std::nullopt;
}

}  // namespace

const ResourceTree* ModuleTree(const void* module, DWORD& error) {
  if (IsProgram(module)) {
    const RunningProgram& program = Program();
    error = program.error;
    return program.error == ERROR_SUCCESS ? &program.tree : nullptr;
  }
  std::lock_guard lock(g_modules_mutex);
  auto found = g_modules.find(static_cast<const Module*>(module));
  if (found == g_modules.end()) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((*found)->code) {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
  }
  // Used after the lock is gone. The set stores pointers, so adding or removing other modules does
  // not move this one; only its own FreeLibrary ends it.
  return &(*found)->tree;
}

LoadedTree LoadTree(const char* file, DWORD& error) {
  LoadedTree loaded;
  if (!file || !*file) {
    // Borrowed: owned stays null, so dropping the LoadedTree leaves the running program's tree
    // alone.
    loaded.tree = ModuleTree(nullptr, error);
    return loaded;
  }
  auto tree = std::make_unique<ResourceTree>();
  error = ReadResourceTree(file, *tree);
  if (error == ERROR_SUCCESS) {
    loaded.owned = std::move(tree);
    loaded.tree = loaded.owned.get();
  }
  return loaded;
}

DWORD FindEntry(const ResourceTree& tree, const char* type, const char* name,
                std::optional<WORD> language, std::uint32_t& entry) {
  // The tree has three levels, type, name and language, and every offset counts from the root,
  // which is itself at offset 0.
  auto type_entry = FindIn(ReadDirectory(tree, 0), type);
  if (!type_entry) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  auto names = ReadDirectory(tree, type_entry->target);
  auto name_entry = FindIn(names, name);
  // Matches refuses a null name, so FindIn found nothing, and the first entry is taken if it is a
  // directory.
  if (!name && !names.empty() && names.front().is_directory) name_entry = names.front();
  if (!name_entry) return ERROR_RESOURCE_NAME_NOT_FOUND;
  std::vector<DirectoryEntry> languages;
  for (auto& e : ReadDirectory(tree, name_entry->target)) {
    if (!e.is_directory && !e.named) languages.push_back(e);
  }
  // Points into languages, which must not grow from here on.
  auto with_language = [&](WORD id) -> const DirectoryEntry* {
    for (const auto& e : languages) {
      if (e.id == id) return &e;
    }
    return nullptr;
  };
  const DirectoryEntry* chosen = nullptr;
  // A given language is exact even when it is 0: FindResourceEx with 0 wants the neutral resource
  // and does not fall back. Without one the order is 0, then 1033 (9 with sub-language 1 shifted
  // left by 10, 0x409), then the first in the directory.
  if (language) {
    chosen = with_language(*language);
  } else {
    chosen = with_language(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    if (!chosen) chosen = with_language(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (!chosen && !languages.empty()) chosen = &languages.front();
  }
  // Also the result when the name has no usable language entries at all.
  if (!chosen) return ERROR_RESOURCE_LANG_NOT_FOUND;
  entry = chosen->target;
  return ERROR_SUCCESS;
}

}  // namespace resource_detail

using resource_detail::ModuleTree;
using resource_detail::ResourceTree;

HMODULE LoadLibraryEx(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  constexpr DWORD kDataFile = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                              LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  // One data-file flag is enough; other flags given beside it are ignored.
  if (hFile != nullptr || (dwFlags & kDataFile) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path;
  if (lpLibFileName && *lpLibFileName) {
    path = lpLibFileName;
  } else {
    char own[PATH_MAX];
    // Unlike a null module handle, a null name here reads the program's file again into a module
    // of its own, which the caller frees like any other.
    if (GetModuleFileName(nullptr, own, sizeof own) == 0) return nullptr;
    path = own;
  }
  auto module = std::make_unique<resource_detail::Module>();
  DWORD error = resource_detail::ReadResourceTree(path, module->tree);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  std::lock_guard lock(resource_detail::g_modules_mutex);
  // Inserted before release, so that the unique_ptr still frees the module if the insertion
  // throws.
  resource_detail::g_modules.insert(module.get());
  return reinterpret_cast<HMODULE>(module.release());
}

HMODULE LoadLibrary(LPCSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (std::strchr(lpLibFileName, '/')) {
    struct stat st {};
    if (::stat(lpLibFileName, &st) != 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  void* code = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
  if (!code) {
    // The dynamic linker says why only in words. The file itself is there (or was searched
    // for): what it cannot open is a library it needs, or this one when searched for.
    const char* reason = dlerror();
    std::string_view why = reason ? reason : "";
    SetLastError(why.find("cannot open shared object") != std::string_view::npos
                     ? ERROR_MOD_NOT_FOUND
                 : why.find("undefined symbol") != std::string_view::npos ? ERROR_PROC_NOT_FOUND
                                                                          : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // Opening a library twice gives the same linker handle with its count raised, but a new Module
  // each time, so each FreeLibrary undoes just one dlopen.
  auto module = std::make_unique<resource_detail::Module>();
  module->code = code;
  std::lock_guard lock(resource_detail::g_modules_mutex);
  resource_detail::g_modules.insert(module.get());
  return reinterpret_cast<HMODULE>(module.release());
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  void* code = nullptr;
  {
    std::lock_guard lock(resource_detail::g_modules_mutex);
    auto found =
        resource_detail::g_modules.find(reinterpret_cast<const resource_detail::Module*>(hModule));
    // Stays null for an unknown handle and for a LoadLibraryEx module alike, and both end in
    // ERROR_INVALID_HANDLE. So does a null handle, which is not the running program here.
    if (found != resource_detail::g_modules.end()) code = (*found)->code;
  }
  if (!code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = lpProcName ? dlsym(code, lpProcName) : nullptr;
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  // Declared outside the locked block so that the module is destroyed after the mutex is released.
  // dlclose may run the library's termination code, which would deadlock if it called back into
  // these functions under the lock.
  std::unique_ptr<const resource_detail::Module> module;
  {
    std::lock_guard lock(resource_detail::g_modules_mutex);
    auto found = resource_detail::g_modules.find(
        reinterpret_cast<const resource_detail::Module*>(hLibModule));
    if (found == resource_detail::g_modules.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    module.reset(*found);
    resource_detail::g_modules.erase(found);
  }
  return TRUE;
}

namespace {

HRSRC Find(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, std::optional<WORD> language) {
  DWORD error = ERROR_SUCCESS;
  const ResourceTree* tree = ModuleTree(hModule, error);
  if (!tree || !lpType || !lpName) {
    // A bad module is reported ahead of a null type or name. Null names stop here, so FindEntry's
    // "first name" rule is not reachable through FindResource.
    SetLastError(tree ? ERROR_INVALID_PARAMETER : error);
    return nullptr;
  }
  std::uint32_t entry = 0;
  error = resource_detail::FindEntry(*tree, lpType, lpName, language, entry);
  // Besides the data's range, this proves that the entry itself lies within bytes, which the
  // indexing below relies on.
  if (error == ERROR_SUCCESS && !resource_detail::EntryData(*tree, entry))
    error = ERROR_RESOURCE_DATA_NOT_FOUND;  // the entry points outside the tree
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  // Windows' HRSRC points at the data entry in the image; so does ours.
  return reinterpret_cast<HRSRC>(const_cast<std::uint8_t*>(&tree->bytes[tree->root + entry]));
}

}  // namespace

HRSRC FindResource(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  // FindResource takes the name before the type, FindResourceEx and Find the type before the name.
  return Find(hModule, lpType, lpName, std::nullopt);
}

HRSRC FindResourceEx(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage) {
  return Find(hModule, lpType, lpName, wLanguage);
}

namespace {

// The data of a resource handle of the module; none for a handle that is not one of its entries.
std::optional<std::span<const std::uint8_t>> ResourceData(HMODULE hModule, HRSRC hResInfo) {
  DWORD error = ERROR_SUCCESS;
  const ResourceTree* tree = ModuleTree(hModule, error);
  if (!tree) {
    SetLastError(error);
    return std::nullopt;
  }
  // Undoes Find's address arithmetic: with the root at address 5000 and an entry at offset 72, the
  // handle is 5072 and gives 72 back. Integers are compared because the handle may point outside
  // the buffer; null falls below first.
  auto at = reinterpret_cast<std::uintptr_t>(hResInfo);
  auto first = reinterpret_cast<std::uintptr_t>(tree->bytes.data()) + tree->root;
  auto end = reinterpret_cast<std::uintptr_t>(tree->bytes.data() + tree->bytes.size());
  std::optional<std::span<const std::uint8_t>> data;
  if (at >= first && at < end)
    data = resource_detail::EntryData(*tree, static_cast<std::uint32_t>(at - first));
  if (!data) SetLastError(ERROR_INVALID_HANDLE);
  return data;
}

}  // namespace

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  auto data = ResourceData(hModule, hResInfo);
  // The address inside the module's own bytes, not a copy, so the caller has nothing to release.
  return data ? const_cast<std::uint8_t*>(data->data()) : nullptr;
}

void* LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  auto data = ResourceData(hModule, hResInfo);
  // An empty resource gives 0 as well; only a failure sets the last error.
  return data ? static_cast<DWORD>(data->size()) : 0;
}

}  // namespace orva::win32
