#include "calendar/wml_deck.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/mask_password.h"
#include "config/wc_config.h"
#include "logging/trace_writer.h"

namespace orva::calendar {

namespace {

// The pieces of the response between its three insertions (CharSet, DeckHeader, content).
constexpr std::string_view kHttpHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n";
constexpr std::string_view kBeforeCharSet = "<?xml version=\"1.0\" encoding=\"";
constexpr std::string_view kBeforeDeckHeader =
    "\"?><!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">"
    "<wml><head><meta http-equiv=\"Cache-Control\" content=\"max-age=0\"/></head><card "
    "id=\"logon\" title=\"";
constexpr std::string_view kBeforeContent = "\"><p mode=\"nowrap\">";
constexpr std::string_view kAfterContent = "</p></card></wml>\r\n\r\n";

constexpr const char* kLogonForm =
    "{}: <input name=\"U\" type=\"text\"/><br/>{}: <input name=\"P\" "
    "type=\"password\"/><br/><anchor><go "
    "href=\"?U=$(U)&amp;P=$(P)&amp;\"/>{}</anchor>";
constexpr const char* kRefusal = "{}<br/><anchor><go href=\"?U=&amp;P=&amp;\"/>{}</anchor><br/>";
constexpr const char* kNoticeLink = "<anchor><go href=\"{}\"/>{}</anchor>";

// What each byte becomes in a card; empty for the bytes that pass unchanged.
constexpr std::array<std::string_view, 256> MakeEscapes() {
  std::array<std::string_view, 256> escapes{};
  escapes['"'] = "&#34;";
  escapes['&'] = "&#38;";
  escapes['\''] = "&#39;";
  escapes['<'] = "&#60;";
  escapes['>'] = "&#62;";
  escapes[160] = "&#160;";
  escapes[173] = "&#173;";
  escapes['$'] = "$$";  // a lone "$" begins a variable reference: a gateway would drop "$5"
  // Control characters other than tab and line ends are no XML characters at all, not even as
  // references: one in a calendar's text would make the deck one that no gateway compiles.
  for (int c = 0; c < 0x20; ++c)
    if (c != '\t' && c != '\n' && c != '\r') escapes[c] = "?";
  return escapes;
}
constexpr std::array<std::string_view, 256> kEscapes = MakeEscapes();

}  // namespace

std::string ComposeResponse(std::string_view Content) {
  const std::string& charset = config::Config->CharSet;
  const std::string& title = config::Config->DeckHeader;
  std::string response;
  // One allocation: the response goes to the phone as this one string.
  response.reserve(kHttpHeader.size() + kBeforeCharSet.size() + charset.size() +
                   kBeforeDeckHeader.size() + title.size() + kBeforeContent.size() +
                   Content.size() + kAfterContent.size());
  response += kHttpHeader;
  response += kBeforeCharSet;
  response += charset;
  response += kBeforeDeckHeader;
  response += title;
  response += kBeforeContent;
  response += Content;
  response += kAfterContent;
  return response;
}

std::string LogonFormContent() { return fmt::format(kLogonForm, "Mailbox", "Password", "login"); }

std::string RefusalContent(const std::string& Reason) {
  return fmt::format(kRefusal, Reason, "back");
}

std::string NoticeContent(std::string_view Text, std::string_view TryAgain, std::int32_t MaxPdu) {
  std::string content = WmlEscape(Text) + "<br/>";
  std::string link = fmt::format(kNoticeLink, TryAgain, "try again");
  const std::size_t framing = kHttpHeader.size() + kBeforeCharSet.size() +
                              config::Config->CharSet.size() + kBeforeDeckHeader.size() +
                              config::Config->DeckHeader.size() + kBeforeContent.size() +
                              kAfterContent.size();
  if (framing + content.size() + link.size() <= static_cast<std::size_t>(std::max(MaxPdu, 0)))
    content += link;
  return content;
}

std::string WmlEscape(std::string_view Text) {
  std::size_t size = Text.size();
  for (unsigned char c : Text) size += kEscapes[c].empty() ? 0 : kEscapes[c].size() - 1;
  std::string escaped;
  escaped.reserve(size);
  // The runs between the characters to replace are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    std::string_view replacement = kEscapes[static_cast<unsigned char>(Text[i])];
    if (replacement.empty()) continue;
    escaped.append(Text, run, i - run);
    escaped += replacement;
    run = i + 1;
  }
  escaped.append(Text, run);
  return escaped;
}

void TraceResponse(const std::string& Response, std::int32_t MaxPdu) {
  constexpr auto kLevel = logging::TraceLevel::kDetail;
  if (!config::Config || config::Config->TraceDetailness != static_cast<int>(kLevel)) return;
  if (!logging::Tracing(kLevel)) return;
  // Handed over in pieces: the response is the longest text a request traces.
  const fmt::format_int max_pdu(MaxPdu), size(Response.size());
  const std::string masked = common::MaskPassword(Response);
  logging::TraceLine({"MaxChar: ",
                      {max_pdu.data(), max_pdu.size()},
                      "Char:",
                      {size.data(), size.size()},
                      "Body: \r\n",
                      masked},
                     kLevel);
}

}  // namespace orva::calendar
