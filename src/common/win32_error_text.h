// Texts for the Windows error codes the service reports in its log and on its admin pages.
#pragma once

#include <cstdint>
#include <string>

namespace orva::common {

// The system message for a Windows error code (one sentence, no line breaks), or nullptr when
// the message table has no text for it.
const char* SystemMessageText(std::uint32_t code);

// The log's text for an error code: the system message as one line of at most 999 bytes for
// codes >= 0, the LZERROR_ name for the decompression errors -1..-8, "?" for anything else.
std::string Win32ErrorText(int code);

// Win32ErrorText followed by the code in parentheses, as a message to a person shows a failed call.
std::string Win32ErrorWithCode(std::uint32_t code);

}  // namespace orva::common
