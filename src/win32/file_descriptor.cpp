/*
 * Supplies the out-of-line close call behind FileDescriptor, passing on its result.
 */
#include "win32/file_descriptor.h"

#include <unistd.h>

namespace orva::win32 {

int FileDescriptorTraits::Close(int fd) { return ::close(fd); }

}  // namespace orva::win32
