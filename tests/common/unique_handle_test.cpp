#include "common/unique_handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orva::common {
namespace {

// Handles are small numbers; 0 owns nothing. Every close is recorded, so a test sees a handle
// closed twice, or not at all, or one closed that the owner had given up.
std::vector<int> g_closed;

struct CountingTraits {
  using Handle = int;
  static int Invalid() { return 0; }
  static bool Close(int handle) {
    g_closed.push_back(handle);
    return handle != kFailsToClose;
  }
  static constexpr bool kClosed = true;
  static constexpr int kFailsToClose = 99;
};
using Owner = UniqueHandle<CountingTraits>;

class UniqueHandleTest : public testing::Test {
 protected:
  void SetUp() override { g_closed.clear(); }
};

TEST_F(UniqueHandleTest, ClosesItsHandleOnceWhenItGoes) {
  {
    Owner owner(7);
    EXPECT_TRUE(owner.valid());
    EXPECT_TRUE(owner.Close());
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(owner.Close()) << "nothing open is no failure";
  }
  { Owner nothing; }
  { Owner goes(8); }
  EXPECT_EQ(g_closed, (std::vector<int>{7, 8}));
}

TEST_F(UniqueHandleTest, ACloseThatFailsIsReportedAndNotRepeated) {
  {
    Owner owner(CountingTraits::kFailsToClose);
    EXPECT_FALSE(owner.Close());
  }
  EXPECT_EQ(g_closed, (std::vector<int>{CountingTraits::kFailsToClose}));
}

TEST_F(UniqueHandleTest, AMoveHandsTheHandleOverAndClosesWhatTheTargetHeld) {
  {
    Owner first(1);
    Owner second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), 1);
    Owner third(3);
    third = std::move(second);
    EXPECT_EQ(g_closed, (std::vector<int>{3})) << "the target's own handle, at once";
    EXPECT_EQ(third.get(), 1);
    auto& same = third;
    third = std::move(same);
    EXPECT_EQ(third.get(), 1) << "a move onto itself keeps the handle";
  }
  EXPECT_EQ(g_closed, (std::vector<int>{3, 1}));
}

TEST_F(UniqueHandleTest, ResetAndOutCloseTheOldHandleFirst) {
  Owner owner(1);
  owner.Reset(2);
  EXPECT_EQ(g_closed, (std::vector<int>{1}));
  *owner.Out() = 4;  // as a call that opens into a pointer
  EXPECT_EQ(g_closed, (std::vector<int>{1, 2}));
  EXPECT_EQ(owner.get(), 4);
  owner.Reset();
  EXPECT_FALSE(owner.valid());
  EXPECT_EQ(g_closed, (std::vector<int>{1, 2, 4}));
}

TEST_F(UniqueHandleTest, ReleaseGivesTheHandleUpWithoutClosingIt) {
  {
    Owner owner(5);
    EXPECT_EQ(owner.Release(), 5);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(g_closed.empty());
}

// Where more than one value owns nothing (a descriptor below 0, a Windows handle that is null or
// INVALID_HANDLE_VALUE), none of them is closed.
struct DescriptorTraits : CountingTraits {
  static int Invalid() { return -1; }
  static bool IsValid(int handle) { return handle >= 0; }
};

TEST_F(UniqueHandleTest, TraitsMaySayWhichValuesOwnNothing) {
  {
    UniqueHandle<DescriptorTraits> failed_open(-2);
    EXPECT_FALSE(failed_open.valid());
    UniqueHandle<DescriptorTraits> standard_input(0);
    EXPECT_TRUE(standard_input.valid());
    EXPECT_EQ(standard_input.Release(), 0);
  }
  EXPECT_TRUE(g_closed.empty());
}

}  // namespace
}  // namespace orva::common
