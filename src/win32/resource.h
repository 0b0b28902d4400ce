// Resources, version information and message texts (LoadLibraryEx, FindResource,
// GetFileVersionInfo, VerQueryValue, FormatMessage).
//
// A program's resources are one tree in the PE resource-directory layout. Our ELF programs carry
// it in a section named ".rsrc" that orva-rc writes and the build adds after linking (data RVAs
// there are offsets from the section's first byte); Windows PE files (PE32 and PE32+) carry it in
// their resource data directory (RVAs mapped through the section table; the data must lie in the
// section that holds the directory, as every linker puts it). A module from LoadLibraryEx is a
// file's resources held in memory, and no code is loaded; LoadLibrary loads a shared library's
// code, and GetProcAddress finds its functions.
//
// Texts handed out by these ANSI functions are 8-bit ISO-8859-1 (code page 28591, the machine's
// default ANSI code page); a UTF-16 character outside it becomes "?".
//
// All functions are thread-safe; a module may be used by several threads until FreeLibrary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/sync.h"
#include "win32/types.h"
#include "win32/window.h"

namespace orva::win32 {

inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// ---- Modules --------------------------------------------------------------------------------

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

// Loads the resources of an ELF or PE file. hFile must be null. One of the data-file flags
// (LOAD_LIBRARY_AS_DATAFILE, _AS_DATAFILE_EXCLUSIVE, _AS_IMAGE_RESOURCE) is required, as this
// layer never runs a file's code (ERROR_INVALID_PARAMETER without one). A null or empty name is
// the running program. Fails with null and ERROR_FILE_NOT_FOUND (no such file),
// ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT (neither ELF nor PE, or damaged headers) or
// ERROR_RESOURCE_DATA_NOT_FOUND (a program without a resource tree).
HMODULE LoadLibraryEx(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Loads a shared library (ELF) and what it needs, resolving every symbol now, and keeps its
// symbols to itself. A name without a "/" is searched for as the dynamic linker searches. Each
// call gives a handle of its own; the code stays loaded until the last of them is freed. Fails
// with null and ERROR_MOD_NOT_FOUND (no such file, or a library it needs is missing),
// ERROR_PROC_NOT_FOUND (a function it needs is missing) or ERROR_BAD_EXE_FORMAT (anything else:
// no library this process can load, or one it may not read). Its resources are not read:
// FindResource on it fails with ERROR_RESOURCE_DATA_NOT_FOUND.
HMODULE LoadLibrary(LPCSTR lpLibFileName);

inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
// No arguments and no result, the type that every function pointer may be cast to and back.
using FARPROC = void (*)();

// A function of a module from LoadLibrary, by name; null with ERROR_PROC_NOT_FOUND when it has
// none, ERROR_INVALID_HANDLE for a handle LoadLibrary did not give.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// ERROR_INVALID_HANDLE for a handle LoadLibrary or LoadLibraryEx did not give or that was freed
// already.
BOOL FreeLibrary(HMODULE hLibModule);

// ---- Resources ------------------------------------------------------------------------------

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

// An integer resource name or type in place of a string (IS_INTRESOURCE tells them apart). A
// string name "#123" means the number 123; other string names compare without regard to case.
inline LPCSTR MAKEINTRESOURCE(WORD id) {
  return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(LPCSTR name) {
  return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
}

inline const LPCSTR RT_STRING = MAKEINTRESOURCE(6);
inline const LPCSTR RT_RCDATA = MAKEINTRESOURCE(10);
inline const LPCSTR RT_MESSAGETABLE = MAKEINTRESOURCE(11);
inline const LPCSTR RT_VERSION = MAKEINTRESOURCE(16);
inline const LPCSTR RT_MANIFEST = MAKEINTRESOURCE(24);
inline constexpr WORD VS_VERSION_INFO = 1;

// Language ids: primary language in the low 10 bits, sub-language above.
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_ENGLISH_US = 0x01;
constexpr WORD MAKELANGID(WORD primary, WORD sub) {
  return static_cast<WORD>((sub << 10) | primary);
}
constexpr WORD PRIMARYLANGID(WORD lgid) { return lgid & 0x3FF; }
constexpr WORD SUBLANGID(WORD lgid) { return static_cast<WORD>(lgid >> 10); }

// hModule null (or GetModuleHandle(NULL)) is the running program. FindResource takes the
// language-neutral resource, else US English (1033), else the first language there is. Fails
// with ERROR_INVALID_HANDLE, ERROR_RESOURCE_DATA_NOT_FOUND (a program without resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND or (FindResourceEx, which wants
// exactly wLanguage) ERROR_RESOURCE_LANG_NOT_FOUND.
HRSRC FindResource(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
HRSRC FindResourceEx(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage);
// The resource's bytes stay valid until FreeLibrary (for the running program: for ever).
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
void* LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);

// ---- Version information --------------------------------------------------------------------

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
inline constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
inline constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
inline constexpr DWORD VFT_UNKNOWN = 0;
inline constexpr DWORD VFT_APP = 1;
inline constexpr DWORD VFT_DLL = 2;

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // HIWORD major, LOWORD minor
  DWORD dwFileVersionLS;  // HIWORD build, LOWORD revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The size of the block GetFileVersionInfo fills: the version resource and room for the 8-bit
// copies of its texts that VerQueryValue hands out. lpdwHandle (may be null) is set to 0.
// Returns 0 with ERROR_FILE_NOT_FOUND (no such file), ERROR_BAD_EXE_FORMAT (neither ELF nor PE)
// or ERROR_RESOURCE_TYPE_NOT_FOUND (a program without a version resource, also one without any
// resources), ERROR_INVALID_DATA for a version resource too short to be one or whose root is no
// node (a key without its NUL). A null or empty name is the running program.
DWORD GetFileVersionInfoSize(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
// Fills lpData with up to dwLen bytes of the block (dwHandle is ignored). A shorter buffer than
// GetFileVersionInfoSize asked for gets the resource cut to fit, and no 8-bit texts.
BOOL GetFileVersionInfo(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, void* lpData);
// Looks a value up in a block from GetFileVersionInfo; names compare without regard to case.
//   "\"                          -> the VS_FIXEDFILEINFO, *puLen its size
//   "\VarFileInfo\Translation"   -> DWORDs, each a language id (low word) and code page (high
//                                   word), *puLen in bytes
//   "\StringFileInfo\040904E4\ProductVersion" -> the 8-bit text, *puLen in characters with NUL
// A block's own path (e.g. "\StringFileInfo") succeeds with *puLen 0. Anything else is FALSE,
// *puLen 0.
BOOL VerQueryValue(const void* pBlock, LPCSTR lpSubBlock, void** lplpBuffer, UINT* puLen);

// ---- Message texts --------------------------------------------------------------------------

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Message-table entry flags (MESSAGE_RESOURCE_ENTRY.Flags).
inline constexpr WORD MESSAGE_RESOURCE_ANSI = 0x0000;
inline constexpr WORD MESSAGE_RESOURCE_UNICODE = 0x0001;
inline constexpr WORD MESSAGE_RESOURCE_UTF8 = 0x0002;

// Formats a message from a module's message table (FROM_HMODULE, lpSource the HMODULE, null or
// GetModuleHandle(NULL) for the running program), from the system's texts (FROM_SYSTEM:
// common::SystemMessageText, each ending with CR LF; with FROM_HMODULE as well, the module is
// asked first) or from lpSource as text (FROM_STRING).
//
// Arguments is always an array of 8-bit strings, whether or not FORMAT_MESSAGE_ARGUMENT_ARRAY is
// given (this layer has no va_list form): %1 is Arguments[0]. It must hold every insert the
// message names. "%1!fmt!" applies a printf format to an "s" conversion; any other conversion
// inserts the argument's text as it is, since the arguments are text.
// Inserts: %1..%99, %n (CR LF), %r (CR), %t (tab), %0 (ends the message without its final line
// break), %% %. %! and "% " (the character itself). IGNORE_INSERTS leaves every % as it is.
// The low byte of dwFlags (FORMAT_MESSAGE_MAX_WIDTH_MASK): 0 keeps the text's line breaks; 0xFF
// turns them into spaces and keeps only %n breaks; 1..254 does the same and breaks lines at
// spaces to that width.
//
// dwLanguageId 0 takes the table's language-neutral messages, else US English (1033), else its
// first language (as FindResource); a language the table lacks is ERROR_RESOURCE_LANG_NOT_FOUND.
// The table is the module's RT_MESSAGETABLE resource 1. Returns the characters written
// without the NUL, or 0 with ERROR_MR_MID_NOT_FOUND (no such message),
// ERROR_RESOURCE_TYPE_NOT_FOUND (the module has no message table), ERROR_INSUFFICIENT_BUFFER
// (nSize characters cannot hold the message and its NUL) or ERROR_INVALID_PARAMETER.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really a char** that receives a buffer of at
// least nSize bytes from LocalAlloc, to be released with LocalFree.
DWORD FormatMessage(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                    LPSTR lpBuffer, DWORD nSize, const char* const* Arguments);

// ---- Local memory (what FORMAT_MESSAGE_ALLOCATE_BUFFER hands out) ----------------------------

using HLOCAL = void*;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Only fixed memory (LMEM_MOVEABLE is refused with ERROR_INVALID_PARAMETER). Null with
// ERROR_NOT_ENOUGH_MEMORY when the memory cannot be had.
HLOCAL LocalAlloc(UINT uFlags, std::size_t uBytes);
// Returns null on success, as Windows does; LocalFree(null) is harmless.
HLOCAL LocalFree(HLOCAL hMem);

}  // namespace orva::win32
