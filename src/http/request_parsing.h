// Reading what the service needs out of a complete request header: the request line, the URL
// parameters U, P, E and X, and the phone's packet size from "x-up-devcap-max-pdu:". Plain on
// purpose: no percent-decoding, no "+" to blank, values are the raw bytes of the request.
//
// These are the client thread's operations; they keep no state and run on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace orva::http {

inline constexpr const char* kMaxPduHeader = "x-up-devcap-max-pdu:";
inline constexpr std::int32_t kDefaultMaxPdu = 1000;
// The class that the client thread's exception reports name, these operations' included.
inline constexpr const char* kSrvThreadReporter = "TSrvThread";

// The text before the first LF; a CR before it stays on the line.
std::string GetGETLine(const std::string& Header);

// The value of the URL parameter Name ("&Name=", then "&name=" in lower case), up to the first
// blank, "&", CR or LF; empty when absent or when the request line ends inside the value.
// An unexpected error is reported (exception report and event 50) and passed on.
std::string GetParam(const std::string& Header, const std::string& Name);

// The first header line that begins with Name (case-sensitive, Name with its colon), without
// Name and the one character after it; empty when there is none.
std::string GetHeaderValue(const std::string& Header, const std::string& Name);

// The phone's packet size: the value of "x-up-devcap-max-pdu:" by the integer conversion, or
// 1000 when it is missing or does not convert.
std::int32_t GetMaxPdu(const std::string& Header);

}  // namespace orva::http
