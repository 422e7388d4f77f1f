// COM initialisation is per thread: each case runs on a fresh thread of its own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ComRuntime.h"
#include "platform/Unknown.h"

namespace {

struct Call {
  bool initialise;  // false: CoUninitialize
  DWORD model;
  HRESULT expected;
  bool initialisedAfter;
};

struct Scenario {
  const char* name;
  std::vector<Call> calls;
};

constexpr DWORD MTA = COINIT_MULTITHREADED;
constexpr DWORD STA = COINIT_APARTMENTTHREADED;

TEST(ComRuntime, InitialisationResultsPerThread) {
  const Scenario scenarios[] = {
      {"first call", {{true, MTA, S_OK, true}}},
      {"repeat in the same model", {{true, STA, S_OK, true}, {true, STA | COINIT_DISABLE_OLE1DDE, S_FALSE, true}}},
      {"other model refused and not counted",
       {{true, MTA, S_OK, true}, {true, STA, RPC_E_CHANGED_MODE, true}, {false, 0, S_OK, false}}},
      {"each success needs its uninitialise",
       {{true, MTA, S_OK, true}, {true, MTA, S_FALSE, true}, {false, 0, S_OK, true}, {false, 0, S_OK, false}}},
      {"model chosen again after the last uninitialise",
       {{true, MTA, S_OK, true}, {false, 0, S_OK, false}, {true, STA, S_OK, true}}},
      {"uninitialise without initialise does nothing", {{false, 0, S_OK, false}, {true, MTA, S_OK, true}}},
      {"unknown flag", {{true, 0x80, E_INVALIDARG, false}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::thread([&] {
      for (std::size_t i = 0; i < scenario.calls.size(); ++i) {
        const Call& call = scenario.calls[i];
        if (call.initialise)
          EXPECT_EQ(CoInitializeEx(nullptr, call.model), call.expected) << "call " << i;
        else
          CoUninitialize();
        EXPECT_EQ(platform::IsComInitialized(), call.initialisedAfter) << "after call " << i;
      }
    }).join();
  }
}

TEST(ComRuntime, ThreadsDoNotShareTheirState) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  HRESULT other = E_FAIL;
  bool otherInitialisedBefore = true;
  std::thread worker([&] {
    otherInitialisedBefore = platform::IsComInitialized();
    other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoUninitialize();
  });
  worker.join();
  EXPECT_FALSE(otherInitialisedBefore);
  EXPECT_EQ(other, S_OK) << "another thread chooses its own model";
  EXPECT_TRUE(platform::IsComInitialized());
  CoUninitialize();
  EXPECT_FALSE(platform::IsComInitialized());
}

TEST(ComRuntime, LiveObjectCounterIsExactUnderConcurrency) {
  const long start = platform::LiveComObjects();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        platform::AdjustLiveComObjects(1);
        platform::AdjustLiveComObjects(-1);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(platform::LiveComObjects(), start);
}

struct Plain final : platform::ComObject<IUnknown> {};

// Threads count the objects they make and free in counters of their own; what a thread leaves
// when it ends still counts: an object it made and another thread frees, and one it frees while
// it ends, after its own counter went back.
TEST(ComRuntime, LiveObjectsCountAcrossThreadsThatEnd) {
  const long start = platform::LiveComObjects();
  struct HeldUntilTheThreadEnds {
    ComPtr<IUnknown> object;
  };
  ComPtr<IUnknown> madeElsewhere;
  std::thread maker([&] {
    thread_local HeldUntilTheThreadEnds held;  // made before the thread's counter, so freed after it
    held.object = platform::MakeCom<Plain>();
    madeElsewhere = platform::MakeCom<Plain>();
  });
  maker.join();
  EXPECT_EQ(platform::LiveComObjects(), start + 1);
  madeElsewhere = nullptr;
  EXPECT_EQ(platform::LiveComObjects(), start);
}

}  // namespace
