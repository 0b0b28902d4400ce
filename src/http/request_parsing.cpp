#include "http/request_parsing.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "calendar/wc_exception.h"
#include "common/mask_password.h"
#include "common/number_text.h"

namespace orva::http {

namespace {

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The state GetParam works on, kept outside its body so that its exception report can show it.
struct ParamState {
  std::string sGETLine;
  std::size_t iPatternStart = 0;
  std::size_t iEqualPos = 0;
};

std::string FindParam(const std::string& Header, const std::string& Name, ParamState& state) {
  state.sGETLine = GetGETLine(Header);
  std::string& line = state.sGETLine;
  if (auto question = line.find('?'); question != std::string::npos) {
    line.erase(0, question);
    line[0] = '&';
  }
  std::size_t start = line.find("&" + Name + "=");
  if (start == std::string::npos) start = line.find("&" + AsciiLower(Name) + "=");
  if (start == std::string::npos) return {};
  state.iPatternStart = start;
  state.iEqualPos = start + Name.size() + 2;
  if (state.iEqualPos > line.size()) return {};
  std::size_t end = line.find_first_of(" &\r\n", state.iEqualPos);
  if (end == std::string::npos) return {};  // the request line ended inside the value
  return line.substr(state.iEqualPos, end - state.iEqualPos);
}

// Where text's first line ends: its first CR or LF, or npos. (find_first_of with a set of two
// looks every byte up in the set with a call of its own: more than the rest of the parsing.)
std::size_t LineEnd(std::string_view text) {
  const auto end =
      std::find_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
  return end == text.end() ? std::string_view::npos : static_cast<std::size_t>(end - text.begin());
}

}  // namespace

std::string GetGETLine(const std::string& Header) { return Header.substr(0, Header.find('\n')); }

std::string GetParam(const std::string& Header, const std::string& Name) {
  ParamState state;
  try {
    return FindParam(Header, Name, state);
  } catch (const calendar::WCException&) {
    throw;
  } catch (const std::exception& e) {
    std::string state_line = fmt::format(
        "\r\n\tsHeader: {} sParamPattern: \t{} sGETLine: {} iPatternStart: {} iEqualPos: {}",
        common::MaskPassword(Header), Name, common::MaskPassword(state.sGETLine),
        state.iPatternStart, state.iEqualPos);
    calendar::ReportException(e.what(), kSrvThreadReporter, "", state_line);
    calendar::WCException reported(e.what());  // writes event 50; the caught error goes on
    throw;
  }
}

std::string GetHeaderValue(const std::string& Header, const std::string& Name) {
  const std::string_view text(Header.c_str());  // a NUL byte ends the text
  // Where Name occurs, first to last, until an occurrence begins a line: CR LF, a lone CR and a
  // lone LF each end one line. (Going through the lines one by one looks at every byte; the
  // search jumps from one occurrence of the name to the next.)
  for (std::size_t at = text.find(Name); at != std::string_view::npos;
       at = text.find(Name, at + 1)) {
    const bool line_start =
        at == 0 || text[at - 1] == '\n' || (text[at - 1] == '\r' && text[at] != '\n');
    if (!line_start) continue;
    const std::string_view line = text.substr(at, LineEnd(text.substr(at)));
    if (line.size() < Name.size()) continue;  // a name with a line end in it spans two lines
    return line.size() > Name.size() ? std::string(line.substr(Name.size() + 1)) : std::string();
  }
  return {};
}

std::int32_t GetMaxPdu(const std::string& Header) {
  return common::StrToIntDef(GetHeaderValue(Header, kMaxPduHeader), kDefaultMaxPdu);
}

}  // namespace orva::http
