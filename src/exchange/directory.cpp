/*
 * Keeps a tree of named objects in a SQLite file: one row per object, one per attribute value, and
 * a counter that numbers the changes. Find, Objects and IsServer read through the process's single
 * store and can be answered from results kept since an earlier call. InitSite and Apply first
 * forget those results, then work inside a DirectoryTransaction, which takes the next change
 * number and undoes everything unless it is committed. Both sides build objects with FindRow or
 * LoadAttributes, and failures reach the caller as DirectoryError.
 */
#include "exchange/directory.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/ascii_case.h"
#include "common/number_text.h"
#include "win32/accounts.h"
#include "win32/file.h"
#include "win32/machine.h"
#include "win32/machine_store.h"
#include "win32/sqlite_store.h"

namespace orva::exchange {
namespace {

constexpr const char* kDatabaseFile = kDirectoryFile;

// The statements can run on a file that already has them: OR IGNORE keeps the counter's value.
// NOCASE on dn makes names that differ only in ASCII case the same object. The cascade, which
// SQLite honours only with foreign keys enabled on the connection, is what removes an object's
// attributes, since the delete path touches the objects table alone.
constexpr std::string_view kDirectorySchema = R"sql(
CREATE TABLE IF NOT EXISTS objects(
  id INTEGER PRIMARY KEY,
  dn TEXT NOT NULL UNIQUE COLLATE NOCASE,
  parent TEXT NOT NULL COLLATE NOCASE,
  class TEXT NOT NULL,
  usn_created INTEGER NOT NULL,
  usn_changed INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS objects_by_parent ON objects(parent);
-- One row per value; position keeps a multi-valued attribute's order.
CREATE TABLE IF NOT EXISTS attributes(
  object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  position INTEGER NOT NULL,
  type INTEGER NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY(object, name, position));
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters(name, value) VALUES ('usn', 0);
)sql";

// Whichever kind of SQLite failure the translation tells apart, callers see kDirectoryUnavailable.
constexpr win32::StoreErrorCodes kSqliteCodes{kDirectoryUnavailable, kDirectoryUnavailable,
                                              kDirectoryUnavailable};

// The attributes whose syntax is not text.
struct AttributeSyntax {
  std::string_view name;
  DirectoryValueType type;
};
// An attribute that is not listed here keeps whatever type of value it is given; adding one makes
// InSyntax convert or refuse its values on later writes.
constexpr AttributeSyntax kSyntaxes[] = {
    {"Can-Preserve-DNs", DirectoryValueType::kBoolean},
    {"Enabled-Protocol-Cfg", DirectoryValueType::kBoolean},
    {"HTTP-Pub-GAL", DirectoryValueType::kBoolean},
    {"Deliv-Ext-Cont-Types", DirectoryValueType::kBinary},
    {"Extension-Data", DirectoryValueType::kBinary},
};

// The naming attributes: every object has them, and no change may set them as attributes.
constexpr std::string_view kNamingAttributes[] = {kObjClass,      kObjDistName, kCommonName,
                                                  kDirectoryName, kUsnCreated,  kUsnChanged};

bool IsNaming(std::string_view attribute) {
  return std::any_of(std::begin(kNamingAttributes), std::end(kNamingAttributes),
                     [&](std::string_view n) { return common::SameNoCase(n, attribute); });
}

DirectoryError BadValue(std::string_view attribute, std::string_view wanted) {
  return DirectoryError(kDirectoryInvalidData, "the attribute " + std::string(attribute) +
                                                   " takes " + std::string(wanted));
}

// A value in its attribute's syntax.
DirectoryValue InSyntax(std::string_view attribute, const DirectoryValue& value) {
  auto syntax =
      std::find_if(std::begin(kSyntaxes), std::end(kSyntaxes),
                   [&](const AttributeSyntax& s) { return common::SameNoCase(s.name, attribute); });
  // Unlisted attributes and values already of the right type pass unchanged. From here on only
  // text can be converted, so a boolean given for Extension-Data is refused.
  if (syntax == std::end(kSyntaxes) || value.type == syntax->type) return value;
  if (value.type != DirectoryValueType::kText) throw BadValue(attribute, "another type of value");
  const std::string& text = value.data;
  if (syntax->type == DirectoryValueType::kBoolean) {
    if (text == "1" || common::SameNoCase(text, "TRUE")) return DirectoryValue::Boolean(true);
    if (text == "0" || common::SameNoCase(text, "FALSE")) return DirectoryValue::Boolean(false);
    throw BadValue(attribute, "1 or 0");
  }
  // One leading "=" is dropped, so "=0AFF" and "0AFF" both give the two bytes 0A and FF; an empty
  // text or a lone "=" gives an empty value.
  std::string_view hex = text;
  if (!hex.empty() && hex.front() == '=') hex.remove_prefix(1);
  // The even length also keeps hex[i + 1] in range in the loop below.
  if (hex.size() % 2 != 0) throw BadValue(attribute, "pairs of hexadecimal digits");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = common::HexDigitValue(hex[i]), low = common::HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) throw BadValue(attribute, "pairs of hexadecimal digits");
    bytes += static_cast<char>(high * 16 + low);
  }
  return DirectoryValue::Binary(bytes);
}

// A slash would add a level to the distinguished name, because names are pasted into it unescaped.
void CheckName(std::string_view what, std::string_view name) {
  if (name.empty())
    throw DirectoryError(kDirectoryInvalidParameter, std::string(what) + " is empty");
  // Read as unsigned, so that bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/')
      throw DirectoryError(
          kDirectoryInvalidParameter,
          std::string(what) + " \"" + std::string(name) + "\" holds \"/\" or a control character");
  }
}

// The parent of a distinguished name: everything before its last part ("" for "/o=ORG").
std::string ParentOf(std::string_view dn) {
  // "/o=ORG/ou=SITE" gives "/o=ORG". Insert stores the result, and HasChildren searches by it.
  std::size_t slash = dn.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view{} : dn.substr(0, slash));
}

// What this process read of the directory, kept (VersionedReads) while the file is unchanged:
// the same object found again costs no SQLite call, and a change committed by any process shows
// at the very next call.
struct DirectoryReads {
  // The limit is handed to win32::Remembered for each map separately.
  static constexpr std::size_t kMaxEntries = 1024;

  void Clear() {
    found.clear();
    lists.clear();
  }

  // The optional lets "there is no such object" be kept as an answer too.
  std::unordered_map<std::string, std::optional<DirectoryObject>> found;  // by NocaseKey(dn)
  // Objects' answers, by NocaseKey(class) + "\n" + NocaseKey(base).
  std::unordered_map<std::string, std::vector<DirectoryObject>> lists;
};

// SQLite's failures as the directory's own.
template <typename F>
auto Guarded(F&& f) {
  return win32::TranslateSqliteErrors(
      kSqliteCodes,
      [](const win32::SqliteError& e, std::uint32_t code) {
        return DirectoryError(code, std::string("directory: ") + e.what());
      },
      std::forward<F>(f));
}

// A function template cannot be a type argument, so this wraps Guarded in a type that MachineStore
// can take.
struct GuardDirectoryErrors {
  template <typename F>
  auto operator()(F&& f) const {
    return Guarded(std::forward<F>(f));
  }
};

// Where the file is looked for, whether or not it is there: Exists tests this path and the refusal
// in OpenDirectory names it.
std::string MissingPath() { return win32::MachineFolder() + "/" + kDatabaseFile; }

// kRefuse: a missing directory is unavailable.
std::unique_ptr<win32::SqliteStore> OpenDirectory(win32::WhenMissing missing) {
  // Find, Objects and Apply pass kRefuse, so for them a missing file ends here, before a store is
  // constructed with the schema.
  if (missing == win32::WhenMissing::kRefuse && !Directory::Exists())
    throw DirectoryError(kDirectoryUnavailable,
                         "there is no directory on this machine (" + MissingPath() + ")");
  try {
    return std::make_unique<win32::SqliteStore>(Directory::DatabasePath(), kDirectorySchema);
  } catch (const win32::SqliteError& e) {
    throw DirectoryError(win32::Win32ErrorFromSqlite(e, kSqliteCodes),
                         "the directory cannot be opened: " + std::string(e.what()));
  }
}

// The process's connection to directory.db, what it read, and the lock that guards them.
using DirectoryStore = win32::MachineStore<GuardDirectoryErrors, DirectoryReads>;

DirectoryStore& TheStore() {
  // Constructed on the first call, which the language makes safe between threads; every later call
  // shares it.
  static DirectoryStore store(OpenDirectory);
  return store;
}

win32::SqliteStore& WritableDirectory(win32::SqliteStore& db) {
  if (db.read_only())
    throw DirectoryError(kDirectoryAccessDenied, "the directory is read-only: Access is denied");
  return db;
}

// One write transaction (the machine's SqliteTransaction) that takes the next change number;
// rolled back unless committed.
class DirectoryTransaction {
 public:
  // WritableDirectory runs while the argument is evaluated, so a read-only directory is refused
  // before the transaction begins.
  explicit DirectoryTransaction(win32::SqliteStore& db) : transaction_(WritableDirectory(db)) {
    // Incrementing before reading, inside the transaction, keeps two writers from getting the same
    // number. A rollback also undoes the increment: from 41, a failed change takes 42 and leaves
    // 41, and the next one takes 42 again.
    db.Exec("UPDATE counters SET value = value + 1 WHERE name = 'usn'");
    auto& s = db.Prepare("SELECT value FROM counters WHERE name = 'usn'");
    win32::StatementScope scope(s);
    s.Step();
    usn_ = s.Int(0);
  }
  std::int64_t usn() const { return usn_; }
  void Commit() { transaction_.Commit(); }

 private:
  win32::SqliteTransaction transaction_;
  std::int64_t usn_ = 0;
};

struct Row {
  std::int64_t id;
  DirectoryObject object;
};

// The order of the query matters: it puts an attribute's values next to each other, so a new entry
// starts whenever the name changes. Rows A/0, A/1 and B/0 become A with two values and B with one.
std::vector<DirectoryAttribute> LoadAttributes(win32::SqliteStore& db, std::int64_t id) {
  auto& s = db.Prepare(
      "SELECT name, type, value FROM attributes WHERE object = ?1 "
      "ORDER BY name COLLATE NOCASE, position");
  win32::StatementScope scope(s);
  s.Bind(1, id);
  std::vector<DirectoryAttribute> attributes;
  while (s.Step()) {
    std::string name = s.Text(0);
    if (attributes.empty() || !common::SameNoCase(attributes.back().name, name))
      attributes.push_back({name, {}});
    attributes.back().values.push_back(
        {static_cast<DirectoryValueType>(s.Int(1)), std::string(s.Blob(2))});
  }
  return attributes;
}

// Case does not matter in dn, because the column compares with NOCASE; the row carries the
// spelling that was stored at creation.
std::optional<Row> FindRow(win32::SqliteStore& db, std::string_view dn) {
  auto& s = db.Prepare("SELECT id, dn, class, usn_created, usn_changed FROM objects WHERE dn = ?1");
  std::optional<Row> row;
  {
    // The inner block ends the scope of this statement before LoadAttributes runs its own.
    win32::StatementScope scope(s);
    s.Bind(1, dn);
    if (!s.Step()) return std::nullopt;
    row = Row{s.Int(0), {s.Text(1), s.Text(2), s.Int(3), s.Int(4), {}}};
  }
  row->object.attributes = LoadAttributes(db, row->id);
  return row;
}

std::int64_t Insert(win32::SqliteStore& db, std::string_view dn, std::string_view object_class,
                    std::int64_t usn) {
  // ?4 fills both change numbers, so a new object starts with usn_changed equal to usn_created.
  // The parent is derived from dn here, which keeps the two columns in agreement.
  auto& s = db.Prepare(
      "INSERT INTO objects(dn, parent, class, usn_created, usn_changed) VALUES (?1, ?2, ?3, ?4, "
      "?4)");
  win32::StatementScope scope(s);
  s.Bind(1, dn).Bind(2, ParentOf(dn)).Bind(3, object_class).Bind(4, usn).Run();
  return db.LastInsertRowid();
}

// The old values go first, then the new ones are numbered from 0. An empty list inserts nothing,
// and that is how an attribute is cleared.
void ReplaceAttribute(win32::SqliteStore& db, std::int64_t id,
                      const DirectoryAttribute& attribute) {
  {
    auto& s = db.Prepare("DELETE FROM attributes WHERE object = ?1 AND name = ?2");
    win32::StatementScope scope(s);
    s.Bind(1, id).Bind(2, attribute.name).Run();
  }
  auto& s = db.Prepare(
      "INSERT INTO attributes(object, name, position, type, value) VALUES (?1, ?2, ?3, ?4, ?5)");
  std::int64_t position = 0;
  for (const auto& value : attribute.values) {
    // This can throw after the old values are deleted; the caller's transaction then brings them
    // back.
    DirectoryValue typed = InSyntax(attribute.name, value);
    win32::StatementScope scope(s);
    s.Bind(1, id)
        .Bind(2, attribute.name)
        .Bind(3, position++)
        .Bind(4, static_cast<std::int64_t>(typed.type))
        .BindBlob(5, typed.data.data(), typed.data.size())
        .Run();
  }
}

// usn_created stays as it was, so a change does not move the object in the order Objects returns.
void Touch(win32::SqliteStore& db, std::int64_t id, std::int64_t usn) {
  auto& s = db.Prepare("UPDATE objects SET usn_changed = ?2 WHERE id = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, id).Bind(2, usn).Run();
}

bool HasChildren(win32::SqliteStore& db, std::string_view dn) {
  auto& s = db.Prepare("SELECT 1 FROM objects WHERE parent = ?1 LIMIT 1");
  win32::StatementScope scope(s);
  s.Bind(1, dn);
  return s.Step();
}

DirectoryError NoSuchObject(std::string_view dn) {
  return DirectoryError(kDirectoryNoSuchObject, "there is no object " + std::string(dn));
}

// Tests that need only the change itself come before the transaction; those that depend on stored
// rows come inside it, so what they saw still holds when the write happens.
std::int64_t ApplyIn(win32::SqliteStore& db, const DirectoryChange& change) {
  CheckName("the object's name", change.name);
  for (const auto& a : change.attributes) {
    // These are computed from the object's own row (see DirectoryObject::Values), so a stored
    // attribute of the same name would never be returned.
    if (a.name.empty() || IsNaming(a.name))
      throw DirectoryError(kDirectoryInvalidParameter,
                           "the attribute \"" + a.name + "\" cannot be written");
  }
  // Container "/o=ORG/ou=SITE" and name "MAIL" give "/o=ORG/ou=SITE/cn=MAIL".
  const std::string dn = change.container + "/cn=" + change.name;
  // Any throw below this line rolls back the whole change, its number included.
  DirectoryTransaction transaction(db);
  std::optional<Row> row = FindRow(db, dn);
  // An empty class skips the comparison, so an existing object can be changed or deleted by name
  // alone.
  if (row && !change.object_class.empty() &&
      !common::SameNoCase(row->object.object_class, change.object_class))
    throw DirectoryError(kDirectoryInvalidParameter, dn + " is a " + row->object.object_class +
                                                         ", not a " + change.object_class);
  switch (change.mode) {
    case DirectoryWriteMode::kCreate:
      if (row) throw DirectoryError(kDirectoryObjectExists, dn + " exists");
      break;
    case DirectoryWriteMode::kModify:
    case DirectoryWriteMode::kDelete:
      if (!row) throw NoSuchObject(dn);
      break;
    case DirectoryWriteMode::kModifyOrCreate:
      break;
  }
  if (change.mode == DirectoryWriteMode::kDelete) {
    // Children refer to their parent by its text, not by a key, so the database itself would let
    // them remain below a deleted object.
    if (HasChildren(db, dn))
      throw DirectoryError(kDirectoryAccessDenied, dn + " cannot be deleted: objects lie below it");
    auto& s = db.Prepare("DELETE FROM objects WHERE id = ?1");
    win32::StatementScope scope(s);
    s.Bind(1, row->id).Run();
  } else {
    std::int64_t id;
    if (row) {
      id = row->id;
      // The number moves even when the change lists no attributes.
      Touch(db, id, transaction.usn());
    } else {
      if (change.object_class.empty())
        throw DirectoryError(kDirectoryInvalidParameter, dn + " cannot be created without a class");
      // Only a new object needs this test: containers with objects below them cannot be deleted,
      // so an existing object's container is still there.
      if (!FindRow(db, change.container)) throw NoSuchObject(change.container);
      id = Insert(db, dn, change.object_class, transaction.usn());
    }
    // If the change lists an attribute twice, the later entry replaces the earlier one.
    for (const auto& a : change.attributes) ReplaceAttribute(db, id, a);
  }
  transaction.Commit();
  return transaction.usn();
}

}  // namespace

// Binary data becomes two upper-case digits per byte, 0x4F giving "4F", a form that InSyntax
// accepts back. Other types return their data as it is kept.
std::string DirectoryValueText(const DirectoryValue& value) {
  if (value.type != DirectoryValueType::kBinary) return value.data;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : value.data) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

// "/o=ORG/cn=MAIL" gives "MAIL"; a text without "=" is returned whole.
std::string DirectoryObject::Name() const {
  std::size_t equals = dn.rfind('=');
  return equals == std::string::npos ? dn : dn.substr(equals + 1);
}

// The naming attributes are answered from the object's fields and the rest from its list. An
// attribute the object lacks gives an empty list, not an error.
std::vector<DirectoryValue> DirectoryObject::Values(std::string_view attribute) const {
  if (common::SameNoCase(attribute, kObjClass)) return {DirectoryValue::Text(object_class)};
  if (common::SameNoCase(attribute, kObjDistName)) return {DirectoryValue::Text(dn)};
  if (common::SameNoCase(attribute, kCommonName) || common::SameNoCase(attribute, kDirectoryName))
    return {DirectoryValue::Text(Name())};
  if (common::SameNoCase(attribute, kUsnCreated))
    return {DirectoryValue::Text(std::to_string(usn_created))};
  if (common::SameNoCase(attribute, kUsnChanged))
    return {DirectoryValue::Text(std::to_string(usn_changed))};
  for (const auto& a : attributes)
    if (common::SameNoCase(a.name, attribute)) return a.values;
  return {};
}

std::string Directory::DatabasePath() { return win32::MachineFile(kDatabaseFile); }

// Looks at the file's attributes only and opens no database, so it can run before the store
// exists.
bool Directory::Exists() {
  return win32::GetFileAttributes(MissingPath().c_str()) != win32::INVALID_FILE_ATTRIBUTES;
}

SiteInitResult Directory::InitSite(std::string_view organization, std::string_view site,
                                   std::string_view server) {
  CheckName("the organization", organization);
  CheckName("the site", site);
  CheckName("the server", server);
  const std::string org_dn = "/o=" + std::string(organization);
  const std::string site_dn = org_dn + "/ou=" + std::string(site);
  const std::string config = site_dn + "/cn=Configuration";
  // Parents stand before their children. Insert does not test for a parent, so this order is what
  // keeps the tree whole.
  const std::pair<std::string, std::string_view> objects[] = {
      {org_dn, "Organization"},
      {site_dn, "Organizational-Unit"},
      {config, "Container"},
      {config + "/cn=Servers", "Container"},
      {config + "/cn=Servers/cn=" + std::string(server), "Computer"},
      {config + "/cn=Add-Ins", "Container"},
      {config + "/cn=Connections", "Container"},
      {config + "/cn=Protocols", "Container"},
  };
  DirectoryStore& store = TheStore();
  return store.With([&](win32::SqliteStore& db) {
    store.ForgetReads();
    // All objects created in one run share one change number; Objects then orders them by id. The
    // number is used up even when everything exists already.
    DirectoryTransaction transaction(db);
    SiteInitResult result;
    for (const auto& [dn, object_class] : objects) {
      if (std::optional<Row> row = FindRow(db, dn)) {
        // Reports the stored spelling, which may differ in case from the one asked for. An
        // existing object is left untouched and its class is not compared, so the call can be
        // repeated.
        result.existing.push_back(row->object.dn);
      } else {
        Insert(db, dn, object_class, transaction.usn());
        result.created.push_back(dn);
      }
    }
    transaction.Commit();
    return result;
  });
}

std::optional<DirectoryObject> Directory::Find(std::string_view dn) {
  DirectoryStore& store = TheStore();
  return store.With(win32::WhenMissing::kRefuse,
                    [&](win32::SqliteStore& db) -> std::optional<DirectoryObject> {
                      auto read = [&]() -> std::optional<DirectoryObject> {
                        std::optional<Row> row = FindRow(db, dn);
                        if (!row) return std::nullopt;
                        return std::move(row->object);
                      };
                      // Without a place to keep reads, the query runs directly and its answer is
                      // not kept.
                      DirectoryReads* reads = store.KeptReads();
                      if (!reads) return read();
                      // The key ignores case as the dn column does, so differently written forms
                      // of one name share an entry.
                      return win32::Remembered(reads->found, DirectoryReads::kMaxEntries,
                                               win32::NocaseKey(dn), read);
                    });
}

// An empty class means every class, and an empty base the whole directory.
std::vector<DirectoryObject> Directory::Objects(std::string_view object_class,
                                                std::string_view base) {
  DirectoryStore& store = TheStore();
  return store.With(win32::WhenMissing::kRefuse, [&](win32::SqliteStore& db) {
    auto read = [&] {
      // The rows are collected first and their attributes loaded afterwards, so no other query
      // runs while this one is being stepped.
      std::vector<Row> rows;
      {
        // The base itself, and below it: "BASE/..." (LIKE would treat % and _ in names as
        // patterns).
        auto& s = db.Prepare(
            "SELECT id, dn, class, usn_created, usn_changed FROM objects "
            "WHERE (?1 = '' OR class = ?1 COLLATE NOCASE) AND "
            "(?2 = '' OR dn = ?2 OR substr(dn, 1, length(?2) + 1) = (?2 || '/') COLLATE NOCASE) "
            "ORDER BY usn_created, id");
        // For the base "/o=ORG" (6 characters) the first 7 of each dn are compared with "/o=ORG/":
        // "/o=ORG/ou=SITE" matches and "/o=ORG2" does not.
        win32::StatementScope scope(s);
        s.Bind(1, object_class).Bind(2, base);
        while (s.Step()) rows.push_back({s.Int(0), {s.Text(1), s.Text(2), s.Int(3), s.Int(4), {}}});
      }
      std::vector<DirectoryObject> objects;
      for (auto& row : rows) {
        row.object.attributes = LoadAttributes(db, row.id);
        objects.push_back(std::move(row.object));
      }
      return objects;
    };
    DirectoryReads* reads = store.KeptReads();
    if (!reads) return read();
    return win32::Remembered(reads->lists, DirectoryReads::kMaxEntries,
                             win32::NocaseKey(object_class) + "\n" + win32::NocaseKey(base), read);
  });
}

bool Directory::IsServer(std::string_view name) {
  // This machine's own name is accepted without reading the directory; other names need a Computer
  // object, found anywhere in the tree.
  if (common::SameNoCase(name, win32::ComputerName())) return true;
  for (const auto& computer : Objects("Computer"))
    if (common::SameNoCase(computer.Name(), name)) return true;
  return false;
}

std::int64_t Directory::Apply(const DirectoryChange& change) {
  DirectoryStore& store = TheStore();
  return store.With(win32::WhenMissing::kRefuse, [&](win32::SqliteStore& db) {
    // Done before the change is tried, so a later read cannot return an object as it was before; a
    // change that fails costs only the kept results.
    store.ForgetReads();
    return ApplyIn(db, change);
  });
}

}  // namespace orva::exchange
