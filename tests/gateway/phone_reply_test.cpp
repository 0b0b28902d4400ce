// The gateway test's verdict rests on these readers: a deck the gateway could not compile, an
// error status or no reply at all must never read as a compiled deck.
#include "gateway/phone_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orva::testing {
namespace {

using ::testing::ElementsAre;

// fakewap -D 2 prints the connect reply first, then the reply to the GET.
constexpr const char* kConnectReply =
    "Received packet (len 38): 12 80 01 02 00 0A 15 04 80 C0 80 00 04 81 C0 80 \n"
    "Received data (len 38): _________________Encoding-Version_1.2_\n";

struct Dump {
  const char* name;
  std::string get_reply;  // the "Received packet" line of the reply to the GET, or none
  std::optional<WspReply> expected;
};

class FakewapOutputTest : public ::testing::TestWithParam<Dump> {};

TEST_P(FakewapOutputTest, ReadsStatusAndContentTypeOfTheReply) {
  const Dump& d = GetParam();
  std::string output = std::string("INFO: fakewap: starting\n") + kConnectReply + d.get_reply;
  std::optional<WspReply> reply = ParseFakewapOutput(output);
  ASSERT_EQ(reply.has_value(), d.expected.has_value());
  if (!reply) return;
  EXPECT_EQ(reply->status, d.expected->status);
  EXPECT_EQ(reply->content_type, d.expected->content_type);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, FakewapOutputTest,
    ::testing::Values(
        // As captured from Kannel 1.4.5: Content-Length as a long integer and as a short one.
        Dump{"CompiledDeck",
             "Received packet (len 144): 12 80 02 04 20 04 94 8D 01 86 01 04 04 04 55 00 \n",
             WspReply{200, "application/vnd.wap.wmlc"}},
        Dump{"CompiledDeckShortLength",
             "Received packet (len 116): 12 80 02 04 20 03 94 8D EB 01 04 04 06 6C 6F 67 \n",
             WspReply{200, "application/vnd.wap.wmlc"}},
        // A deck Kannel could not compile: the raw text, with the origin's Server header.
        Dump{"UncompiledDeck",
             "Received packet (len 212): 12 80 02 04 20 26 88 A6 42 61 73 65 48 54 54 50 \n",
             WspReply{200, "text/vnd.wap.wml"}},
        Dump{"DeckWithCharsetParameter",
             "Received packet (len 90): 12 80 02 04 20 05 03 88 81 84 8D 3C 3F 78 6D 6C \n",
             WspReply{200, "text/vnd.wap.wml"}},
        // The origin down: an empty text/plain body.
        Dump{"BadGateway", "Received packet (len 9): 12 80 02 04 62 03 83 8D 80 \n",
             WspReply{502, "text/plain"}},
        Dump{"TextContentTypeCutOff",
             "Received packet (len 90): 12 80 02 04 20 0E 61 70 70 6C 69 63 61 74 69 6F \n",
             WspReply{200, "(cut off)"}},
        Dump{"NoReply", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompiledDeckTest, ReadsTextAndLinksWithVariablesFromTheStringTable) {
  // The logon card as Kannel 1.4.5 compiled it (from the meta element on).
  const unsigned char wbxml[] = {
      0x01, 0x04, 0x04, 0x04, 'U',  0,    'P', 0,                  // header, table "U" "P"
      0x7F, 0xE0, 0x1D, 0x01, 0x03, 'N',  'a', 'm', 'e', ':',  0,  // wml card p: "Name:"
      0xAF, 0x21, 0x03, 'U',  0,    0x01,                          // input name="U"
      0x26, 0x62, 0xAB, 0x4A, 0x03, '?',  'U', '=', 0,   0x80, 0x00, 0x03, '&',  'P',  '=',
      0,    0x80, 0x02, 0x01, 0x03, 'l',  'o', 'g', 'i', 'n',  0,    0x01, 0x01, 0x01,  // "login",
                                                                                        // ends
  };
  WmlDeck deck = ReadCompiledDeck(std::string(reinterpret_cast<const char*>(wbxml), sizeof wbxml));
  EXPECT_EQ(deck.error, "");
  EXPECT_EQ(deck.text, "Name:login");
  EXPECT_THAT(deck.hrefs, ElementsAre("?U=$(U)&P=$(P)"));
}

TEST(CompiledDeckTest, RawTextIsNoDeck) {
  EXPECT_NE(ReadCompiledDeck("<?xml version=\"1.0\"?><wml>").error, "");
}

}  // namespace
}  // namespace orva::testing
