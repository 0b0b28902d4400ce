// The one HTTP/1.0 response every answer is: a status line and header of 51 bytes, then a WML
// 1.1 deck with exactly one card, whose content is the logon form, the refusal or a calendar page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orva::calendar {

// The framing that the calendar pages' size budget allows for: the deck template (its three
// placeholders counted as two characters each), the status line and header, the character set
// name and the deck title.
inline constexpr int kDeckTemplateAllowance = 269;
inline constexpr int kHttpHeaderAllowance = 51;
inline constexpr int kCharSetAllowance = 10;
inline constexpr int kDeckHeaderAllowance = 16;

// The status line, the header, and the deck with CharSet, DeckHeader and Content inserted as
// they are. Reads Config; never fails.
std::string ComposeResponse(std::string_view Content);

std::string LogonFormContent();
std::string RefusalContent(const std::string& Reason);
// A card in place of the calendar: the text, and a link to try again (the request's own, made of
// link values, dropped when the response would not fit MaxPdu).
std::string NoticeContent(std::string_view Text, std::string_view TryAgain, std::int32_t MaxPdu);

// A text from the mailbox made safe for a card: the seven characters " & ' < > NBSP SHY become
// numeric character references, and "$", which would begin a WML variable reference, is doubled.
std::string WmlEscape(std::string_view Text);

// At trace detail 3 exactly: "MaxChar: ", MaxPdu, "Char:", the response's length, "Body: ",
// CR LF and the response with every password masked. Nothing at any other level.
void TraceResponse(const std::string& Response, std::int32_t MaxPdu);

}  // namespace orva::calendar
