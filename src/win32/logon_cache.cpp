/*
 * Recognises a recently verified password by comparing keyed tags, so the password itself is not
 * stored. Put records a tag with the account's identity, password version and expiry; Hit makes
 * the tag again and compares. Entries sit in a hash map and their names in a recency list, tied by
 * the iterator in each entry, so both must change together under the mutex.
 */
#include "win32/logon_cache.h"

#include <new>

namespace orva::win32::detail {

LogonCache::LogonCache(std::size_t capacity) : capacity_(capacity) {
  if (sodium_init() < 0) throw std::bad_alloc();
  keyed_ = static_cast<crypto_auth_hmacsha256_state*>(sodium_malloc(sizeof *keyed_));
  if (!keyed_) throw std::bad_alloc();
  unsigned char key[crypto_auth_hmacsha256_KEYBYTES];
  crypto_auth_hmacsha256_keygen(key);
  // The key's two padded blocks are hashed once here: a tag then costs two compressions of
  // SHA-256 instead of four (the HMAC is the same).
  crypto_auth_hmacsha256_init(keyed_, key, sizeof key);
  sodium_memzero(key, sizeof key);
  sodium_mprotect_readonly(keyed_);
}

LogonCache::~LogonCache() { sodium_free(keyed_); }

LogonCache::Tag LogonCache::TagOf(std::string_view password) const {
  Tag tag;
  // Working on a copy leaves the keyed state reusable and lets several threads make tags at once
  // without the lock.
  crypto_auth_hmacsha256_state state = *keyed_;
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                                password.size());
  crypto_auth_hmacsha256_final(&state, tag.bytes);
  sodium_memzero(&state, sizeof state);
  return tag;
}

bool LogonCache::Hit(std::string_view key, std::int64_t rid, std::int64_t version,
                     std::string_view password) {
  struct Wiped {
    Tag tag;
    ~Wiped() { sodium_memzero(tag.bytes, sizeof tag.bytes); }
  } wiped{TagOf(password)};  // made outside the lock: it is the costly part
  const Tag& tag = wiped.tag;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  // An entry that fails this test is removed, while a wrong password further down leaves it in
  // place.
  if (entry.rid != rid || entry.version != version || Clock::now() >= entry.expiry) {
    order_.erase(entry.order);
    entries_.erase(it);
    return false;
  }
  bool equal = sodium_memcmp(tag.bytes, entry.tag.bytes, sizeof tag.bytes) == 0;
  // splice moves the node without invalidating the iterator held by the entry.
  if (equal) order_.splice(order_.begin(), order_, entry.order);
  return equal;
}

void LogonCache::Put(std::string_view key, std::int64_t rid, std::int64_t version,
                     std::string_view password, Clock::duration lifetime) {
  // With capacity 0 the eviction loop below would call back() on an empty list.
  if (capacity_ == 0) return;
  Tag tag = TagOf(password);
  std::lock_guard lock(mutex_);
  std::string name(key);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(name);
  entries_.emplace(std::move(name),
                   Entry{rid, version, tag, Clock::now() + lifetime, order_.begin()});
  sodium_memzero(tag.bytes, sizeof tag.bytes);
}

void LogonCache::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  order_.clear();
}

std::size_t LogonCache::Size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orva::win32::detail
