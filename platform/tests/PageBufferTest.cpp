/*
 * Checks that PageBuffer memory starts on a page boundary, has the size asked for and changes
 * owner on a move. When memory cannot be had, TryAllocate gives an empty buffer where the
 * constructor throws.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/PageBuffer.h"

namespace {

TEST(PageBufferTest, StartsOnAPageAndHoldsEveryByteAskedFor) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // 4095 and 4097 lie on either side of a 4096-byte page, and a size of 0 must still give a buffer
  // that tests true.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4097},
                                 std::size_t{(1 << 20) + 16}, std::size_t{16 << 20}}) {
    SCOPED_TRACE(size);
    const platform::PageBuffer buffer(size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % page, 0u);
    // The sanitizers report any byte written outside the allocation.
    if (size > 0) std::memset(buffer.data(), 0x5a, size);
  }
}

TEST(PageBufferTest, ASizeThatCannotBeHadGivesAnEmptyBufferOrAnException) {
  // So close to the maximum that rounding up to whole pages would wrap round to a tiny size; the
  // request has to fail instead.
  const auto buffer = platform::PageBuffer::TryAllocate(SIZE_MAX - 1);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_THROW(platform::PageBuffer{SIZE_MAX - 1}, std::bad_alloc);
}

TEST(PageBufferTest, MovingHandsOverTheMemory) {
  platform::PageBuffer first(100);
  BYTE* const memory = first.data();
  platform::PageBuffer second(std::move(first));
  EXPECT_EQ(second.data(), memory);
  EXPECT_EQ(second.size(), 100u);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_FALSE(first);
  // The size goes back to 0 together with the pointer, so the emptied buffer does not claim bytes
  // it no longer has.
  EXPECT_EQ(first.size(), 0u);
  platform::PageBuffer third;
  third = std::move(second);
  EXPECT_EQ(third.data(), memory);
}

}  // namespace
