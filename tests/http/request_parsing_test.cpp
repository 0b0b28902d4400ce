#include "http/request_parsing.h"

#include <gtest/gtest.h>

namespace orva::http {
namespace {

struct ParamCase {
  const char* header;
  const char* u;
  const char* p;
  const char* e;
  const char* x;
};

TEST(GetParamTest, ReadsTheFourParametersAsTheyStand) {
  const ParamCase cases[] = {
      {"GET /?U=anna&P=pw&E=CO&X=3 HTTP/1.1", "anna", "pw", "CO", "3"},
      {"GET /?u=anna&p=pw HTTP/1.1", "anna", "pw", "", ""},    // the lower-case retry
      {"GET /?U=anna&P=pw", "anna", "", "", ""},               // one line: P ends the line
      {"GET /?U=anna&P=pw\r\nHost: x", "anna", "pw", "", ""},  // the kept CR ends the value
      {"GET /?U=anna&P=pw\nHost: x", "anna", "", "", ""},      // LF only: P ends the line
      {"GET /?U=&P=&E=CO HTTP/1.1", "", "", "CO", ""},
      {"GET /?U=an%20na+x HTTP/1.1", "an%20na+x", "", "", ""},  // no decoding at all
      {"GET /?XU=1&U=2 HTTP/1.1", "2", "", "", ""},             // "&" must come before the name
      {"GET /&U=path&P=x HTTP/1.0", "path", "x", "", ""},       // no "?": the path still counts
      {"GET /?U=a&U=b HTTP/1.0", "a", "", "", ""},              // the first occurrence counts
      {"GET /?U=Anna&u=anna HTTP/1.0", "Anna", "", "", ""},     // the exact case first
      {"GET /?E=CO&X=12&X=3 HTTP/1.0\r\nx-up-devcap-max-pdu: 1400", "", "", "CO", "12"},
      {"GET /?U=a&P=p&E=", "a", "p", "", ""},  // "=" at the very end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetParam(c.header, "U"), c.u) << c.header;
    EXPECT_EQ(GetParam(c.header, "P"), c.p) << c.header;
    EXPECT_EQ(GetParam(c.header, "E"), c.e) << c.header;
    EXPECT_EQ(GetParam(c.header, "X"), c.x) << c.header;
  }
}

TEST(GetGETLineTest, EndsAtTheFirstLineFeedKeepingACarriageReturn) {
  EXPECT_EQ(GetGETLine("GET /?U=a HTTP/1.0\r\nHost: x"), "GET /?U=a HTTP/1.0\r");
  EXPECT_EQ(GetGETLine("GET /?U=a HTTP/1.0\nHost: x"), "GET /?U=a HTTP/1.0");
  EXPECT_EQ(GetGETLine("GET /"), "GET /");
}

TEST(GetHeaderValueTest, GivesThePacketSizeOrTheDefault) {
  struct Case {
    const char* header;
    std::int32_t max_pdu;
  } cases[] = {
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu: 1400", 1400},
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu:1400", 400},    // the character after ":" goes
      {"GET / HTTP/1.1\r\nX-UP-DEVCAP-MAX-PDU: 1400", 1000},  // case-sensitive name
      {"GET / HTTP/1.1\r\nHost: x", 1000},
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu: 3000\r\nx-up-devcap-max-pdu: 500", 3000},
      {"GET / HTTP/1.1\nx-up-devcap-max-pdu: $5DC\nHost: x", 1500},  // LF lines, hexadecimal
      {"GET / HTTP/1.1\rx-up-devcap-max-pdu:  -2", -2},              // a lone CR, blanks, a sign
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu: 1400 ", 1000},        // a trailing blank is invalid
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu: x230", 560},          // a small x leads hexadecimal
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu: X230", 1000},         // a capital X does not
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu: 0X230", 1000},
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu: ", 1000},
      {"GET / HTTP/1.1\r\nx-up-devcap-max-pdu:", 1000},
      // Only a line that begins with the name counts, the first line too.
      {"GET /?x-up-devcap-max-pdu: 700 HTTP/1.1\r\nHost: x", 1000},
      {"GET / HTTP/1.1\r\nVia: x-up-devcap-max-pdu: 700\r\nx-up-devcap-max-pdu: 900", 900},
      {"x-up-devcap-max-pdu: 800\r\nx-up-devcap-max-pdu: 900", 800},
      {"GET / HTTP/1.1\r\r\nx-up-devcap-max-pdu: 600", 600},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMaxPdu(c.header), c.max_pdu) << c.header;

  std::string with_nul("GET /\r\n\0x-up-devcap-max-pdu: 1400", 33);  // a NUL byte ends the text
  EXPECT_EQ(GetHeaderValue(with_nul, kMaxPduHeader), "");
  EXPECT_EQ(GetHeaderValue("GET /\r\nHost: example", "Host:"), "example");
}

}  // namespace
}  // namespace orva::http
