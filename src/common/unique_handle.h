// The one owner of an operating-system handle: it closes the handle exactly once, when the owner
// goes or is given another one, and never a handle it has given up. What a handle is comes from
// its Traits:
//
//   struct Traits {
//     using Handle = ...;                 // the handle's type
//     static Handle Invalid();            // the value that owns nothing
//     static bool IsValid(Handle handle); // optional: where more than one value owns nothing
//     static R Close(Handle handle);      // the call that releases a handle
//     static constexpr R kClosed = ...;   // that call's result on success
//   };
//
// Not thread-safe: an owner belongs to one thread at a time, as the handle does.
#pragma once

#include <utility>

namespace orva::common {

template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;
  using CloseResult = decltype(Traits::Close(std::declval<Handle>()));

  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Handle get() const { return handle_; }
  bool valid() const {
    if constexpr (requires { Traits::IsValid(handle_); }) {
      return Traits::IsValid(handle_);
    } else {
      return handle_ != Traits::Invalid();
    }
  }

  // Closes now and returns the close call's result (its success when nothing was open), so that
  // a failing close, such as a late write error, can be reported.
  CloseResult Close() {
    if (!valid()) return Traits::kClosed;
    return Traits::Close(std::exchange(handle_, Traits::Invalid()));
  }
  // Closes what it holds and takes handle over.
  void Reset(Handle handle = Traits::Invalid()) {
    Close();
    handle_ = handle;
  }
  // Gives the handle up without closing it: the caller owns it now.
  [[nodiscard]] Handle Release() { return std::exchange(handle_, Traits::Invalid()); }
  // For a call that returns the handle through a pointer: closes what it holds first.
  Handle* Out() {
    Close();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::Invalid();
};

// Traits for the common case: a handle that owns nothing when null, released by CloseCall, whose
// result on success is Closed.
template <typename H, auto CloseCall, auto Closed>
struct NullHandleTraits {
  using Handle = H;
  static H Invalid() { return nullptr; }
  static auto Close(H handle) { return CloseCall(handle); }
  static constexpr auto kClosed = Closed;
};

}  // namespace orva::common
