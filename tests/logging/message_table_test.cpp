// The service's message table as the program carries it: every event's text, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "win32/resource.h"

namespace orva::win32 {
namespace {

// Looks the id up in the running program's own message table and returns the raw text. A failed
// lookup comes back as a string too, such as "(none: 5)" for error 5, so the tests compare found
// and missing events the same way.
std::string Text(DWORD id) {
  char buffer[512];
  // The null module means the program itself. Ignoring inserts keeps %1 and %n as literal
  // characters, and no arguments are passed that could fill them.
  DWORD length = FormatMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               id, 0, buffer, sizeof buffer, nullptr);
  // A length of zero means failure; only then does the last error tell why.
  return length ? std::string(buffer, length) : "(none: " + std::to_string(GetLastError()) + ")";
}

TEST(MessageTableTest, HoldsEveryEventWithItsTextEndingInCrLf) {
  struct Entry {
    DWORD id;
    const char* text;
  } entries[] = {
      {0, "%1\r\n"},
      {1, "The Orvandel service was %1.\r\n"},
      {50, "A Exception occurred at %1.%nThe error message reads:%n%2\r\n"},
      {100, "A sockt error occurred.%nThe error message reads:%n%1\r\n"},
      {101, "Flushing Buffer!%nNo End-Pattern found.\r\n"},
      {110, "A ClientSockt error occurred.%nThe error message reads:%n%1%n%2%n%3\r\n"},
      {111, "Request reject!%nMaximum connection of %1 reached!\r\n"},
      {120, "A CDO library error occurred. The error message reads:%n%1\r\n"},
      {121,
       "Wrong CDO library Version.%nThe curent Version is %1. At least the Version %2 is "
       "required.\r\n"},
      {122,
       "Logon attempt from %1 to the mailbox %2 has failed. Logon failure: unknown user name or "
       "bad "
       "password.\r\n"},
      {123,
       "Logon attempt from %1 to the mailbox %2 has been refused. The account %3 is locked out "
       "after too "
       "many failed logon attempts.\r\n"},
      {125,
       "Wrong Exchange Server Version.%nThe curent Version is %1. The Version %2 is required.\r\n"},
      {126,
       "Wrong Exchange Server - ServicePack.%nThe curent ServicePack is %1. At least the "
       "ServicePack %2 is "
       "required.\r\n"},
      {140,
       "The folder of the log file %1 could not be created.%nThe error message reads:%n%2%nNothing "
       "is written to this file until the service is started again.\r\n"},
      {141,
       "The log file %1 could not be written.%nThe error message reads:%n%2%nLines may be lost "
       "until the file can be written again.\r\n"},
      {142, "The log file %1 is written again.\r\n"},
      {200, "A Messagebuild error occurred.%nCannot open the %1 form %2.\r\n"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run names every event whose text differs.
  for (const auto& e : entries) EXPECT_EQ(Text(e.id), e.text) << "event " << e.id;
  // These ids border the used ones: 2 and 49 lie just inside the gap between 1 and 50, and 124 is
  // the hole between 123 and 125.
  for (DWORD missing : {2u, 49u, 51u, 99u, 102u, 112u, 124u, 127u, 139u, 143u, 199u, 201u}) {
    EXPECT_EQ(Text(missing), "(none: " + std::to_string(ERROR_MR_MID_NOT_FOUND) + ")")
        << "event " << missing;
  }
}

TEST(MessageTableTest, InsertsFillTheTextAndLineBreaksBecomeCrLf) {
  const char* strings[] = {"GetStackAddress", "disk full"};
  char buffer[256];
  // With the array flag the last argument is a plain array of pointers: %1 takes strings[0] and %2
  // strings[1]. The array needs an entry for each insert the event uses.
  DWORD length = FormatMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                               50, 0, buffer, sizeof buffer, strings);
  // On failure the length is 0, so the comparison sees an empty string and not the unset buffer.
  EXPECT_EQ(
      std::string(buffer, length),
      "A Exception occurred at GetStackAddress.\r\nThe error message reads:\r\ndisk full\r\n");
}

}  // namespace
}  // namespace orva::win32
