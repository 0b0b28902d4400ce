#include "win32/module.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::win32 {
namespace {

TEST(ModuleTest, GivesTheRunningProgramAndCutsItToAShortBuffer) {
  char path[4096];
  DWORD length = GetModuleFileName(nullptr, path, sizeof path);
  ASSERT_GT(length, 0u);
  std::string full(path, length);
  EXPECT_EQ(full.front(), '/');
  EXPECT_NE(full.find("win32_test"), std::string::npos);

  char small[5];
  EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), full.substr(0, 4));
}

}  // namespace
}  // namespace orva::win32
