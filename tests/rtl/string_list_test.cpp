/*
 * Checks how TStringList stores, finds and rejects strings in its two modes: unsorted, where
 * adding appends, and sorted, where the place and the handling of equals follow from a comparison
 * that ignores letter case. Most sorted tests start from one helper list of four words, so their
 * expected indexes refer to Alpha, Bravo, mike, zulu. Failures must arrive as EStringListError
 * with an exact message and leave the list unchanged.
 */
#include "rtl/string_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace orva::rtl {
namespace {

std::vector<std::string> Texts(const TStringList& list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.Count(); ++i) texts.push_back(list.Strings(i));
  return texts;
}

// Sorting and the duplicate mode are set before the first string is added, so each goes straight
// to its place. The words arrive out of order on purpose, and mike ends up at index 2.
TStringList SortedList(TDuplicates duplicates) {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(duplicates);
  for (const char* s : {"mike", "Alpha", "zulu", "Bravo"}) list.Add(s);
  return list;
}

TEST(StringListTest, AnUnsortedListKeepsTheOrderOfAdding) {
  TStringList list;
  int a = 1;
  EXPECT_EQ(list.Add("zulu"), 0);
  EXPECT_EQ(list.AddObject("alpha", &a), 1);
  EXPECT_EQ(list.Add("ZULU"), 2) << "duplicates are only looked for in a sorted list";
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"zulu", "alpha", "ZULU"}));
  EXPECT_EQ(list.Objects(1), &a);
  EXPECT_EQ(list.Objects(0), nullptr);
  // Searching ignores letter case in an unsorted list too and returns the first match, 0, although
  // ZULU at 2 would fit as well.
  EXPECT_EQ(list.IndexOf("Zulu"), 0);
  EXPECT_EQ(list.IndexOf("ALPHA"), 1);
  EXPECT_EQ(list.IndexOf("mike"), -1);
  list.Delete(0);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"alpha", "ZULU"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringListTest, ASortedListOrdersWithoutLetterCase) {
  TStringList list = SortedList(TDuplicates::dupAccept);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"Alpha", "Bravo", "mike", "zulu"}));
  int index = -1;
  EXPECT_TRUE(list.Find("MIKE", index));
  EXPECT_EQ(index, 2);
  // A failed search still sets the index: november belongs after mike at 2, so it gets 3, the
  // place zulu holds now.
  EXPECT_FALSE(list.Find("november", index));
  EXPECT_EQ(index, 3) << "where it would go";
  EXPECT_EQ(list.IndexOf("bravo"), 1);
  EXPECT_EQ(list.IndexOf("charlie"), -1);
}

TEST(StringListTest, Latin1LettersFoldLikeAscii) {
  TStringList list;
  list.SetSorted(true);
  // The mode for duplicates is left at its default, which drops the second spelling silently and
  // keeps the first. A hex escape runs on through following hex digits, so these texts work
  // because the next letter is none.
  for (const char* s : {"\xC9t\xE9", "\xE9t\xE9", "\xC4pfel", "Zebra", "\xD7x"}) list.Add(s);
  EXPECT_EQ(list.IndexOf("\xE9T\xC9"), 3) << "É and é are one letter";
  EXPECT_EQ(list.Count(), 4) << "so the second \"été\" is a duplicate";
  // Letters sort by their 8-bit code: Z before ä; × (0xD7) is no letter and does not fold.
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"Zebra", "\xD7x", "\xC4pfel", "\xC9t\xE9"}));
}

struct DuplicateCase {
  const char* name;
  TDuplicates duplicates;
  bool raises;
  int count_after;
};

// Found by the test library through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class StringListDuplicatesTest : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(StringListDuplicatesTest, ASortedListTreatsDuplicatesAsItIsTold) {
  const DuplicateCase& c = GetParam();
  TStringList list = SortedList(c.duplicates);
  if (c.raises) {
    try {
      list.Add("MIKE");
      FAIL() << "no exception";
    } catch (const EStringListError& e) {
      EXPECT_EQ(e.Message(), "String list does not allow duplicates");
      EXPECT_STREQ(e.ClassName(), "EStringListError");
    }
  } else {
    // Ignore returns the place of the mike already there; Accept puts the new entry at 2 and moves
    // the old one to 3.
    EXPECT_EQ(list.Add("MIKE"), 2) << "the index of the entry or of its equal";
  }
  EXPECT_EQ(list.Count(), c.count_after);
  EXPECT_EQ(list.IndexOf("mike"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StringListDuplicatesTest,
    ::testing::Values(DuplicateCase{"Ignore", TDuplicates::dupIgnore, false, 4},
                      DuplicateCase{"Accept", TDuplicates::dupAccept, false, 5},
                      DuplicateCase{"Error", TDuplicates::dupError, true, 4}),
    [](const auto& info) { return info.param.name; });

TEST(StringListTest, SortingAListLaterKeepsItsDuplicates) {
  TStringList list;
  // This mode has no effect while the list is unsorted, so "B" is taken after "b", and sorting
  // later does not check for duplicates again.
  list.SetDuplicates(TDuplicates::dupError);
  for (const char* s : {"b", "a", "B", "c"}) list.Add(s);
  list.SetSorted(true);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "b", "B", "c"}));
  EXPECT_EQ(list.IndexOf("B"), 1) << "the first of equals";
  EXPECT_EQ(list.AddObject("A0", nullptr), 1) << "added in its sorted place";
}

TEST(StringListTest, IndexesOutsideTheListRaise) {
  TStringList list;
  list.Add("only");
  struct Access {
    const char* name;
    std::function<void()> call;
  };
  // With one entry only 0 is valid, so these are the nearest wrong values on either side.
  for (int index : {-1, 1}) {
    const Access accesses[] = {
        {"Strings", [&] { list.Strings(index); }},
        {"Objects", [&] { list.Objects(index); }},
        {"SetObject", [&] { list.SetObject(index, nullptr); }},
        {"Delete", [&] { list.Delete(index); }},
    };
    for (const Access& access : accesses) {
      try {
        access.call();
        ADD_FAILURE() << access.name << "(" << index << ") did not raise";
      } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")")
            << access.name;
      }
    }
  }
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace orva::rtl
