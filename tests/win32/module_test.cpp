/*
 * Checks the path of the running program, and loading a shared library, finding functions in it
 * and freeing it. A library handle serves GetProcAddress until FreeLibrary ends it, after which
 * the same handle is refused. Failing calls are told apart by GetLastError, read straight after
 * each one.
 */
#include "win32/module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/machine_folder.h"
#include "win32/resource.h"

namespace orva::win32 {
namespace {

TEST(ModuleTest, GivesTheRunningProgramAndCutsItToAShortBuffer) {
  char path[4096];
  DWORD length = GetModuleFileName(nullptr, path, sizeof path);
  ASSERT_GT(length, 0u);
  std::string full(path, length);
  EXPECT_EQ(full.front(), '/');
  EXPECT_NE(full.find("win32_test"), std::string::npos);

  // Five bytes hold four characters of the path and the NUL. The return value is then the buffer
  // size, 5, not the 4 characters copied.
  char small[5];
  EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), full.substr(0, 4));
}

using LibraryTest = orva::testing::MachineTest;

TEST_F(LibraryTest, LoadsALibraryAndFindsItsFunctions) {
  HMODULE library = LoadLibrary("libm.so.6");  // searched for, as the dynamic linker searches
  ASSERT_NE(library, nullptr) << GetLastError();
  auto cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(library, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(GetProcAddress(library, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Its code is loaded, its resources are not.
  EXPECT_EQ(FindResource(library, MAKEINTRESOURCE(VS_VERSION_INFO), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_FALSE(FreeLibrary(library));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LibraryTest, AFileThatCannotBeLoadedSetsTheReason) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // LoadLibrary opens the file.
  std::ofstream(machine_.File("text.so")) << "not a library\n";
  struct Case {
    std::string file;
    DWORD error;
  };
  const Case cases[] = {
      {machine_.File("missing.so"), ERROR_MOD_NOT_FOUND},
      {"libNoSuchLibraryAnywhere.so", ERROR_MOD_NOT_FOUND},
      {machine_.File("text.so"), ERROR_BAD_EXE_FORMAT},
      {"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Cleared for each case, so a reason left by the case before cannot pass for this one's.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibrary(c.file.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace orva::win32
