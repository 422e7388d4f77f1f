#include "platform/ComRuntime.h"

#include <atomic>
#include <cstdlib>

namespace {

// The calling thread's COM state: how many successful CoInitializeEx calls are still to be
// undone, and the model the first of them chose.
struct ThreadCom {
  int initCount = 0;
  bool apartment = false;
};
thread_local ThreadCom t_com;

std::atomic<long> g_liveObjects{0};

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

long LiveComObjects() { return g_liveObjects.load(); }
void AdjustLiveComObjects(long delta) { g_liveObjects.fetch_add(delta); }

}  // namespace platform
