// The COM runtime: per-thread initialisation, object creation and task memory.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/PropVariant.h"

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_ALL = 0x17,
};

// S_OK the first time on a thread, S_FALSE for a repeat in the same model (each call, also a
// repeat, needs its own CoUninitialize), RPC_E_CHANGED_MODE for another model.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
// Undoes one successful CoInitializeEx of this thread; a call without one does nothing.
void CoUninitialize();

// Creates an in-process object of a registered class. CO_E_NOTINITIALIZED on a thread without
// CoInitializeEx, CLASS_E_NOAGGREGATION with an outer object, REGDB_E_CLASSNOTREG for a class
// nobody registered. Defined by the service library, which owns the class table.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

void* CoTaskMemAlloc(std::size_t cb);
void* CoTaskMemRealloc(void* pv, std::size_t cb);
void CoTaskMemFree(void* pv);

namespace platform {

// True while the calling thread is inside CoInitializeEx ... CoUninitialize.
bool IsComInitialized();

struct TaskMemDeleter {
  void operator()(void* p) const { CoTaskMemFree(p); }
};
// The one owner of a task-memory string handed out by the service.
using TaskMemString = std::unique_ptr<WCHAR, TaskMemDeleter>;

// A task-memory copy of text (nullptr when memory runs out).
LPWSTR TaskMemCopy(std::u16string_view text);
// The bytes a block from CoTaskMemAlloc can hold: at least the size asked for.
std::size_t TaskMemRoom(const void* block);

}  // namespace platform
