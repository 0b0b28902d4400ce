// A stand-in for the directory API that shows a test what Kestrin hands it.
#pragma once

#include <cstdint>
#include <functional>

#include "exchange/dapi/dapi.h"
#include "installer/dapi_library.h"

namespace orva::testing {

class FakeDapi {
 public:
  // Called with the import block while the import file is still there; returns the result.
  std::function<std::uint32_t(const BIMPORT_PARMS&)> on_import = [](const BIMPORT_PARMS&) {
    return 0u;
  };
  // Called with the write's mode and entries; true: the write succeeds.
  std::function<bool(std::uint32_t, const DAPI_ENTRY&, const DAPI_ENTRY&)> on_write =
      [](std::uint32_t, const DAPI_ENTRY&, const DAPI_ENTRY&) { return true; };
  bool start_fails = false;
  int sessions_open = 0;
  int reports_outstanding = 0;

  FakeDapi() {
    current_ = this;
    functions_ = {Export, Import, Start, Write, End, Free};
    installer::UseDapi(&functions_);
  }
  ~FakeDapi() {
    installer::UseDapi(nullptr);
    current_ = nullptr;
  }
  FakeDapi(const FakeDapi&) = delete;
  FakeDapi& operator=(const FakeDapi&) = delete;

 private:
  static inline FakeDapi* current_ = nullptr;
  static inline DAPI_EVENT report_{31, nullptr, nullptr};
  static inline int session_token_ = 0;
  installer::DapiFunctions functions_;

  static std::uint32_t Export(const BEXPORT_PARMS*) { return 1722; }
  static std::uint32_t Import(const BIMPORT_PARMS* p) { return current_->on_import(*p); }
  static DAPI_EVENT* Start(DAPI_HANDLE* session, const DAPI_PARMS*) {
    if (current_->start_fails) return Report();
    *session = reinterpret_cast<DAPI_HANDLE>(&session_token_);
    ++current_->sessions_open;
    return nullptr;
  }
  static DAPI_EVENT* Write(DAPI_HANDLE, std::uint32_t flags, const DAPI_ENTRY* names,
                           const DAPI_ENTRY* values, std::uint32_t*, void**, char**) {
    return current_->on_write(flags, *names, *values) ? nullptr : Report();
  }
  static void End(DAPI_HANDLE* session) {
    *session = nullptr;
    --current_->sessions_open;
  }
  static void Free(void*) { --current_->reports_outstanding; }
  static DAPI_EVENT* Report() {
    ++current_->reports_outstanding;
    return &report_;
  }
};

}  // namespace orva::testing
