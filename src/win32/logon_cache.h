// LogonUser's memory of recent successful logons: per account, an HMAC-SHA-256 of the password
// under a random key that exists only in this process's memory (sodium_malloc, never written
// anywhere), the account's identity and password version, and an expiry. Bounded; the least
// recently used entry goes first. Failures are never put in. Thread-safe.
#pragma once

#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orva::win32::detail {

class LogonCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit LogonCache(std::size_t capacity = kDefaultCapacity);
  ~LogonCache();
  LogonCache(const LogonCache&) = delete;
  LogonCache& operator=(const LogonCache&) = delete;

  // Whether the account (key: its name folded to lower case; rid and password version as read
  // from the database now) logged on with this password before expiry. A stale entry goes.
  bool Hit(std::string_view key, std::int64_t rid, std::int64_t version, std::string_view password);
  // Remembers a verified logon for lifetime.
  void Put(std::string_view key, std::int64_t rid, std::int64_t version, std::string_view password,
           Clock::duration lifetime);
  void Clear();
  std::size_t Size();

 private:
  struct Tag {
    unsigned char bytes[crypto_auth_hmacsha256_BYTES];
  };
  struct Entry {
    std::int64_t rid;
    std::int64_t version;
    Tag tag;
    Clock::time_point expiry;
    std::list<std::string>::iterator order;
  };

  Tag TagOf(std::string_view password) const;

  const std::size_t capacity_;
  // HMAC-SHA256 under a random key, with the key absorbed; sodium_malloc'd, read-only once made.
  crypto_auth_hmacsha256_state* keyed_;
  std::mutex mutex_;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace orva::win32::detail
