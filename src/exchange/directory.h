// The mail server's directory: objects with a distinguished name, an object class and
// multi-valued attributes (text, boolean, binary), kept in directory.db in the machine folder
// (SQLite in WAL mode, each change one transaction).
//
// Distinguished names are written as the mail server writes them, "/o=ORG/ou=SITE/cn=NAME", and
// compared without regard to ASCII case. An object's last part is its name (Common-Name, which
// the directory API also calls "Directory Name"); its parent must exist before it is created and
// it cannot be deleted while objects lie below it. Every change gets the next number of the
// directory's change counter: USN-Created and USN-Changed tell which objects a run changed.
//
// A few attributes have a fixed syntax (the boolean and binary attributes of the gateway and
// protocol objects); a text given for them is converted ("1", "0", "TRUE", "FALSE"; hexadecimal
// digits, optionally after "="), and a text that does not convert is refused.
//
// One connection per process, guarded by a mutex, reopened when the machine folder changes; what
// Find and Objects read is kept while the file's data version shows no commit since (see
// SqliteStore::DataVersion), so a change by any process shows at the very next call. A
// directory file this process may not write is opened read-only and every change is refused with
// ERROR_ACCESS_DENIED. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orva::exchange {

// The Windows codes that directory failures carry.
inline constexpr std::uint32_t kDirectoryAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kDirectoryInvalidData = 13;       // ERROR_INVALID_DATA
inline constexpr std::uint32_t kDirectoryInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kDirectoryObjectExists = 183;     // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t kDirectoryNoSuchObject = 1168;    // ERROR_NOT_FOUND
inline constexpr std::uint32_t kDirectoryUnavailable = 1722;     // RPC_S_SERVER_UNAVAILABLE

// A refused or failed directory request; code() is its Windows code.
class DirectoryError : public std::runtime_error {
 public:
  DirectoryError(std::uint32_t code, const std::string& what)
      : std::runtime_error(what), code_(code) {}
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

enum class DirectoryValueType { kText = 1, kBoolean = 2, kBinary = 3 };

struct DirectoryValue {
  DirectoryValueType type = DirectoryValueType::kText;
  std::string data;  // the text's or the binary value's bytes; a boolean is "1" or "0"

  static DirectoryValue Text(std::string_view text) {
    return {DirectoryValueType::kText, std::string(text)};
  }
  static DirectoryValue Boolean(bool value) {
    return {DirectoryValueType::kBoolean, value ? "1" : "0"};
  }
  static DirectoryValue Binary(std::string_view bytes) {
    return {DirectoryValueType::kBinary, std::string(bytes)};
  }
  bool operator==(const DirectoryValue&) const = default;
};

// A value as text: a text as it is, a boolean "1" or "0", a binary value in upper-case hex.
std::string DirectoryValueText(const DirectoryValue& value);

struct DirectoryAttribute {
  std::string name;
  std::vector<DirectoryValue> values;  // no values: the attribute is cleared
};

// The attributes every object has without storing them.
inline constexpr std::string_view kObjClass = "Obj-Class";
inline constexpr std::string_view kObjDistName = "Obj-Dist-Name";
inline constexpr std::string_view kCommonName = "Common-Name";
inline constexpr std::string_view kDirectoryName = "Directory Name";  // the API's Common-Name
inline constexpr std::string_view kUsnCreated = "USN-Created";
inline constexpr std::string_view kUsnChanged = "USN-Changed";

struct DirectoryObject {
  std::string dn;
  std::string object_class;
  std::int64_t usn_created = 0;
  std::int64_t usn_changed = 0;
  std::vector<DirectoryAttribute> attributes;  // stored attributes, by name (case-insensitive)

  // The last part's value: "NAME" of ".../cn=NAME".
  std::string Name() const;
  // The values of an attribute, stored or naming (Obj-Class, Obj-Dist-Name, Common-Name or
  // Directory Name, USN-Created, USN-Changed); empty when the object has none.
  std::vector<DirectoryValue> Values(std::string_view attribute) const;
};

enum class DirectoryWriteMode {
  kCreate,  // refused when the object exists
  kModify,  // refused when the object is missing
  kModifyOrCreate,
  kDelete,  // refused when the object is missing or has objects below it
};

// One change of one object, named by its container and name (container + "/cn=" + name).
struct DirectoryChange {
  DirectoryWriteMode mode = DirectoryWriteMode::kModifyOrCreate;
  std::string container;
  std::string name;
  // Needed to create; otherwise, when given, it must be the object's class.
  std::string object_class;
  // Each one replaces the object's attribute of that name; one without values clears it.
  std::vector<DirectoryAttribute> attributes;
};

// What InitSite made and what was there already, each as distinguished names.
struct SiteInitResult {
  std::vector<std::string> created;
  std::vector<std::string> existing;
};

// The directory's file in the machine folder.
inline constexpr const char* kDirectoryFile = "directory.db";

class Directory {
 public:
  // directory.db in the machine folder.
  static std::string DatabasePath();
  // Whether the directory has been created on this machine (nothing is created to find out).
  static bool Exists();

  // Creates, in one transaction, what is missing of the organisation "/o=ORG", the site
  // (Organizational-Unit "/o=ORG/ou=SITE"), its Configuration container with the containers
  // Servers, Add-Ins, Connections and Protocols, and the server's Computer object
  // ".../cn=Configuration/cn=Servers/cn=SERVER". Names must not be empty and hold neither "/"
  // nor control characters.
  static SiteInitResult InitSite(std::string_view organization, std::string_view site,
                                 std::string_view server);

  // The object with this distinguished name (any case).
  static std::optional<DirectoryObject> Find(std::string_view dn);
  // The objects of a class (every class when empty) at or below base (everywhere when empty),
  // oldest first. Throws DirectoryError kDirectoryUnavailable when there is no directory.
  static std::vector<DirectoryObject> Objects(std::string_view object_class = {},
                                              std::string_view base = {});
  // Whether name is a server of this directory: a Computer object's name, or this machine's.
  static bool IsServer(std::string_view name);

  // Applies one change in one transaction and returns its change number. Throws DirectoryError.
  static std::int64_t Apply(const DirectoryChange& change);
};

}  // namespace orva::exchange
