// The batch files' fields: what is written reads back as the same values.
#include "exchange/dapi/batch_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orva::testing {
namespace {

using exchange::dapi::BatchField;
using exchange::dapi::BatchLines;
using exchange::dapi::BatchSeparators;
using exchange::dapi::SplitBatchLine;
using Fields = std::vector<std::vector<std::string>>;

// In order: the separator between fields, the quote, and the separator between the values of one
// field.
constexpr BatchSeparators kTab{'\t', '"', '%'};

// A quote inside a quoted value is doubled, so say "hi" is written as "say ""hi""".
TEST(BatchText, FieldsAreQuotedOnlyWhenTheyMustBeAndReadBackAsWritten) {
  struct Case {
    std::vector<std::string> values;
    std::string written;
  } cases[] = {
      {{"plain"}, "plain"},
      {{"a", "b"}, "a%b"},
      {{"50%"}, "\"50%\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"line\r\nend"}, "\"line\r\nend\""},
      {{"", "x"}, "\"\"%x"},
      // One empty value is not an empty field, which has no value and leaves its attribute alone.
      {{""}, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(BatchField(c.values, kTab), c.written);
    Fields fields;
    // Plain neighbours on both sides show a leak: a tab that escaped its quotes would add a field.
    ASSERT_TRUE(SplitBatchLine("first\t" + c.written + "\tlast", kTab, &fields));
    EXPECT_EQ(fields, (Fields{{"first"}, c.values, {"last"}}));
  }
}

TEST(BatchText, EmptyFieldsHaveNoValuesAndBadQuotesAreRefused) {
  Fields fields;
  // Three tabs make four fields, as the last tab opens an empty one.
  ASSERT_TRUE(SplitBatchLine("a\t\tb\t", kTab, &fields));
  EXPECT_EQ(fields, (Fields{{"a"}, {}, {"b"}, {}}));
  EXPECT_FALSE(SplitBatchLine("\"open", kTab, &fields));
  // Text straight after a closing quote makes the line unreadable; only a separator or the line's
  // end fits there.
  EXPECT_FALSE(SplitBatchLine("\"closed\"early\tb", kTab, &fields));
}

TEST(BatchText, LinesEndAtLineFeedsWithOrWithoutCarriageReturns) {
  EXPECT_THAT(BatchLines("h1\th2\r\nv1\tv2"), ::testing::ElementsAre("h1\th2", "v1\tv2"));
  // Blank lines vanish, even one holding just a carriage return, and the final line feed adds no
  // line.
  EXPECT_THAT(BatchLines("a\n\r\n\nb\n"), ::testing::ElementsAre("a", "b"));
}

}  // namespace
}  // namespace orva::testing
