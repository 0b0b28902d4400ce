// An open POSIX file descriptor, closed with its owner.
#pragma once

#include "common/unique_handle.h"

namespace orva::win32 {

struct FileDescriptorTraits {
  using Handle = int;
  static int Invalid() { return -1; }
  static bool IsValid(int fd) { return fd >= 0; }
  static int Close(int fd);  // close(2)
  static constexpr int kClosed = 0;
};

// Close() returns close's result, so that a late write error can be reported.
using FileDescriptor = common::UniqueHandle<FileDescriptorTraits>;

}  // namespace orva::win32
