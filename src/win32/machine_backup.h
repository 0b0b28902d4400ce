// A backup of the machine's stores in one archive file, and its restore.
//
// The archive is an SQLite database of its own (application_id "ORVB", user_version 1): a table
// of facts (the format's name, when and from which machine folder and computer), one row per
// store (its file name, size and BLAKE2b-256 hash) and the store's bytes in chunks of 4 MiB. Each
// store's bytes are a copy made by SQLite's online backup, consistent while the service runs
// and writes: every store's read transaction is opened first and held until all are copied, so
// the copies show the machine at (nearly) one moment, and no writer waits for the backup (WAL).
// The archive is written beside its path under a temporary name, owner-only (0600: the
// accounts' verifiers and the calendar sources' secrets are in it), and renamed over the path
// once complete.
//
// A restore reads the whole archive before it changes anything: a file that is not an archive
// of this format is refused as foreign, one whose bytes do not match their hashes or whose
// stores are not whole databases as damaged; nothing is changed then. Each store is written
// beside its place (NAME.restoring, owner-only) and checked; only when all are there are they
// renamed into place, each store's old -wal and -shm files removed first (they belong to the
// file replaced). A store the archive lacks is removed: the machine is then as it was backed
// up. The machine's stores must not be in use while they are replaced: the caller checks that
// no service runs (RunningServices) and holds no connection of its own.
//
// Not thread-safe against other users of the machine folder during a restore (see above); a
// backup may run beside anything.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orva::win32 {

// A backup or restore that failed; what() names the file and the reason.
class MachineBackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Progress of the work on one store: done of total units (pages while copying, bytes while
// writing), at the start (0), now and then, and at the end (done == total).
using BackupProgress =
    std::function<void(std::string_view store, std::uint64_t done, std::uint64_t total)>;

struct BackedUpStore {
  std::string name;
  std::uint64_t bytes = 0;
};

// Copies each store of stores (file names in the machine folder) that exists into archive.
// Throws MachineBackupError; a partial archive is removed, an existing one stays as it was.
std::vector<BackedUpStore> BackupMachine(const std::string& archive,
                                         std::span<const std::string_view> stores,
                                         const BackupProgress& progress = {});

struct RestoredStores {
  std::vector<BackedUpStore> restored;
  std::vector<std::string> removed;  // stores the archive lacks, which were there
  std::string created;               // when the archive was made (ISO 8601, UTC)
  std::string source_machine;        // the machine folder it was made from
};

// Replaces the machine's stores (each name of stores) by the archive's, as the head of this file
// says; before_replacing runs once everything is read and checked, right before the first file
// is replaced, and may throw to call it off (nothing is changed then). Throws
// MachineBackupError.
RestoredStores RestoreMachine(const std::string& archive, std::span<const std::string_view> stores,
                              const std::function<void()>& before_replacing = {},
                              const BackupProgress& progress = {});

}  // namespace orva::win32
