#include "platform/ComRuntime.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The calling thread's COM state: how many successful CoInitializeEx calls are still to be
// undone, and the model the first of them chose.
struct ThreadCom {
  int initCount = 0;
  bool apartment = false;
};
thread_local ThreadCom t_com;

// Live COM objects are counted per thread: every thread adds to a counter that only it writes,
// so making and freeing an object touches no memory that other threads write. The count of the
// process is the sum of the counters and of what ended threads left.
struct LiveCounter {
  std::atomic<long> count{0};
  bool inUse = true;
};

struct LiveCounters {
  std::mutex mutex;
  std::vector<std::unique_ptr<LiveCounter>> all;  // a counter is kept for the next thread
  std::atomic<long> ended{0};                     // objects counted by threads that ended
};

LiveCounters& Counters() {
  static LiveCounters* counters = new LiveCounters;  // used until the last object of the process goes
  return *counters;
}

thread_local LiveCounter* t_liveCounter = nullptr;
thread_local bool t_liveCounterGone = false;

// Hands the thread's count to the process when the thread ends.
struct LiveCounterReturn {
  ~LiveCounterReturn() {
    LiveCounters& counters = Counters();
    std::lock_guard lock(counters.mutex);
    counters.ended.fetch_add(t_liveCounter->count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    t_liveCounter->count.store(0, std::memory_order_relaxed);
    t_liveCounter->inUse = false;
    t_liveCounter = nullptr;
    t_liveCounterGone = true;
  }
};

// The thread's first object, or one freed while the thread ends after its counter went back.
[[gnu::noinline]] void AdjustWithoutCounter(long delta) {
  LiveCounters& counters = Counters();
  if (t_liveCounterGone) {
    counters.ended.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard lock(counters.mutex);
    for (const auto& counter : counters.all)
      if (!counter->inUse) {
        counter->inUse = true;
        t_liveCounter = counter.get();
        break;
      }
    if (!t_liveCounter) t_liveCounter = counters.all.emplace_back(std::make_unique<LiveCounter>()).get();
  }
  thread_local LiveCounterReturn giveBack;
  (void)giveBack;
  t_liveCounter->count.store(t_liveCounter->count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

constexpr DWORD kKnownFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit) {
  if (pvReserved || (dwCoInit & ~kKnownFlags)) return E_INVALIDARG;
  const bool apartment = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
  if (t_com.initCount == 0) {
    t_com.apartment = apartment;
    t_com.initCount = 1;
    return S_OK;
  }
  if (t_com.apartment != apartment) return RPC_E_CHANGED_MODE;
  ++t_com.initCount;
  return S_FALSE;
}

void CoUninitialize() {
  if (t_com.initCount > 0) --t_com.initCount;
}

void* CoTaskMemAlloc(std::size_t cb) { return std::malloc(cb > 0 ? cb : 1); }

void* CoTaskMemRealloc(void* pv, std::size_t cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);
}

void CoTaskMemFree(void* pv) { std::free(pv); }

namespace platform {

bool IsComInitialized() { return t_com.initCount > 0; }

LPWSTR TaskMemCopy(std::u16string_view text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  return copy;
}

std::size_t TaskMemRoom(const void* block) { return ::malloc_usable_size(const_cast<void*>(block)); }

long LiveComObjects() {
  LiveCounters& counters = Counters();
  std::lock_guard lock(counters.mutex);
  long live = counters.ended.load(std::memory_order_relaxed);
  for (const auto& counter : counters.all) live += counter->count.load(std::memory_order_relaxed);
  return live;
}

void AdjustLiveComObjects(long delta) {
  if (LiveCounter* counter = t_liveCounter) {
    counter->count.store(counter->count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    return;
  }
  AdjustWithoutCounter(delta);
}

}  // namespace platform
