// Helpers for tests of the inter-thread library: pumping this thread's messages until a
// condition holds, and an endpoint that records what reaches it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "itc/tarr_itc.h"

namespace orva::itc::testing {

// Dispatches this thread's messages until done() holds or the time is up; returns done().
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    win32::MSG msg;
    while (win32::PeekMessage(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
      win32::TranslateMessage(&msg);
      win32::DispatchMessage(&msg);
    }
    win32::Sleep(1);
  }
  return true;
}

struct Received {
  std::string sender;
  std::string data;
  bool had_data;
  win32::DWORD thread;
};

// The text of the eItcException that call raises, or "no error".
template <typename Call>
std::string ItcErrorOf(Call call) {
  try {
    call();
  } catch (const eItcException& e) {
    return e.Message();
  }
  return "no error";
}

}  // namespace orva::itc::testing
