// Every text the reg command prints. The first lines of its messages are reg.exe's own, so that
// Windows administrators and their scripts recognise them; a second line says what failed.
#pragma once

namespace orva::admin::reg_text {

// Holds the command's wording as constant format strings, whose {} slots are filled in order by
// the code that reports. A change to the number or order of slots must therefore be matched at
// each use. Plain results come first, then the yes/no questions, then the sentences that name the
// key, value or file concerned.
inline constexpr char kSuccess[] = "The operation completed successfully.";
inline constexpr char kCancelled[] = "The operation was cancelled by the user.";
inline constexpr char kErrorPrefix[] = "ERROR: ";
inline constexpr char kInvalidSyntax[] = "Invalid syntax.";
inline constexpr char kInvalidKeyName[] = "Invalid key name.";
inline constexpr char kNotFound[] =
    "The system was unable to find the specified registry key or value.";
inline constexpr char kAccessDenied[] = "Access is denied.";
inline constexpr char kOtherWin32Error[] = "Win32 error {}: {}";
inline constexpr char kNoWin32Text[] = "no text is known for this code.";
// No space stands before the slot, so an operation's name has to bring its own: " query" gives
// "reg query /?", and an empty text gives "reg /?".
inline constexpr char kUsageHint[] = "Type \"orva-admin reg{} /?\" for usage.";
inline constexpr char kSearchSummary[] = "End of search: {} match(es) found.";

inline constexpr char kOverwriteValuePrompt[] = "Value {} exists, overwrite(Yes/No)? ";
inline constexpr char kDeleteValuePrompt[] = "Delete the registry value {} (Yes/No)? ";
inline constexpr char kDeleteAllValuesPrompt[] =
    "Delete all values under the registry key {} (Yes/No)? ";
inline constexpr char kDeleteKeyPrompt[] = "Permanently delete the registry key {} (Yes/No)? ";
inline constexpr char kOverwriteFilePrompt[] = "File {} already exists. Overwrite (Yes/No)? ";

// Second lines: what the registry call that failed was doing.
inline constexpr char kOpenKey[] = "Cannot open the key {}.";
inline constexpr char kCreateKey[] = "Cannot create the key {}.";
inline constexpr char kDeleteKey[] = "Cannot delete the key {}.";
// Filled with the root's name alone, since DeleteKeyTree raises it only when the path is empty.
inline constexpr char kDeleteRoot[] = "{} is a root key, which cannot be deleted.";
inline constexpr char kListKey[] = "Cannot list the subkeys and values of {}.";
// The first slot takes ValueLabel's text, which already has its quotes or is (Default); quotes
// added here would be doubled.
inline constexpr char kReadValue[] = "Cannot read the value {} of {}.";
inline constexpr char kSetValue[] = "Cannot set the value {} of {}.";
inline constexpr char kDeleteValue[] = "Cannot delete the value {} of {}.";
inline constexpr char kCommit[] = "Cannot store the changes.";
// The third slot is followed directly by another sentence, so its text must end with its own full
// stop.
inline constexpr char kImportFailed[] = "{}:{}: {} Nothing of the file was imported.";
inline constexpr char kImportCommitFailed[] = "{}: {} Nothing of the file was imported.";
inline constexpr char kFileSyntax[] = "{}:{}: {}";
// The full stop is part of this string, so the reason in the second slot must come without one.
inline constexpr char kReadFile[] = "Cannot read the file {}: {}.";
inline constexpr char kWriteFile[] = "Cannot write the file {}: {}.";
inline constexpr char kExportName[] = "Cannot export {}: {}.";

}  // namespace orva::admin::reg_text
