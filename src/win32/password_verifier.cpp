#include "win32/password_verifier.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "win32/accounts_testing.h"

namespace orva::win32::detail {
namespace {

constexpr std::uint32_t kVersion13 = 0x13;
constexpr std::size_t kMaxHashBytes = 64;
constexpr std::uint32_t kMaxMemoryKiB = 256 * 1024;  // refuse absurd stored parameters
constexpr std::uint32_t kMaxPasses = 16;
constexpr std::uint32_t kMaxLanes = 8;

std::atomic<std::uint64_t> g_verifications{0};

// Verification slots: a check holds 19 MiB while it runs, so only a few run at once.
std::counting_semaphore<1024>& Slots() {
  static auto* slots =  // never destroyed: detached threads may still log on at exit
      new std::counting_semaphore<1024>(std::max(2u, std::thread::hardware_concurrency()));
  return *slots;
}

// The parsed form of an encoded verifier.
struct Parsed {
  std::uint32_t memory = kVerifierMemoryKiB, passes = kVerifierPasses, lanes = 1;
  std::uint32_t version = kVersion13;
  std::vector<std::uint8_t> salt, hash;
};

bool ReadNumber(std::string_view& text, std::string_view prefix, std::uint32_t* value) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  std::uint64_t n = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 10) {
    n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || n > 0xFFFFFFFFu) return false;
  text.remove_prefix(digits);
  *value = static_cast<std::uint32_t>(n);
  return true;
}

bool ReadBase64(std::string_view text, std::vector<std::uint8_t>* out, std::size_t max) {
  out->resize(max);
  std::size_t length = 0;
  if (sodium_base642bin(out->data(), out->size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return false;
  }
  out->resize(length);
  return true;
}

std::optional<Parsed> Parse(std::string_view text) {
  Parsed p;
  if (text.substr(0, 10) != "$argon2id$") return std::nullopt;
  text.remove_prefix(10);
  if (!ReadNumber(text, "v=", &p.version) || p.version != kVersion13) return std::nullopt;
  if (!ReadNumber(text, "$m=", &p.memory) || !ReadNumber(text, ",t=", &p.passes) ||
      !ReadNumber(text, ",p=", &p.lanes) || text.empty() || text.front() != '$') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  auto dollar = text.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  if (!ReadBase64(text.substr(0, dollar), &p.salt, 64) ||
      !ReadBase64(text.substr(dollar + 1), &p.hash, kMaxHashBytes)) {
    return std::nullopt;
  }
  if (p.salt.size() < 8u || p.hash.size() < 4u || p.lanes < 1 || p.lanes > kMaxLanes ||
      p.passes < 1 || p.passes > kMaxPasses || p.memory < 8 * p.lanes || p.memory > kMaxMemoryKiB) {
    return std::nullopt;
  }
  return p;
}

// Runs the check in a slot. libsodium compares in constant time.
bool Run(const std::string& verifier, std::string_view password) {
  Slots().acquire();
  int rc = crypto_pwhash_str_verify(verifier.c_str(), password.data(), password.size());
  Slots().release();
  g_verifications.fetch_add(1, std::memory_order_relaxed);
  return rc == 0;
}

}  // namespace

std::string MakeVerifier(std::string_view password) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  char encoded[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(encoded, password.data(), password.size(), kVerifierPasses,
                            std::size_t{kVerifierMemoryKiB} * 1024,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("Argon2id: out of memory");
  }
  return encoded;
}

bool CheckVerifier(std::string_view verifier, std::string_view password) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  static const std::string stand_in(kStandInVerifier);
  if (!Parse(verifier)) {
    Run(stand_in, password);
    return false;
  }
  return Run(std::string(verifier), password);
}

}  // namespace orva::win32::detail

namespace orva::win32::testing {

std::uint64_t VerificationCount() {
  return detail::g_verifications.load(std::memory_order_relaxed);
}

}  // namespace orva::win32::testing
