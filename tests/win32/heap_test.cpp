/*
 * Checks allocation and release on the process heap, then the identifiers CoCreateGuid makes. The
 * heap tests take the handle from GetProcessHeap and give blocks back through HeapFree on that
 * same handle, while a made-up handle shows the refusals.
 */
#include "win32/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace orva::win32 {
namespace {

TEST(HeapTest, AllocatesZeroedBlocksAndFreesThem) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  auto* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
  std::memset(block, 0xAB, 64);
  EXPECT_TRUE(HeapFree(heap, 0, block));

  void* empty = HeapAlloc(heap, 0, 0);
  EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";
  EXPECT_TRUE(HeapFree(heap, 0, empty));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

TEST(HeapTest, ReportsWhatCannotBeHad) {
  // Cleared first, so the code read below must come from the failed allocation.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, SIZE_MAX), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

  HANDLE foreign = reinterpret_cast<HANDLE>(std::uintptr_t{0x1234});
  EXPECT_EQ(HeapAlloc(foreign, 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  void* block = HeapAlloc(GetProcessHeap(), 0, 8);
  // The refused call leaves the block allocated, so the last line can still free it.
  EXPECT_FALSE(HeapFree(foreign, 0, block));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
}

TEST(GuidTest, IsARandomVersionFourIdentifier) {
  GUID first{};
  GUID second{};
  ASSERT_EQ(CoCreateGuid(&first), S_OK);
  ASSERT_EQ(CoCreateGuid(&second), S_OK);
  for (const GUID& guid : {first, second}) {
    // The version is the top four bits of Data3. The variant is the top two bits of Data4[0],
    // binary 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(guid.Data3 >> 12, 4) << "version";
    EXPECT_EQ(guid.Data4[0] >> 6, 2) << "variant";
  }
  EXPECT_NE(std::memcmp(&first, &second, sizeof(GUID)), 0);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace orva::win32
