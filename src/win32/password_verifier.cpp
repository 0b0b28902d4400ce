#include "win32/password_verifier.h"

#include <argon2.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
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
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A check at the standard parameters, in whole huge pages.
constexpr std::size_t kWorkAreaBytes =
    (std::size_t{kVerifierMemoryKiB} * 1024 + kHugePage - 1) / kHugePage * kHugePage;

std::atomic<std::uint64_t> g_verifications{0};

// Memory for one check at a time, mapped once. On huge pages where the kernel gives them:
// Argon2 reads blocks from all over the area, and with 4 KiB pages most reads miss the TLB.
class WorkArea {
 public:
  WorkArea() {
    void* base =
        mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;  // checks then take memory of their own, as before
    base_ = base;
    auto at = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<std::uint8_t*>(at);
    // Both are hints: the area works without them, only slower or in a core dump.
    (void)madvise(data_, kWorkAreaBytes, MADV_HUGEPAGE);
    (void)madvise(base_, kMappedBytes, MADV_DONTDUMP);
  }
  ~WorkArea() {
    if (base_) munmap(base_, kMappedBytes);
  }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;

  std::uint8_t* data() const { return data_; }
  bool Fits(std::size_t bytes) const { return data_ && bytes <= kWorkAreaBytes; }

 private:
  static constexpr std::size_t kMappedBytes = kWorkAreaBytes + kHugePage;  // room to align
  void* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// The verification slots: a check holds 19 MiB while it runs, so only a few run at once, each in
// a work area of its own. Areas are made on first use and kept. Thread-safe.
class WorkAreas {
 public:
  static WorkAreas& Instance() {
    static auto* areas =  // never destroyed: detached threads may still log on at exit
        new WorkAreas(std::max(2u, std::thread::hardware_concurrency()));
    return *areas;
  }

  explicit WorkAreas(unsigned count) : count_(count) {}

  // Waits for a slot. The area used last comes first: it is the likeliest still in the caches.
  std::unique_ptr<WorkArea> Take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || made_ < count_; });
    if (idle_.empty()) {
      ++made_;
      lock.unlock();
      return std::make_unique<WorkArea>();  // outside the lock: the kernel maps 20 MiB
    }
    auto area = std::move(idle_.back());
    idle_.pop_back();
    return area;
  }

  void Give(std::unique_ptr<WorkArea> area) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(area));
    }
    freed_.notify_one();
  }

  // Whether every idle area is all zeros.
  bool IdleAreasWiped() {
    std::lock_guard lock(mutex_);
    return std::all_of(idle_.begin(), idle_.end(), [](const auto& area) {
      const std::uint8_t* data = area->data();
      return !data ||
             std::all_of(data, data + kWorkAreaBytes, [](std::uint8_t b) { return b == 0; });
    });
  }

 private:
  const unsigned count_;
  std::mutex mutex_;  // guards idle_ and made_
  std::condition_variable freed_;
  std::vector<std::unique_ptr<WorkArea>> idle_;
  unsigned made_ = 0;
};

// The reference library's allocator has no context: the running check's area is the thread's.
thread_local const WorkArea* t_area = nullptr;

int Allocate(std::uint8_t** memory, std::size_t bytes) {
  if (t_area && t_area->Fits(bytes)) {
    *memory = t_area->data();
    return ARGON2_OK;
  }
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// The library has wiped the memory before it comes here.
void Release(std::uint8_t* memory, std::size_t) {
  if (!t_area || memory != t_area->data()) std::free(memory);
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

// Hashes password with verifier's salt and parameters in a slot, and compares in constant time.
bool Run(const Parsed& verifier, std::string_view password) {
  std::uint8_t out[kMaxHashBytes];
  argon2_context context{};
  context.out = out;
  context.outlen = static_cast<std::uint32_t>(verifier.hash.size());
  // Flags 0: the library leaves the caller's password as it is (and wipes its own memory).
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(verifier.salt.data());
  context.saltlen = static_cast<std::uint32_t>(verifier.salt.size());
  context.t_cost = verifier.passes;
  context.m_cost = verifier.memory;
  context.lanes = verifier.lanes;
  context.threads = 1;  // the lanes one after another: a check uses one core, as slots assume
  context.version = verifier.version;
  context.allocate_cbk = Allocate;
  context.free_cbk = Release;
  WorkAreas& areas = WorkAreas::Instance();
  std::unique_ptr<WorkArea> area = areas.Take();
  t_area = area.get();
  int rc = argon2_ctx(&context, Argon2_id);
  t_area = nullptr;
  areas.Give(std::move(area));
  bool equal =
      rc == ARGON2_OK && sodium_memcmp(out, verifier.hash.data(), verifier.hash.size()) == 0;
  sodium_memzero(out, sizeof out);
  g_verifications.fetch_add(1, std::memory_order_relaxed);
  return equal;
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
  static const Parsed stand_in = *Parse(kStandInVerifier);
  auto parsed = Parse(verifier);
  // A password longer than the library takes matches nothing either, at the same cost.
  if (!parsed || password.size() > ARGON2_MAX_PWD_LENGTH) {
    Run(stand_in, password.substr(0, ARGON2_MAX_PWD_LENGTH));
    return false;
  }
  return Run(*parsed, password);
}

}  // namespace orva::win32::detail

namespace orva::win32::testing {

std::uint64_t VerificationCount() {
  return detail::g_verifications.load(std::memory_order_relaxed);
}

bool VerificationMemoryWiped() { return detail::WorkAreas::Instance().IdleAreasWiped(); }

}  // namespace orva::win32::testing
