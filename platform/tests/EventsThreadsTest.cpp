// Event objects signalled and waited for across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/SystemServices.h"

namespace {

// Closes the handle when the test ends, whatever happens.
struct EventHandle {
  explicit EventHandle(BOOL manualReset, BOOL initial = FALSE)
      : handle(CreateEventW(nullptr, manualReset, initial, nullptr)) {}
  ~EventHandle() { CloseHandle(handle); }
  HANDLE handle;
};

TEST(Events, AutoResetWakesOneWaiterPerSignal) {
  EventHandle event(FALSE);
  ASSERT_NE(event.handle, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event.handle, 5000) == WAIT_OBJECT_0) ++woken;
    });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SetEvent(event.handle));
    while (woken.load() < i + 1) std::this_thread::yield();
    // A correct event never lets a second waiter through on one signal, however long we look.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), i + 1) << "one signal released more than one waiter";
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_TIMEOUT) << "auto-reset: the signal was consumed";
}

TEST(Events, ManualResetReleasesEveryWaiterUntilReset) {
  EventHandle event(TRUE);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event.handle, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  ASSERT_TRUE(SetEvent(event.handle));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(WaitForSingleObject(event.handle, 0), WAIT_OBJECT_0) << "stays signalled";
  ASSERT_TRUE(ResetEvent(event.handle));
  EXPECT_EQ(WaitForSingleObject(event.handle, 10), WAIT_TIMEOUT);
}

TEST(Events, SignalBeforeWaitIsKeptAndInitialState) {
  EventHandle late(FALSE);
  std::thread([&] { SetEvent(late.handle); }).join();
  EXPECT_EQ(WaitForSingleObject(late.handle, 0), WAIT_OBJECT_0);
  EventHandle initiallySet(FALSE, TRUE);
  EXPECT_EQ(WaitForSingleObject(initiallySet.handle, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(initiallySet.handle, 0), WAIT_TIMEOUT);
}

TEST(Events, ClosedAndMadeUpHandlesAreRefused) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(0x12345678)));
}

TEST(Events, LastErrorBelongsToTheThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOther = 1;
  std::thread([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  }).join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
