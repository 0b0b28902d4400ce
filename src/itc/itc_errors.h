// The inter-thread library's exceptions and every text it can raise.
#pragma once

#include "rtl/exceptions.h"

namespace orva::itc {

// Gives the library's errors one base class, so that a handler for eItcException also catches a
// refused post, and keeps their texts together as constants. Some texts are complete, such as the
// one CheckDirectory raises, while others hold {} fields that must be filled in before the text is
// used.
class eItcException : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  const char* ClassName() const override { return "eItcException"; }
};

// Only for a post that the destination's window refused.
class eItcInvalidHandle : public eItcException {
 public:
  using eItcException::eItcException;
  // Overridden again, since the inherited version would report the base class's name.
  const char* ClassName() const override { return "eItcInvalidHandle"; }
};

inline constexpr const char* kDirectoryNil = "Tarr ITC Error: Directory or its Semaphore is nil";
inline constexpr const char* kNameNotSet = "Tarr ITC Error: Name has not been set before Connect";
inline constexpr const char* kWindowNotCreated = "Tarr ITC Error: Window could not be created";
inline constexpr const char* kCannotRegister =
    "Tarr ITC Error: Could not register myself to the dictionary";
inline constexpr const char* kCannotRemove =
    "Tarr ITC Error: Could not remove myself from the directory";
// Takes two arguments. The dollar sign is plain text and {:X} writes upper-case hex, so a code of
// 1400 shows as $578.
inline constexpr const char* kCannotSendDisconnect =
    "Tarr ITC Error: Could not send WM_TarrItcDisconnect message to my window! LastError: ${:X} "
    "({})";
inline constexpr const char* kNameTooLong = "Tarr ITC Error: Name too long";
inline constexpr const char* kNotConnected = "Tarr ITC Error: SendTo called but not connected!";
inline constexpr const char* kDestinationNotFound =
    "Tarr ITC Error: Destination name not found in directory";
inline constexpr const char* kHeapAllocFailed = "Tarr ITC Error: Allocate heap memory failed";
inline constexpr const char* kWindowReadFailed = "Tarr ITC Error: read of window handle failed";
// Takes the same two fields in the same order as kCannotSendDisconnect.
inline constexpr const char* kPostFailed =
    "Tarr ITC Error: PostMessage failed. WinErr: ${:X} ({}).";
inline constexpr const char* kNoItcObject = "ITC message arrived, but no TarrItc object found!";
// Takes a single argument, unlike the two-field texts above.
inline constexpr const char* kUnhandledEventType = "unhandled EventType: {}";

}  // namespace orva::itc
