/*
 * Checks the WML decks sent to the phone: the HTTP and deck framing, the fixed cards, the escaping
 * of text, the masking of passwords in the trace and the packet size limit. Content builders
 * return only the inside of a card, and ComposeResponse wraps it in the header and the template.
 * Some tests compare the text exactly, while DeckValidityTest passes whole decks through external
 * XML and WBXML tools and is skipped where the DTD catalog is absent.
 */
#include "calendar/wml_deck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "calendar/wc_calendar.h"
#include "deck_test_support.h"
#include "support/run_program.h"

namespace orva::calendar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WmlDeckTest : public testing::ConfiguredTest {};

TEST_F(WmlDeckTest, TheResponseIsTheHeaderAndTheDeckByteForByte) {
  Configure(0);
  std::string response = ComposeResponse("card");
  EXPECT_EQ(
      response,
      "HTTP/1.0 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n"
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>"
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
      "\"http://www.wapforum.org/DTD/wml_1.1.xml\">"
      "<wml><head><meta http-equiv=\"Cache-Control\" content=\"max-age=0\"/></head>"
      "<card id=\"logon\" title=\"Orvandel\"><p mode=\"nowrap\">card</p></card></wml>\r\n\r\n");
  // The framing the page budget allows for: the header and the template with its placeholders.
  std::string empty = ComposeResponse("");
  // The 6 taken off is the length of the placeholders, and "iso-8859-1Orvandel" puts 18 characters
  // in their place, so an empty card is 12 bytes longer than the two allowances together. A change
  // to the header or the template must change its allowance too, or the page budget no longer adds
  // up.
  EXPECT_EQ(empty.size(), static_cast<std::size_t>(kHttpHeaderAllowance + kDeckTemplateAllowance -
                                                   6 + std::string("iso-8859-1Orvandel").size()));
  EXPECT_EQ(empty.find("<?xml"), static_cast<std::size_t>(kHttpHeaderAllowance));
  EXPECT_EQ(response.capacity(), response.size());  // built in one allocation
}

TEST_F(WmlDeckTest, SettingsGoInAsTheyAre) {
  Configure(0, "utf-8", "Tom & \"Jerry\"");
  std::string response = ComposeResponse("x");
  EXPECT_THAT(response, HasSubstr("encoding=\"utf-8\"?>"));
  EXPECT_THAT(response, HasSubstr("title=\"Tom & \"Jerry\"\">"));
}

TEST_F(WmlDeckTest, TheTwoFixedCards) {
  // $(U) and $(P) are WML variables that the browser fills in from the input fields, so this
  // content must not pass through WmlEscape, which would double their dollars.
  EXPECT_EQ(LogonFormContent(),
            "Mailbox: <input name=\"U\" type=\"text\"/><br/>Password: <input name=\"P\" "
            "type=\"password\"/><br/>"
            "<anchor><go href=\"?U=$(U)&amp;P=$(P)&amp;\"/>login</anchor>");
  // The link back sends an empty U, which TWCExchange answers with the logon form.
  EXPECT_EQ(RefusalContent("Could not logon you"),
            "Could not logon you<br/><anchor><go href=\"?U=&amp;P=&amp;\"/>back</anchor><br/>");
}

TEST(WmlEscapeTest, ReplacesTheSevenCharactersAndDoublesTheDollar) {
  // A dollar is doubled because a single one starts a variable in WML. Control characters other
  // than tab, CR and LF become "?". Escaping is not idempotent: "&#38;" turns into "&#38;#38;", so
  // a text must be escaped exactly once. The literals are split after \xA0 and \xAD because the
  // letters b and c would otherwise be read as more hex digits, and the length 24 keeps the text
  // going past its embedded zero byte.
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"Lunch", "Lunch"},
      {"Tom & Jerry <3 \"x\" 'y' >", "Tom &#38; Jerry &#60;3 &#34;x&#34; &#39;y&#39; &#62;"},
      {"Cost $5", "Cost $$5"},
      {"a\xA0"
       "b\xAD"
       "c",
       "a&#160;b&#173;c"},
      {"line\r\nbreak\xE9", "line\r\nbreak\xE9"},
      {"&#38;", "&#38;#38;"},
      {std::string("bell\a nul\0 esc\x1B[31m tab\t", 24), "bell? nul? esc?[31m tab\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(WmlEscape(c.text), c.escaped) << c.text;
}

TEST_F(WmlDeckTest, TheTraceAtLevelThreeMasksThePasswordsButTheResponseKeepsThem) {
  Configure(3);
  std::string response = ComposeResponse("<a href=\"?U=anna&amp;P=secret&amp;E=CO&amp;X=1\">x</a>");
  TraceResponse(response, 1400);
  std::string traced = Traced();
  EXPECT_THAT(response, HasSubstr("P=secret"));
  EXPECT_THAT(traced, Not(HasSubstr("secret")));
  // The length traced is that of the response as sent, not of the masked copy, in which eight
  // stars stand for the six letters of the password.
  EXPECT_THAT(traced, HasSubstr(" MaxChar: 1400Char:" + std::to_string(response.size()) +
                                "Body: \r\nHTTP/1.0 200 OK"));
  EXPECT_THAT(traced, HasSubstr("P=********&amp;E=CO"));
}

TEST_F(WmlDeckTest, OnlyLevelThreeTracesTheResponse) {
  Configure(2);
  TraceResponse(ComposeResponse("x"), 1000);
  EXPECT_EQ(Traced(), "");
}

// The decks as a real WAP toolchain sees them: valid against the WML 1.1 DTD (xmllint) and
// compiled to binary WML as a gateway compiles them (xml2wbxml).
class DeckValidityTest : public testing::ConfiguredTest {
 protected:
  void SetUp() override {
    struct stat st {};
    // Skipping in SetUp also keeps the test body from running, so a machine without the DTD
    // reports a skip and not a failure.
    if (stat(Catalog().c_str(), &st) != 0) GTEST_SKIP() << "no WML 1.1 DTD at " << Catalog();
    Configure(0);
  }
  static std::string Catalog() { return std::string(ORVA_SHARED_DIR) + "/wml11/catalog.xml"; }

  void ExpectValid(const std::string& content, const std::string& compiled_text) {
    std::string response = ComposeResponse(content);
    std::string deck = machine_.File("deck.wml");
    // The HTTP header is cut off because the tools expect a bare XML document. The temporary
    // stream closes at the end of this statement, so the file is complete before xmllint opens it.
    std::ofstream(deck, std::ios::binary) << response.substr(kHttpHeaderAllowance);
    auto lint = orva::testing::RunProgram(
        {"xmllint", "--noout", "--nonet", "--valid", deck},
        {.stdin_text = {}, .environment = {"XML_CATALOG_FILES=" + Catalog()}, .prefix = {}});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
    std::string binary = machine_.File("deck.wmlc"), back = machine_.File("back.xml");
    auto compile = orva::testing::RunProgram({"xml2wbxml", "-k", "-v", "1.1", "-o", binary, deck});
    ASSERT_EQ(compile.exit_code, 0) << compile.err;
    auto decompile = orva::testing::RunProgram({"wbxml2xml", "-o", back, binary});
    ASSERT_EQ(decompile.exit_code, 0) << decompile.err;
    std::ifstream in(back);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr(compiled_text));
  }
};

TEST_F(DeckValidityTest, TheLogonCardIsValidWmlAndCompiles) {
  ExpectValid(LogonFormContent(), "<go href=\"?U=$(U)&amp;P=$(P)&amp;\"/>");
}

TEST_F(DeckValidityTest, TheRefusalCardIsValidWmlAndCompiles) {
  ExpectValid(RefusalContent("Could not logon you"), "Could not logon you<br/>");
}

TEST_F(DeckValidityTest, AnEscapedTextKeepsItsDollarThroughTheCompiler) {
  ExpectValid(WmlEscape("Cost $5 <&> \xA0"), "Cost $$5 &lt;&amp;&gt;");
}

TEST_F(DeckValidityTest, ControlCharactersInATextLeaveTheDeckWellFormed) {
  // XML 1.0 forbids characters such as 0x01 and 0x1B even as numeric references, so they have to
  // be replaced and cannot be escaped.
  ExpectValid(WmlEscape("Board\x01meeting\x1B[2J\x7F"), "Board?meeting?[2J");
}

TEST_F(DeckValidityTest, TheNoticeCardWithItsLinkIsValidWmlAndCompiles) {
  // The request's own values go back into the link to try again, however odd.
  std::string link = "?U=" + LinkValue("a&b<c\"d$e") + "&amp;P=" + LinkValue("p$w&") + "&amp;";
  ExpectValid(NoticeContent("Your calendar is being loaded.", link, 1000),
              "Your calendar is being loaded.<br/>");
}

TEST_F(WmlDeckTest, TheNoticeCardFitsThePacketSizeOrDropsItsLink) {
  Configure(0);
  const std::string link = "?U=" + std::string(300, 'u') + "&amp;P=pw&amp;";
  // The link is 317 characters long and the card without it takes about 380 bytes. Both fit into
  // 1000, but not into 600 or 400, where the link has to go. At 0 even the bare card is too large,
  // and the message is still returned whole.
  for (std::int32_t max_pdu : {1000, 600, 400, 0}) {
    SCOPED_TRACE(max_pdu);
    std::string content = NoticeContent("Your calendar <cannot> be loaded now.", link, max_pdu);
    EXPECT_THAT(content, HasSubstr("Your calendar &#60;cannot&#62; be loaded now.<br/>"));
    std::size_t size = ComposeResponse(content).size();
    // Checks both directions: a link that was kept must fit the limit, and one that was dropped
    // must not have fitted, with 40 bytes allowed for the markup around it.
    if (content.find(link) != std::string::npos)
      EXPECT_LE(size, static_cast<std::size_t>(max_pdu));
    else
      EXPECT_GT(size + link.size() + 40, static_cast<std::size_t>(max_pdu)) << "it would fit";
  }
}

}  // namespace
}  // namespace orva::calendar
