// Event objects signalled and waited for across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/SystemServices.h"
#include "platform/UniqueHandle.h"

namespace {

// Closed when the test ends, whatever happens.
platform::UniqueHandle NewEvent(BOOL manualReset, BOOL initial = FALSE) {
  // No name is passed, so the event stays private to its test and cannot be signalled by another
  // one. A failed creation is not reported here; a test that cares has to look at get().
  return platform::UniqueHandle(CreateEventW(nullptr, manualReset, initial, nullptr));
}

// Three threads block on one event and the signals go out one at a time: the next SetEvent waits
// until the counter shows that the last signal was consumed. An auto-reset event holds at most one
// pending signal, so two quick SetEvent calls could merge into one and leave a thread waiting.
TEST(Events, AutoResetWakesOneWaiterPerSignal) {
  const platform::UniqueHandle event = NewEvent(FALSE);
  ASSERT_NE(event.get(), nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // A wait that times out leaves the counter alone, so it counts nothing but wakes caused by a
      // signal.
      if (WaitForSingleObject(event.get(), 5000) == WAIT_OBJECT_0) ++woken;
    });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SetEvent(event.get()));
    while (woken.load() < i + 1) std::this_thread::yield();
    // A correct event never lets a second waiter through on one signal, however long we look.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), i + 1) << "one signal released more than one waiter";
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
  // A timeout of zero makes this a poll: three signals woke three threads, so no signal may be
  // left over.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT) << "auto-reset: the signal was consumed";
}

// One SetEvent has to serve all four threads. It needs no check that they are waiting yet, because
// a manual-reset event stays signalled and a thread that arrives late passes straight through.
TEST(Events, ManualResetReleasesEveryWaiterUntilReset) {
  const platform::UniqueHandle event = NewEvent(TRUE);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event.get(), INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  ASSERT_TRUE(SetEvent(event.get()));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "stays signalled";
  ASSERT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 10), WAIT_TIMEOUT);
}

TEST(Events, SignalBeforeWaitIsKeptAndInitialState) {
  const platform::UniqueHandle late = NewEvent(FALSE);
  // The thread is joined before the statement ends, so the signal is certain to come before the
  // wait below.
  std::thread([&] { SetEvent(late.get()); }).join();
  EXPECT_EQ(WaitForSingleObject(late.get(), 0), WAIT_OBJECT_0);
  const platform::UniqueHandle initiallySet = NewEvent(FALSE, TRUE);
  EXPECT_EQ(WaitForSingleObject(initiallySet.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(initiallySet.get(), 0), WAIT_TIMEOUT);
}

TEST(Events, ClosedAndMadeUpHandlesAreRefused) {
  // A raw handle is used because the test closes it itself and then goes on using the dead value.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(0x12345678)));
}

// Ownership goes from first to second to third, and the handle closes when the block ends. raw is
// a copy that owns nothing, kept to probe with SetEvent whether the handle is still open.
TEST(UniqueHandle, ClosesItsHandleOnceWhereverItWasMoved) {
  HANDLE raw = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    platform::UniqueHandle first(raw);
    platform::UniqueHandle second(std::move(first));
    EXPECT_FALSE(first);
    platform::UniqueHandle third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(SetEvent(raw)) << "still open while an owner holds it";
  }
  EXPECT_FALSE(SetEvent(raw)) << "closed when its last owner went";

  platform::UniqueHandle replaced = NewEvent(FALSE);
  // Remembered before Reset, since a failing SetEvent on the old value is how the test sees that
  // Reset closed it.
  const HANDLE old = replaced.get();
  replaced.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  EXPECT_FALSE(SetEvent(old));
  EXPECT_TRUE(SetEvent(replaced.get()));
  // What a failed open answers owns nothing.
  EXPECT_FALSE(platform::UniqueHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(platform::UniqueHandle(nullptr));
}

TEST(Events, LastErrorBelongsToTheThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1 because ERROR_SUCCESS is 0: the value checked below must then have been stored by
  // the other thread.
  DWORD seenByOther = 1;
  std::thread([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  }).join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
